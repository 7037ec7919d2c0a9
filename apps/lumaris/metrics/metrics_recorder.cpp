/*
 * Keeps the latest connect runs in memory, newest first, and saves the list through the store. A
 * change takes a copy from find(), edits it and hands it to replace(), which puts it in the list,
 * saves if asked and emits changed(). startRun() adds a run, finishRun() gives it a session if it
 * connected, endSession() closes that session and classify() settles its cause. Updates for an
 * unknown run, or for a session in the wrong state, are dropped silently.
 */
#include "metrics_recorder.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>
#include <lumaris_build_settings.h>

#include <algorithm>

namespace lumaris::app {
namespace {

const Logger kMetricsRecorderLog(QStringLiteral("app.metrics"));

// Each save waits for the one before, so an older list never lands after a newer one.
QCoro::Task<> saveAfter(SharedFuture<void> previous, std::shared_ptr<MetricsStore> store, QList<ConnectRun> runs)
{
    // A failure of the earlier save must not stop this one, which carries a newer list.
    try {
        co_await previous;
    } catch (...) {
    }
    try {
        co_await store->save(std::move(runs));
    } catch (const std::exception &e) {
        // A failed save is only logged; the runs stay in memory and go out again with the next
        // save.
        kMetricsRecorderLog.warning(QStringLiteral("metrics not saved: ") + describeError(e), e);
    }
}

} // namespace

// The save chain starts out finished, so the first save has nothing to wait for.
MetricsRecorder::MetricsRecorder(QString os, std::shared_ptr<MetricsStore> store, Clock &clock, QString appVersion,
                                 QObject *parent)
    : QObject(parent), m_store(std::move(store)), m_clock(&clock), m_os(std::move(os)),
      m_appVersion(std::move(appVersion)), m_saveChain(SharedFuture<void>::ready())
{
}

QString MetricsRecorder::defaultAppVersion() { return QStringLiteral(LUMARIS_APP_VERSION_TEXT); }

// Replaces the whole list, so it has to finish before the first startRun(). With tunnelStillUp,
// the newest run alone may keep its open session, since the running tunnel can belong to no older
// one.
QCoro::Task<> MetricsRecorder::load(bool tunnelStillUp)
{
    // 1.
    const QList<ConnectRun> stored = co_await m_store->load();
    // 2.
    QList<ConnectRun> runs;
    int closed = 0;
    for (qsizetype i = 0; i < stored.size() && i < kKeep; ++i) {
        ConnectRun run = stored.at(i);
        if (run.session && run.session->isOpen() && !(tunnelStillUp && i == 0)) {
            SessionRecord &s = *run.session;
            // Nobody saw the real end, so the last observation stands in for it. The pending state
            // lets the session be classified later.
            s.endedAt = s.lastSeenAt;
            s.end = SessionEnd::appClosed;
            s.causeState = CauseState::pending;
            ++closed;
        } else if (!run.result) {
            // The app stopped while this run was connecting. Its real end is unknown, so it
            // finishes at its start, with a duration of zero.
            run.result = QStringLiteral("interrupted");
            run.finishedAt = run.startedAt;
        }
        runs << run;
    }
    // 3.
    m_runs = runs;
    // 4.
    kMetricsRecorderLog.info(QStringLiteral("metrics: %1 runs loaded, %2 open sessions closed").arg(runs.size()).arg(closed));
    // 5.
    if (closed > 0)
        save();
    // 6.
    emit changed();
}

RunId MetricsRecorder::startRun(const QString &country, bool baselineKnown, const std::optional<QString> &profileId,
                                const QStringList &quickCountries, const std::optional<QString> &quickOrder,
                                qint64 perCountry)
{
    ConnectRun run;
    run.id = newRunId();
    run.country = country;
    run.startedAt = m_clock->now();
    run.appVersion = m_appVersion;
    run.os = m_os;
    run.baselineCached = baselineKnown;
    run.profile = profileId;
    run.quickOrder = quickOrder;
    run.quickCountries = quickCountries;
    run.quickPerCountry = perCountry;
    // Copied before the run is moved into replace().
    const RunId id = run.id;
    replace(std::move(run), true);
    return id;
}

// The session starts when the winning attempt connected, not when the run was finished: an attempt
// begun at 10:00:00 with connectedMs 2500 gives 10:00:02.5. A connected result without that time
// gets no session.
void MetricsRecorder::finishRun(const RunId &id, const vpn::RunResult &result)
{
    std::optional<ConnectRun> found = find(id);
    if (!found)
        return;
    ConnectRun run = *found;
    // 1., 2.
    const vpn::ConnectAttempt *winner = result.attempt ? &*result.attempt : nullptr;
    std::optional<Instant> sessionStart;
    if (winner && winner->connectedMs)
        sessionStart = winner->startedAt + std::chrono::milliseconds(*winner->connectedMs);
    // 3.
    run.attempts.clear();
    for (const auto &attempt : result.attempts)
        run.attempts << AttemptRecord::fromAttempt(attempt, run.startedAt);
    // 4.
    const Instant now = m_clock->now();
    if (result.phase == vpn::ConnectorPhase::connected && sessionStart) {
        SessionRecord session;
        session.server = winner->candidate.toString();
        session.startedAt = *sessionStart;
        session.lastSeenAt = now;
        run.session = session;
    }
    // 5.
    run.result = vpn::enumName(result.phase);
    run.detail = result.detail;
    run.finishedAt = now;
    // A quick run starts without a settled country and takes the winner's.
    if (run.quickOrder && winner)
        run.country = winner->candidate.country;
    // 6.
    replace(std::move(run), true);
}

// Byte counts and peaks only grow, so a tunnel counter that starts again lower does not erase what
// was seen: 5,000,000 followed by 1,000 stays 5,000,000. The peak looks at the newest sample
// alone, so a sample between two calls can be missed.
void MetricsRecorder::updateTraffic(const RunId &id, const vpn::TunnelSnapshot &snapshot, bool reconnected)
{
    std::optional<ConnectRun> run = find(id);
    if (!run || !run->session || !run->session->isOpen())
        return;
    SessionRecord &s = *run->session;
    // 2.
    s.bytesIn = std::max(s.bytesIn, snapshot.bytesIn);
    s.bytesOut = std::max(s.bytesOut, snapshot.bytesOut);
    // 3.
    if (!snapshot.samples.isEmpty()) {
        s.peakInBps = std::max(s.peakInBps, snapshot.samples.last().speedIn);
        s.peakOutBps = std::max(s.peakOutBps, snapshot.samples.last().speedOut);
    }
    // 4.
    if (reconnected)
        s.reconnects += 1;
    // 5.
    s.lastSeenAt = m_clock->now();
    // 6.
    const bool due = reconnected || !m_lastSavedAt || m_clock->monotonicNow() - *m_lastSavedAt >= kSaveInterval;
    // Traffic arrives often, so the list is written at most once per kSaveInterval, or at once on
    // a reconnect. The list in memory and changed() are not held back.
    replace(std::move(*run), due);
}

// The first end wins, because a closed session is no longer open on a second call. The pending
// state is what classify() waits for.
void MetricsRecorder::endSession(const RunId &id, SessionEnd end)
{
    std::optional<ConnectRun> run = find(id);
    if (!run || !run->session || !run->session->isOpen())
        return;
    SessionRecord &s = *run->session;
    const Instant now = m_clock->now();
    s.lastSeenAt = now;
    s.endedAt = now;
    s.end = end;
    s.causeState = CauseState::pending;
    // Taken before the run is moved away, since s refers into it.
    const QString server = s.server;
    const qint64 seconds = wholeSeconds(now - s.startedAt);
    replace(std::move(*run), true);
    kMetricsRecorderLog.info(QStringLiteral("session %1 %2 ended (%3) after %4s").arg(id.text, server, nameOf(end)).arg(seconds));
}

// Works only on a pending session, so a second verdict for the same session is dropped.
void MetricsRecorder::classify(const RunId &id, const EndVerdict &verdict)
{
    std::optional<ConnectRun> run = find(id);
    if (!run || !run->session || run->session->causeState != CauseState::pending)
        return;
    SessionRecord &s = *run->session;
    // 1., 2.
    const CauseEnd causeEnd = causeEndOf(verdict.cause);
    // 3.
    if (s.openEpisode()) {
        // The open episode is the last one, because addEpisode() refuses a new one while another
        // is open.
        ReconnectEpisode &open = s.episodes.last();
        open.result = causeEnd == CauseEnd::user || causeEnd == CauseEnd::external ? ReconnectResult::stopped
                                                                                   : ReconnectResult::lost;
        // The lifetime stops at the episode that never recovered, so the time spent trying to
        // reconnect does not count.
        s.lifetimeS = open.atS;
    }
    // 4.
    s.end2 = causeEnd;
    s.cause = verdict.cause;
    s.seen = verdict.seen;
    s.causeState = CauseState::done;
    // 5.
    replace(std::move(*run), true);
    kMetricsRecorderLog.info(QStringLiteral("session %1 classified: %2").arg(id.text, verdict.toString()));
}

// At most one episode is open at a time. Beyond kMaxEpisodes the oldest are dropped.
void MetricsRecorder::addEpisode(const RunId &id, const ReconnectEpisode &episode)
{
    std::optional<ConnectRun> run = find(id);
    if (!run || !run->session || !run->session->isOpen() || run->session->openEpisode())
        return;
    QList<ReconnectEpisode> &episodes = run->session->episodes;
    episodes << episode;
    while (episodes.size() > SessionRecord::kMaxEpisodes)
        episodes.removeFirst();
    replace(std::move(*run), true);
}

void MetricsRecorder::episodeRecovered(const RunId &id)
{
    std::optional<ConnectRun> run = find(id);
    if (!run || !run->session || !run->session->isOpen() || !run->session->openEpisode())
        return;
    run->session->episodes.last().result = ReconnectResult::recovered;
    // The context described a loss that did not end the session; left in place, it would be
    // reported with a later end.
    run->session->lossContext.reset();
    replace(std::move(*run), true);
}

// Still accepted after the session has closed, up to its classification, because the context can
// take time to collect.
void MetricsRecorder::setLossContext(const RunId &id, const LossContext &context)
{
    std::optional<ConnectRun> run = find(id);
    if (!run || !run->session || run->session->causeState == CauseState::done)
        return;
    run->session->lossContext = context;
    replace(std::move(*run), true);
}

// For an open session that load() spared but whose tunnel was not taken over after all. It edits
// the list directly, so that several sessions cause one save and one signal.
void MetricsRecorder::closeOpenSessions()
{
    QList<ConnectRun> runs = m_runs;
    int closed = 0;
    for (ConnectRun &run : runs) {
        if (!run.session || !run.session->isOpen())
            continue;
        run.session->endedAt = run.session->lastSeenAt;
        run.session->end = SessionEnd::appClosed;
        run.session->causeState = CauseState::pending;
        ++closed;
    }
    m_runs = runs;
    if (closed == 0)
        return;
    kMetricsRecorderLog.info(QStringLiteral("metrics: %1 open sessions closed (tunnel not adopted)").arg(closed));
    save();
    emit changed();
}

// Only the newest run is looked at, as new runs go to the front.
std::optional<ConnectRun> MetricsRecorder::openRun() const
{
    if (m_runs.isEmpty())
        return std::nullopt;
    const ConnectRun &newest = m_runs.first();
    if (newest.session && newest.session->isOpen())
        return newest;
    return std::nullopt;
}

// Returns a copy; edits take effect only through replace().
std::optional<ConnectRun> MetricsRecorder::find(const RunId &id) const
{
    for (const ConnectRun &run : m_runs)
        if (run.id == id)
            return run;
    return std::nullopt;
}

// Sessions that ended without a verdict, including those closed by load().
QList<ConnectRun> MetricsRecorder::pendingRuns() const
{
    QList<ConnectRun> pending;
    for (const ConnectRun &run : m_runs)
        if (run.session && run.session->causeState == CauseState::pending)
            pending << run;
    return pending;
}

Json MetricsRecorder::toJson() const
{
    Json list = Json::array();
    for (const auto &run : m_runs)
        list.push_back(run.toJson());
    Json j = Json::object();
    j["keep"] = kKeep;
    j["runs"] = list;
    return j;
}

// Leaves out unfinished runs and those with an own profile.
Json MetricsRecorder::uploadList() const
{
    Json list = Json::array();
    for (const auto &run : m_runs)
        if (run.result && !run.profile)
            list.push_back(run.summary());
    return list;
}

// A known run keeps its place; a new one goes to the front and pushes out the oldest beyond kKeep.
// The list is stored before the signal, so listeners already read the new state.
void MetricsRecorder::replace(ConnectRun run, bool save)
{
    QList<ConnectRun> runs = m_runs;
    const auto it = std::find_if(runs.begin(), runs.end(), [&](const ConnectRun &r) { return r.id == run.id; });
    if (it != runs.end()) {
        *it = std::move(run);
    } else {
        runs.prepend(std::move(run));
        while (runs.size() > kKeep)
            runs.removeLast();
    }
    m_runs = runs;
    if (save)
        this->save();
    emit changed();
}

void MetricsRecorder::save()
{
    // Set when the save is queued, not when it is written, so slow storage does not cause extra
    // saves.
    m_lastSavedAt = m_clock->monotonicNow();
    // The task gets its own copy of the list, so later changes do not alter a save that is still
    // waiting.
    m_saveChain = SharedFuture<void>::fromTask(saveAfter(m_saveChain, m_store, m_runs));
}

// The empty list is queued behind pending saves, so none of them can bring the old runs back.
void MetricsRecorder::clear()
{
    m_runs.clear();
    save();
    kMetricsRecorderLog.info(QStringLiteral("metrics cleared"));
    emit changed();
}

} // namespace lumaris::app
