/*
 * Records the circumstances in which a VPN connection is lost and keeps the verdicts on why
 * sessions ended. LossWatcher receives link states: a change to reconnecting adds an episode and a
 * loss context to the recorder, and a return to up closes the episode. A lost tunnel goes to the
 * classifier, whose verdicts come back by signal, are stored by run and are then emitted again.
 * UplinkBaseline remembers the uplink seen while the tunnel is up, so that a later read can tell
 * whether the network has changed.
 */
#include "loss_watcher.h"

#include "metrics_recorder.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

namespace lumaris::app {
namespace {

const Logger kLossWatcherLog(QStringLiteral("app.vpn.loss"));

constexpr Duration kIdleWindow = std::chrono::seconds(60);
constexpr Duration kIdleLeastSpan = std::chrono::seconds(30);
constexpr qint64 kIdleBytes = 65536;

} // namespace

QString uplinkKey(const std::optional<Uplink> &uplink)
{
    if (!uplink)
        return QStringLiteral("none");
    return QString::number(uplink->index) + QLatin1Char('|') + uplink->address.toString();
}

// The engine's no-network stage wins over any reason text. Otherwise only the part before the
// first comma counts, trimmed and in lower case: "TLS-Error, retrying" becomes "tls-error". A
// missing reason gives unknown, an unlisted one gives other.
ReconnectTrigger reconnectTriggerOf(const std::optional<QString> &reason, std::optional<vpn::EngineStage> stage)
{
    // 1.
    if (stage == vpn::EngineStage::noNetwork)
        return ReconnectTrigger::noNetwork;
    // 2.
    const QString r = reason ? reason->section(QLatin1Char(','), 0, 0).trimmed().toLower() : QString();
    // 3.
    if (r.isEmpty())
        return ReconnectTrigger::unknown;
    if (r == QLatin1String("ping-restart"))
        return ReconnectTrigger::pingRestart;
    if (r == QLatin1String("connection-reset") || r == QLatin1String("server-pushed-connection-reset"))
        return ReconnectTrigger::connectionReset;
    if (r == QLatin1String("tls-error"))
        return ReconnectTrigger::tlsError;
    if (r == QLatin1String("network-change"))
        return ReconnectTrigger::networkChange;
    if (r == QLatin1String("network-unreachable"))
        return ReconnectTrigger::networkUnreachable;
    if (r == QLatin1String("server_poll") || r == QLatin1String("connection-failed"))
        return ReconnectTrigger::serverPoll;
    return ReconnectTrigger::other;
}

// Judges idleness from the last 60 seconds of samples, which must be in time order, oldest first.
// The samples left must span at least 30 seconds: two that are 29 seconds apart give unknown,
// however much traffic they show.
IdleState idleStateOf(const QList<vpn::TrafficSample> &samples, MonotonicTime now)
{
    // 1.
    QList<vpn::TrafficSample> recent;
    for (const auto &s : samples)
        if (s.tick <= now && now - s.tick <= kIdleWindow)
            recent << s;
    // 2. - 3.
    if (recent.size() < 2 || recent.last().tick - recent.first().tick < kIdleLeastSpan)
        return IdleState::unknown;
    // 4.
    qint64 moved = 0;
    for (qsizetype i = 1; i < recent.size(); ++i) {
        // The byte counts are running totals, so only the differences are added. A drop, as after
        // a counter restart, is skipped: totals of 100, 300, 50 and 150 give 200 + 100 = 300.
        const qint64 step = (recent[i].bytesIn + recent[i].bytesOut) - (recent[i - 1].bytesIn + recent[i - 1].bytesOut);
        if (step > 0)
            moved += step;
    }
    // 5.
    return moved >= kIdleBytes ? IdleState::no : IdleState::yes;
}

// ---- UplinkBaseline ----

UplinkBaseline::UplinkBaseline(UplinkReader reader, Clock &clock) : m_reader(std::move(reader)), m_clock(&clock) {}

// The flag is shared with a running refresh, which may resume after this object is gone.
UplinkBaseline::~UplinkBaseline() { *m_alive = false; }

void UplinkBaseline::update(bool hasSnapshot, bool tunnelUp)
{
    // 1.
    if (!hasSnapshot) {
        m_key.reset();
        m_keyAt.reset();
        return;
    }
    // 2. - 3.
    if (!tunnelUp || m_refreshing)
        return;
    // The spacing runs from the last successful read. A failed one does not move m_keyAt, so the
    // next update may try again at once.
    if (m_keyAt && m_clock->monotonicNow() - *m_keyAt < kRefreshSpacing)
        return;
    // 4.
    m_refreshing = true;
    spawn(refresh(), kLossWatcherLog, QStringLiteral("uplink baseline"));
}

QCoro::Task<> UplinkBaseline::refresh()
{
    // A copy of the pointer keeps the flag itself alive across the wait; members may be touched
    // only after it has been checked.
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<QString> key;
    try {
        const std::optional<Uplink> uplink = co_await m_reader();
        key = uplinkKey(uplink);
    } catch (const std::exception &) {
        // A failed read keeps the baseline as it was.
    }
    if (!*alive)
        co_return;
    if (key) {
        m_key = key;
        m_keyAt = m_clock->monotonicNow();
    }
    m_refreshing = false;
}

QCoro::Task<NetState> UplinkBaseline::netState()
{
    if (!m_key)
        co_return NetState::unknown;
    // Copied before the wait, so a refresh that ends meanwhile cannot change what this read is
    // compared with. A failed read gives unknown, not changed.
    const QString baseline = *m_key;
    try {
        const std::optional<Uplink> uplink = co_await m_reader();
        co_return uplinkKey(uplink) == baseline ? NetState::same : NetState::changed;
    } catch (const std::exception &) {
    }
    co_return NetState::unknown;
}

// ---- LossWatcher ----

LossWatcher::LossWatcher(SessionEndClassifier &classifier, MetricsRecorder &recorder, NetStateReader netStateReader,
                         Clock &clock, QObject *parent)
    : LossHooks(parent), m_classifier(&classifier), m_recorder(&recorder), m_netStateReader(std::move(netStateReader)),
      m_clock(&clock)
{
    connect(m_classifier, &SessionEndClassifier::verdicts, this,
            [this](const RunId &id, const EndVerdict &verdict) { keep(id, verdict); });
}

// Each run has at most one entry. A newer verdict replaces the old one in place, so the run keeps
// its age in the list, and the entries first added are dropped first. m_lastVerdict is kept apart
// from this limit.
void LossWatcher::keep(const RunId &id, const EndVerdict &verdict)
{
    const auto it = std::find_if(m_verdictsByRun.begin(), m_verdictsByRun.end(),
                                 [&](const auto &entry) { return entry.first == id; });
    if (it != m_verdictsByRun.end())
        it->second = verdict;
    else
        m_verdictsByRun.append({id, verdict});
    while (m_verdictsByRun.size() > kKeptVerdicts)
        m_verdictsByRun.removeFirst();
    m_lastVerdict = verdict;
    // Passed on only now, so that a listener already reads it back.
    emit verdicts(id, verdict);
}

void LossWatcher::onLinkState(const RunId &id, const vpn::TunnelSnapshot &snapshot,
                              std::optional<vpn::TunnelState> previous)
{
    // 1. The connection time, carried over to boot time.
    if (!m_currentRunId || !(*m_currentRunId == id)) {
        m_currentRunId = id;
        // Example: at boot time 500 s, with the connection made 20 s ago by the wall clock, this
        // gives 480 s. The shift below makes that the previous observation, so even a run's first
        // snapshot has one.
        m_observedAt = m_clock->bootNow() - (m_clock->now() - snapshot.connectedAt);
    }
    // 2.
    m_previousObservedAt = m_observedAt;
    m_observedAt = m_clock->bootNow();
    // 3.
    const bool wasReconnecting = previous == vpn::TunnelState::reconnecting;
    if (snapshot.state == vpn::TunnelState::reconnecting && !wasReconnecting) {
        const auto run = m_recorder->find(id);
        if (!run || !run->session)
            return;
        ReconnectEpisode episode;
        episode.atS = wholeSeconds(m_clock->now() - run->session->startedAt);
        const std::optional<QString> reason =
            snapshot.lastEvent && snapshot.lastEvent->info ? snapshot.lastEvent->info->reason : std::nullopt;
        episode.trigger = reconnectTriggerOf(reason, snapshot.lastStage);
        m_recorder->addEpisode(id, episode);
        // The coroutine takes its own copies of id and snapshot, since it may outlive this call.
        spawn(recordLossContext(id, snapshot), kLossWatcherLog, QStringLiteral("loss context"));
        return;
    }
    // 4.
    if (wasReconnecting && snapshot.state == vpn::TunnelState::up)
        m_recorder->episodeRecovered(id);
}

void LossWatcher::onTunnelLost(const RunId &id, const vpn::TunnelSnapshot &snapshot, vpn::VpnEngine &engine)
{
    static_cast<void>(followLoss(id, snapshot, engine));
}

// Gives the classifier the time of the observation before the latest one. If no episode is open,
// the loss context is started here and its future passed along; with an open episode there is no
// such future. A run without a session gives a ready, empty result.
SharedFuture<std::optional<EndVerdict>> LossWatcher::followLoss(const RunId &id, const vpn::TunnelSnapshot &snapshot,
                                                                vpn::VpnEngine &engine)
{
    // 1.
    const auto run = m_recorder->find(id);
    if (!run || !run->session)
        return SharedFuture<std::optional<EndVerdict>>::ready(std::nullopt);
    // 2. A loss during a reconnect keeps the context taken when it began.
    std::optional<SharedFuture<void>> contextDone;
    if (!run->session->openEpisode())
        contextDone = SharedFuture<void>::fromTask(recordLossContext(id, snapshot));
    // 3.
    const std::optional<vpn::EngineStateEvent> lastStatus = snapshot.lastEvent;
    return m_classifier->classifyLiveEnd(id, std::move(contextDone), engine, lastStatus, m_previousObservedAt);
}

void LossWatcher::onUserEnd(const RunId &id)
{
    spawn(m_classifier->classifyUserEnd(id), kLossWatcherLog, QStringLiteral("user end classification"));
}

void LossWatcher::onStart()
{
    spawn(m_classifier->classifyPendingAtStart(), kLossWatcherLog, QStringLiteral("pending end classification"));
}

QCoro::Task<> LossWatcher::recordLossContext(RunId id, vpn::TunnelSnapshot snapshot)
{
    // 1. - 2.
    LossContext context;
    // The idle state is stored before the network is read, so it is kept even if that read fails.
    context.idle = idleStateOf(snapshot.samples, m_clock->monotonicNow());
    m_recorder->setLossContext(id, context);
    // 3.
    if (!m_netStateReader)
        co_return;
    try {
        context.net = co_await m_netStateReader();
        // The run is looked up again because it may have changed during the wait; the network
        // state is added only if its session still has a loss context.
        const auto run = m_recorder->find(id);
        if (run && run->session && run->session->lossContext)
            m_recorder->setLossContext(id, context);
    } catch (const std::exception &e) {
        // 4.
        kLossWatcherLog.fine(QStringLiteral("network state not read: ") + describeError(e));
    }
}

std::optional<Json> LossWatcher::lastCauseJson() const
{
    if (!m_lastVerdict)
        return std::nullopt;
    return m_lastVerdict->toJson();
}

// Gives none for a run that has no verdict yet or whose entry has been dropped from the list.
std::optional<SessionCause> LossWatcher::causeOf(const RunId &id) const
{
    for (const auto &[run, verdict] : m_verdictsByRun)
        if (run == id)
            return verdict.cause;
    return std::nullopt;
}

} // namespace lumaris::app
