/*
 * Takes a VPN tunnel from the wish to connect to its end: it picks the servers to try, follows the
 * run, watches the live tunnel and takes it down on a loss or at the user's word. The connect
 * methods pass through mayStart(), set the target and hand a candidate source to runTarget(),
 * which owns the run; its progress reports start and stop the tunnel monitor, whose snapshots feed
 * the metrics and the loss watcher. m_phase, m_runSeq, m_cancelToken and m_lossTeardown are shared
 * by coroutines that overlap at their waits, so code that resumes checks them before it writes. A
 * tunnel left running can also be adopted, without a run. The derived values and toJson() at the
 * end read this state and change nothing.
 */
#include "vpn_controller.h"

#include "server_candidates.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_vpn/ovpn_profile.h>

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <QPointer>

namespace lumaris::app {

namespace {

const Logger kVpnControllerLog(QStringLiteral("app.vpn"));

// The engine stages from connecting to disconnecting: a tunnel is being
// made, runs, or is being taken down.
bool activeStage(vpn::EngineStage stage)
{
    switch (stage) {
    case vpn::EngineStage::connecting:
    case vpn::EngineStage::authenticating:
    case vpn::EngineStage::configuring:
    case vpn::EngineStage::connected:
    case vpn::EngineStage::reconnecting:
    case vpn::EngineStage::disconnecting:
        return true;
    default:
        return false;
    }
}

// An own profile's run has one candidate, handed out once.
QCoro::Task<std::optional<vpn::ServerCandidate>> handOutOnce(ImportedProfile profile,
                                                             std::optional<vpn::VpnCredentials> credentials,
                                                             std::shared_ptr<bool> handedOut)
{
    // The flag is shared with the source that made this call, so the second request of the same
    // run gets no candidate, which tells the connector that the supply has ended.
    if (*handedOut)
        co_return std::nullopt;
    *handedOut = true;
    co_return ownProfileCandidate(profile, credentials);
}

// Turns a missing collaborator into an ArgumentError while the constructor's initialisers run, so
// the methods can use these pointers without a null check. The engine and the kill switch do not
// go through here: they may be null and are tested where they are used.
template <class T> T &required(T *p, const char *what)
{
    if (!p)
        throw ArgumentError(QStringLiteral("collaborators"), QStringLiteral("missing %1").arg(QLatin1String(what)));
    return *p;
}

} // namespace

// Members are initialised in the order of their declaration, and the default for m_probe reads
// *m_clock, so m_clock has to stay declared before m_probe. Without an engine the controller still
// works: connects then answer nothing and no refusals are subscribed to.
VpnController::VpnController(Collaborators c, QObject *parent)
    : QObject(parent), m_engine(c.engine), m_engineAbsence(c.engineAbsence), m_killSwitch(c.killSwitch),
      m_servers(&required(c.servers, "a server supply")), m_metrics(&required(c.metrics, "the metrics")),
      m_lossWatcher(&required(c.lossWatcher, "the loss watcher")),
      m_publicIp(&required(c.publicIp, "the public-IP checker")), m_options(std::move(c.options)),
      m_endpoints(std::move(c.ipCheckEndpoints)), m_clock(c.clock ? c.clock : &systemClock()),
      m_probe(c.probe.value_or(vpn::ServerProbe(*m_clock))), m_requestPermission(std::move(c.requestPermission)),
      m_connectAllowed(std::move(c.connectAllowed))
{
    if (m_killSwitch)
        connect(m_killSwitch, &KillSwitchControl::killSwitchChanges, this, [this]() { emit changed(); });
    connect(m_lossWatcher, &LossHooks::verdicts, this,
            [this](const RunId &id, const EndVerdict &verdict) { onVerdict(id, verdict); });
    if (m_engine)
        m_refusals = vpn::onRefusals(*m_engine, [this](const vpn::EngineRefusal &r) { onRefusal(r); });
}

VpnController::~VpnController()
{
    // Both subscriptions call back into this object, so they end before its members do.
    m_monitorSubscription.cancel();
    m_refusals.cancel();
}

// ---- Connects ----

QCoro::Task<VpnController::OptionalResult> VpnController::remember(QCoro::Task<OptionalResult> connect)
{
    // A QCoro task runs at once up to its first wait, so the connect may already be over here.
    // Only one that is still pending is kept for switchCountry() to wait on.
    auto future = SharedFuture<OptionalResult>::fromTask(std::move(connect));
    const quint64 id = ++m_connectSeq;
    if (!future.isReady())
        m_connectFuture = future;
    // The sequence number keeps an older connect from clearing the future of a newer one. If
    // connect 4 ends after connect 5 has begun, m_connectSeq is 5 and the future stays.
    auto forget = qScopeGuard([this, id]() {
        if (m_connectSeq == id)
            m_connectFuture.reset();
    });
    co_return co_await future;
}

// Clears the own profile, the quick plan and the credentials only once mayStart() has agreed, so a
// refused connect leaves the target of the running one as it was. The answer is empty when no run
// took place and otherwise holds the run's result, failed ones included.
QCoro::Task<VpnController::OptionalResult> VpnController::connectCountry(api::CountryInfo country)
{
    if (!m_engine) {
        if (m_reportRefusal)
            m_reportRefusal(vpn::EngineRefusalKind::unavailable, true);
        co_return std::nullopt;
    }
    if (!mayStart(country.code))
        co_return std::nullopt;
    m_target = country;
    m_ownProfile.reset();
    m_quickPlan.reset();
    m_credentials.reset();
    auto asked = std::make_shared<bool>(false);
    const QString code = country.code;
    // The lambda is no coroutine itself. It calls a member coroutine that takes its arguments by
    // value, so what the pending request needs lives in that coroutine's frame and not in the
    // lambda's captures.
    vpn::CandidateSource source = [this, asked, code]() { return countryCandidate(asked, code); };
    const QString description = QStringLiteral("%1 (%2 servers in session)").arg(code).arg(country.servers);
    co_return co_await remember(
        runTarget(*m_engine, code, std::move(source), cachedRunner(), description, std::nullopt, std::nullopt));
}

QCoro::Task<VpnController::OptionalResult> VpnController::quickConnect(api::QuickConnectPlan plan)
{
    if (!m_engine) {
        if (m_reportRefusal)
            m_reportRefusal(vpn::EngineRefusalKind::unavailable, true);
        co_return std::nullopt;
    }
    if (plan.countries.isEmpty())
        co_return std::nullopt;
    if (!mayStart(QStringLiteral("quick ") + plan.order))
        co_return std::nullopt;
    m_quickPlan = plan;
    // The target shown at first is the first planned country that the session has, as
    // quickCandidate() skips the others. With a plan of DE, NL and a session that has just NL,
    // m_target is NL, while the run is still recorded under DE, the head of the plan. If no
    // planned country is in the session, the head stays the target.
    QString first = plan.countries.first();
    for (const auto &code : plan.countries) {
        if (sessionHasCountry(code)) {
            first = code;
            break;
        }
    }
    m_target = targetFor(first);
    m_ownProfile.reset();
    m_credentials.reset();
    auto walk = std::make_shared<QuickWalk>(QuickWalk{plan});
    vpn::CandidateSource source = [this, walk]() { return quickCandidate(walk); };
    const QString description = QStringLiteral("quick %1 %2 (%3 each)")
                                    .arg(plan.order, plan.countries.join(QLatin1Char(',')))
                                    .arg(plan.perCountry);
    co_return co_await remember(runTarget(*m_engine, plan.countries.first(), std::move(source), cachedRunner(),
                                          description, std::nullopt, plan));
}

// The profile is parsed before mayStart() and before any member changes, so an unusable one leaves
// the state alone and yields no result. The first remote's protocol is needed for the log
// description.
QCoro::Task<VpnController::OptionalResult> VpnController::connectProfile(ImportedProfile profile,
                                                                         std::optional<vpn::VpnCredentials> credentials)
{
    if (!m_engine)
        co_return std::nullopt;
    QString proto;
    try {
        proto = vpn::parseOpenVpnProfile(profile.ovpn).remotes().first().proto;
    } catch (const std::exception &e) {
        kVpnControllerLog.warning(QStringLiteral("connect profile %1: unusable profile").arg(profile.id), e);
        co_return std::nullopt;
    }
    if (!mayStart(QStringLiteral("profile ") + profile.id))
        co_return std::nullopt;
    m_target.reset();
    m_quickPlan.reset();
    m_ownProfile = profile;
    m_credentials = credentials;
    // An own profile gets a runner of its own, since its options differ from those of the cached
    // one. runTarget() keeps it in m_runner, so tunnelDown() later stops the engine through the
    // same runner.
    auto runner = std::make_shared<vpn::AttemptRunner>(*m_engine, m_probe, ownProfileOptions(m_options), *m_clock);
    auto handedOut = std::make_shared<bool>(false);
    vpn::CandidateSource source = [profile, credentials, handedOut]() {
        return handOutOnce(profile, credentials, handedOut);
    };
    const QString description = QStringLiteral("profile %1 (%2)").arg(profile.id, proto);
    co_return co_await remember(runTarget(*m_engine, QStringLiteral("custom"), std::move(source), std::move(runner),
                                          description, profile.id, std::nullopt));
}

// Replaces a connect that is under way. In any other phase it goes straight to connectCountry(),
// where mayStart() decides.
QCoro::Task<VpnController::OptionalResult> VpnController::switchCountry(api::CountryInfo country)
{
    if (m_phase == VpnPhase::connecting && m_runFuture) {
        // Choosing the country that is already being tried lets that run go on. A quick connect
        // that happens to be at this country is still replaced, because it could move on to
        // another one.
        if (!m_quickPlan && m_target && m_target->code == country.code)
            co_return std::nullopt;
        kVpnControllerLog.info(QStringLiteral("switch %1 → %2 while connecting")
                      .arg(m_target ? m_target->code : QString(), country.code));
        // A copy, because the guard in remember() resets m_connectFuture when the connect ends.
        // Waiting for the whole connect and not just for the run lets runTarget() finish its
        // clean-up, so that mayStart() no longer finds the old run's future.
        const auto taken = m_connectFuture;
        cancel(QStringLiteral("switched to ") + country.code);
        if (taken) {
            try {
                co_await *taken;
            } catch (const std::exception &e) {
                kVpnControllerLog.warning(QStringLiteral("switch: the cancelled connect failed"), e);
            }
        }
        // The run may have connected before the cancel reached it. That tunnel has to go first, or
        // the new connect would be refused.
        if (m_phase == VpnPhase::connected)
            co_await disconnect();
    }
    co_return co_await connectCountry(std::move(country));
}

// The order of the tests matters: a quick connect sets m_target as well, so testing m_target first
// would turn its retry into a connect to one country. The arguments are passed by value, which
// lets the connect methods reset the very members they were read from.
QCoro::Task<VpnController::OptionalResult> VpnController::retry()
{
    if (m_ownProfile)
        co_return co_await connectProfile(*m_ownProfile, m_credentials);
    if (m_quickPlan) {
        // The plan in the current catalogue is preferred when the session has at least one of its
        // countries. Otherwise the plan of the last quick connect is used again.
        const auto plan = quickTarget();
        co_return co_await quickConnect(plan ? *plan : *m_quickPlan);
    }
    if (m_target)
        co_return co_await connectCountry(*m_target);
    co_return std::nullopt;
}

// Just signals the token and leaves the phase alone: the run ends by itself, and runTarget() then
// sets the phase and emits changed(). It has no effect once the phase has become connected, where
// disconnect() is the way to end the tunnel.
void VpnController::cancel(const QString &why)
{
    if (!m_runFuture || m_phase != VpnPhase::connecting || !m_cancelToken)
        return;
    kVpnControllerLog.info(QStringLiteral("cancel: ") + why);
    m_cancelToken->cancel(why);
}

// The gate in front of every connect method. It changes nothing, so callers must ask it before
// they touch the target members.
bool VpnController::mayStart(const QString &label)
{
    if (m_connectAllowed && !m_connectAllowed()) {
        // The same words for a server block: the screens tell the two apart.
        kVpnControllerLog.warning(QStringLiteral("connect %1 blocked: update mandatory").arg(label));
        return false;
    }
    // Both conditions count: a run whose future is still set would share the engine and the
    // controller's state with a new one, whatever the phase says.
    if (!m_runFuture && !tunnelPhase(m_phase))
        return true;
    const QString what = m_ownProfile ? QStringLiteral("an own profile") : (m_target ? m_target->name : QString());
    kVpnControllerLog.warning(QStringLiteral("connect %1 refused: %2 with %3 (disconnect first)").arg(label, phaseName(), what));
    return false;
}

// Gives a usable target even when the catalogue is not loaded or no longer lists the country, for
// example for an adopted tunnel at start-up. The placeholder then shows the code as its name, such
// as NL.
api::CountryInfo VpnController::targetFor(const QString &code) const
{
    if (const api::ServerCatalog *catalog = m_servers->catalog()) {
        for (const auto &country : catalog->countries)
            if (country.code == code)
                return country;
    }
    api::CountryInfo placeholder;
    placeholder.code = code;
    placeholder.name = code;
    return placeholder;
}

bool VpnController::sessionHasCountry(const QString &code) const
{
    const api::ServerCatalog *catalog = m_servers->catalog();
    if (!catalog)
        return false;
    return std::any_of(catalog->countries.begin(), catalog->countries.end(),
                       [&](const api::CountryInfo &c) { return c.code == code; });
}

// Keeps the order of the plan, and is empty without a catalogue or a plan.
QStringList VpnController::quickCountriesInSession() const
{
    const api::ServerCatalog *catalog = m_servers->catalog();
    if (!catalog || !catalog->quickConnect)
        return {};
    QStringList codes;
    for (const auto &code : catalog->quickConnect->countries)
        if (sessionHasCountry(code))
            codes << code;
    return codes;
}

// Answers the full plan and not just the countries found in the session; quickCandidate() skips
// the missing ones while it walks.
std::optional<api::QuickConnectPlan> VpnController::quickTarget() const
{
    if (quickCountriesInSession().isEmpty())
        return std::nullopt;
    // A non-empty list above proves that the catalogue is there and holds a plan, so neither needs
    // another test here.
    return m_servers->catalog()->quickConnect;
}

// Made on first use from the options of that moment and then shared by country and quick connects.
// It dereferences m_engine, so callers check the engine first. applyDebugOptions() drops it when
// the options change.
VpnController::Runner VpnController::cachedRunner()
{
    if (!m_cachedRunner)
        m_cachedRunner = std::make_shared<vpn::AttemptRunner>(*m_engine, m_probe, m_options, *m_clock);
    return m_cachedRunner;
}

vpn::AttemptRunner &VpnController::attemptRunner()
{
    if (!m_engine)
        throw StateError(QStringLiteral("no engine"));
    return *cachedRunner();
}

// Carries one run from the request to its result. The number taken from m_runSeq marks the current
// run: after a wait, an older run still closes its own record but no longer changes the
// controller. The arguments are by value because the coroutine outlives the call that started it.
QCoro::Task<VpnController::OptionalResult> VpnController::runTarget(vpn::VpnEngine &engine, QString country,
                                                                    vpn::CandidateSource source, Runner runner,
                                                                    QString description,
                                                                    std::optional<QString> profileId,
                                                                    std::optional<api::QuickConnectPlan> quick)
{
    // 1.
    CancelToken token;
    // The member and the local share one cancel state, so a disconnect during the permission
    // request below is seen by this run, even after a later run has put its own token into the
    // member.
    m_cancelToken = token;
    const quint64 run = ++m_runSeq;
    m_runner = runner;
    clearAdoption();
    m_phase = VpnPhase::connecting;
    m_lastProgress.reset();
    m_lastResult.reset();
    m_lostStage.reset();
    emit changed();

    // 2.
    if (m_requestPermission)
        co_await m_requestPermission();
    // disconnect() can cancel during the permission request and sets the phase itself. No run
    // record has been opened yet, so there is nothing to close.
    if (token.isCancelled())
        co_return std::nullopt;

    // 3. - 5.
    const std::optional<QString> baseline = m_publicIp->baseline();
    // The id is also kept in a local, because m_runId may belong to a later run by the time this
    // one ends and finishRun() is called.
    const RunId runId = m_metrics->startRun(country, baseline.has_value(), profileId,
                                            quick ? quick->countries : QStringList(),
                                            quick ? std::optional<QString>(quick->order) : std::nullopt,
                                            quick ? quick->perCountry : 0);
    m_runId = runId;
    kVpnControllerLog.info(QStringLiteral("connect %1, baseline %2").arg(description, baseline.value_or(QStringLiteral("to measure"))));

    // 6. The run's future is in place before the run reports anything.
    vpn::PublicIpChecker *publicIp = m_publicIp;
    // The connector lives in this coroutine's frame, which stays until the run's future is done.
    // Leaving the method earlier would destroy it under a running task.
    vpn::ConnectorRun connector(*runner, m_endpoints, kNoNetworkRetryWait, m_batchSize,
                                [publicIp]() { return publicIp->ip(); });
    vpn::CandidateGroupOf groupOf;
    if (quick)
        groupOf = [](const vpn::ServerCandidate &c) { return std::optional<QString>(c.country); };
    // The connector's task starts as soon as it is made and may report progress at once. A
    // listener that reacts with cancel() or disconnect() needs m_runFuture by then, so the promise
    // supplies the future first and forwardInto() passes the run's outcome to it.
    Promise<RunResult> runPromise;
    const SharedFuture<RunResult> runFuture = runPromise.future();
    m_runFuture = runFuture;
    forwardInto(SharedFuture<RunResult>::fromTask(connector.run(
                    std::move(groupOf), token, country, baseline, std::move(source),
                    [this, &engine, run](const vpn::RunProgress &p) { onRunProgress(p, engine, run); })),
                runPromise);

    // 7.
    RunResult result;
    // An exception becomes a failed result, so the record is still finished, the controller still
    // leaves the connecting phase and the caller gets a result to show.
    try {
        result = co_await runFuture;
    } catch (const std::exception &e) {
        kVpnControllerLog.severe(QStringLiteral("connect run failed"), e);
        result.phase = vpn::ConnectorPhase::failed;
        result.detail = describeError(e);
    }
    m_metrics->finishRun(runId, result);

    // 8. Only the current run changes the controller.
    if (run == m_runSeq) {
        m_runFuture.reset();
        m_lastResult = result;
        // A refusal is remembered until a run connects. If one run is refused and the next merely
        // times out, the earlier refusal stays in place.
        if (result.refusalKind)
            m_lastRunRefusal = result.refusalKind;
        else if (result.phase == vpn::ConnectorPhase::connected)
            m_lastRunRefusal.reset();
        // Without a known baseline the run measures one itself; it is handed on so that the next
        // run can start with it.
        if (!baseline)
            m_publicIp->takeBaseline(result.baselineIp);
        // A loss teardown ends the phase itself once the engine is down.
        if (m_phase != VpnPhase::disconnecting && !m_lossTeardown) {
            // On the way here onRunProgress() has usually set connected already. Any other result
            // stops the monitor first, so that the finished phase is not entered with one still
            // attached.
            if (result.phase == vpn::ConnectorPhase::connected) {
                m_phase = VpnPhase::connected;
            } else {
                co_await stopMonitor();
                m_phase = VpnPhase::finished;
            }
        }
        emit changed();
    }
    // 9.
    if (result.phase == vpn::ConnectorPhase::connected)
        m_lossWatcher->onConnected();
    co_return result;
}

// ---- Candidate sources ----

QCoro::Task<std::optional<vpn::ServerCandidate>> VpnController::countryCandidate(std::shared_ptr<bool> asked,
                                                                                 QString code)
{
    // Only the first request of a run may start the country over. If it finds the servers used up,
    // it asks again with a fresh start; when a later request finds none, the run has been through
    // them and gets no candidate. Without this limit a run could go round the same servers without
    // end.
    const bool first = !*asked;
    *asked = true;
    auto answer = co_await m_servers->nextServer(code, false);
    if (!answer && first) {
        kVpnControllerLog.info(QStringLiteral("%1 used up in this session; starting over").arg(code));
        answer = co_await m_servers->nextServer(code, true);
    }
    if (!answer)
        co_return std::nullopt;
    co_return candidateFromAnswer(*answer);
}

// Walks the plan, with the position and the count kept in the shared walk between calls. With DE,
// NL and two servers per country, the calls yield DE, DE, NL, NL and then nothing. A country is
// left early when it has no more servers or is not in the session.
QCoro::Task<std::optional<vpn::ServerCandidate>> VpnController::quickCandidate(std::shared_ptr<QuickWalk> walk)
{
    while (walk->position < walk->plan.countries.size()) {
        const QString code = walk->plan.countries.at(walk->position);
        if (walk->taken < walk->plan.perCountry && sessionHasCountry(code)) {
            // Starting over is allowed just while no server of this country has been taken. After
            // that, an empty answer means moving on to the next country.
            const auto answer = co_await askQuickServer(code, walk->taken == 0);
            if (answer) {
                walk->taken += 1;
                co_return candidateFromAnswer(*answer);
            }
        }
        kVpnControllerLog.info(QStringLiteral("quick: leaving %1 after %2 servers").arg(code).arg(walk->taken));
        walk->position += 1;
        walk->taken = 0;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<api::NextServerAnswer>> VpnController::askQuickServer(QString code, bool first)
{
    try {
        auto answer = co_await m_servers->nextServer(code, false);
        if (answer || !first)
            co_return answer;
        kVpnControllerLog.info(QStringLiteral("quick: %1 used up in this session; starting over").arg(code));
        co_return co_await m_servers->nextServer(code, true);
    } catch (const api::ApiHttpException &e) {
        // A 404 means that this country is not available and the walk can go on. Other API errors
        // concern more than one country, so they are passed on to the run.
        if (e.status() != 404)
            throw;
    }
    kVpnControllerLog.info(QStringLiteral("quick: %1 not in this session; next country").arg(code));
    co_return std::nullopt;
}

// ---- Run progress and the monitor ----

void VpnController::onRunProgress(const vpn::RunProgress &progress, vpn::VpnEngine &engine, quint64 run)
{
    // 1.
    if (run != m_runSeq)
        return;
    // 2.
    m_lastProgress = progress;
    // 3.
    if (m_quickPlan && progress.server && (!m_target || progress.server->country != m_target->code))
        m_target = targetFor(progress.server->country);
    // 4., 5.
    if (progress.phase == vpn::ConnectorPhase::verifying || progress.phase == vpn::ConnectorPhase::connected) {
        // Verifying and connected both arrive for the same tunnel, so the monitor is started by
        // whichever comes first. The phase turns connected already while verifying; verified()
        // tells the two apart.
        if (!m_monitor)
            startMonitor(engine, progress.connectedAt);
        // Moves on from connecting alone, so a late report cannot overwrite a disconnect that has
        // begun.
        if (m_phase == VpnPhase::connecting)
            m_phase = VpnPhase::connected;
    } else if (m_monitor) {
        // A monitor exists but the run is in neither of those phases: it has given up this tunnel.
        // The phase goes back to connecting, and the next server's tunnel gets a new monitor.
        const QString phase = vpn::enumName(progress.phase);
        if (progress.phase == vpn::ConnectorPhase::disproved)
            kVpnControllerLog.info(QStringLiteral("tunnel left (%1); verifier disproved it, trying the next server").arg(phase));
        else
            kVpnControllerLog.info(QStringLiteral("tunnel left (%1); run moved on").arg(phase));
        spawn(stopMonitor(), kVpnControllerLog, QStringLiteral("stopping the tunnel monitor"));
        // The run a loss teardown cancelled does not move on; the teardown ends the phase.
        if (m_phase == VpnPhase::connected && !m_lossTeardown)
            m_phase = VpnPhase::connecting;
    }
    // 6.
    emit changed();
}

// Shared by runs and adoption. The connect time is passed in, so an adopted tunnel counts from the
// start of its session and not from the adoption.
void VpnController::startMonitor(vpn::VpnEngine &engine, std::optional<Instant> connectedAt)
{
    // The public IP known so far was measured outside this tunnel.
    m_publicIp->invalidate();
    m_monitor = std::make_unique<vpn::TunnelMonitor>(engine, connectedAt, *m_clock);
    m_monitor->start();
    // Starting from up makes a first snapshot that says reconnecting count as a reconnect.
    m_linkState = vpn::TunnelState::up;
    m_monitorSubscription =
        vpn::onSnapshots(*m_monitor, [this](const vpn::TunnelSnapshot &s) { onTunnelSnapshot(s); });
}

QCoro::Task<> VpnController::stopMonitor()
{
    // The member is emptied before the first wait. A second call then finds nothing to stop, and
    // onRunProgress() can start a monitor for the next server while this one is still stopping.
    std::unique_ptr<vpn::TunnelMonitor> monitor = std::move(m_monitor);
    m_monitorSubscription.cancel();
    if (!monitor)
        co_return;
    // This may run inside the monitor's own snapshot signal: it goes once
    // control is back in the event loop.
    vpn::TunnelMonitor *taken = monitor.release();
    co_await taken->stop();
    taken->deleteLater();
}

std::optional<vpn::TunnelSnapshot> VpnController::monitorSnapshot() const
{
    if (!m_monitor)
        return std::nullopt;
    return m_monitor->snapshot();
}

void VpnController::onTunnelSnapshot(const vpn::TunnelSnapshot &snapshot)
{
    // 1.
    if (m_runId) {
        // Counts the change into reconnecting and not each snapshot in it: up, reconnecting,
        // reconnecting, up gives one reconnect. This and the loss watcher need the previous state,
        // so m_linkState is updated after both.
        const bool reconnect = snapshot.state == vpn::TunnelState::reconnecting
                               && m_linkState != vpn::TunnelState::reconnecting;
        m_metrics->updateTraffic(*m_runId, snapshot, reconnect);
        m_lossWatcher->onLinkState(*m_runId, snapshot, m_linkState);
    }
    // 2.
    m_linkState = snapshot.state;
    // 3.
    if (snapshot.state == vpn::TunnelState::lost && m_phase == VpnPhase::connected && !m_lossTeardown)
        spawn(onTunnelLost(snapshot), kVpnControllerLog, QStringLiteral("tunnel loss teardown"));
    // 4.
    emit changed();
}

void VpnController::keepKillSwitch(bool keep)
{
    if (m_killSwitch)
        m_killSwitch->setKeepKillSwitch(keep);
}

QCoro::Task<> VpnController::onTunnelLost(vpn::TunnelSnapshot snapshot)
{
    // From here until the engine is down every stop keeps an active kill
    // switch: also the stop of the run that the token below ends, and the
    // second stop after one that hung.
    const quint64 runAtLoss = m_runSeq;
    // The controller may be destroyed during any wait below. The guard and the code after each
    // wait test this pointer before they touch a member.
    QPointer<VpnController> self(this);
    // Set before the first wait, so a second lost snapshot does not start another teardown and the
    // ending run leaves the phase to this one.
    m_lossTeardown = true;
    keepKillSwitch(true);
    auto done = qScopeGuard([this, self]() {
        if (!self)
            return;
        m_lossTeardown = false;
        keepKillSwitch(false);
    });

    // 1., 2.
    const std::optional<QString> stage =
        snapshot.lastStage ? std::optional<QString>(vpn::enumName(*snapshot.lastStage)) : std::nullopt;
    m_lostStage = stage.value_or(QStringLiteral("lost"));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_clock->now() - snapshot.connectedAt).count();
    kVpnControllerLog.warning(QStringLiteral("tunnel lost (%1) after %2s").arg(*m_lostStage).arg(seconds));
    // 3.
    if (m_reportTunnelLost && !m_ownProfile)
        m_reportTunnelLost(stage.value_or(QStringLiteral("unknown")));
    // 4.
    if (m_runId) {
        // The session is closed as lost right away. endSession() ignores a session that is no
        // longer open, so a disconnect during the teardown cannot turn it into a user end.
        m_metrics->endSession(*m_runId, SessionEnd::lost);
        if (m_engine)
            m_lossWatcher->onTunnelLost(*m_runId, snapshot, *m_engine);
    }
    // 5.
    if (m_cancelToken)
        m_cancelToken->cancel(QStringLiteral("tunnel lost"));
    // The run may still be verifying when the tunnel drops. Its future is copied because
    // runTarget() resets the member, and a failure is swallowed because runTarget() waits on the
    // same future and logs it.
    if (m_runFuture) {
        const auto run = *m_runFuture;
        try {
            co_await run;
        } catch (...) {
        }
        if (!self)
            co_return;
    }
    // 6., 7. Armed again: an engine whose keeping ends with the first
    // answered stop has just answered the run's own stop.
    keepKillSwitch(true);
    co_await tunnelDown(QStringLiteral("tunnel lost"));
    if (!self)
        co_return;
    // The flags are released by hand before changed() goes out, so listeners do not find a
    // teardown still in progress. The guard remains for the early ways out.
    done.dismiss();
    m_lossTeardown = false;
    keepKillSwitch(false);
    // 8. A disconnect (and any connect after it) that came in meanwhile has the last word.
    if (m_phase == VpnPhase::disconnecting || m_phase == VpnPhase::idle || m_runSeq != runAtLoss)
        co_return;
    m_phase = VpnPhase::finished;
    emit changed();
    m_publicIp->refresh();
}

// The monitor goes first, so that the engine's stop is not taken for a lost tunnel.
QCoro::Task<> VpnController::tunnelDown(QString why)
{
    co_await stopMonitor();
    if (!m_engine)
        co_return;
    const MonotonicTime started = m_clock->monotonicNow();
    // An adopted tunnel may have no runner from a run, hence the cached one. The local copy keeps
    // the runner alive during the stop, even if a new connect replaces m_runner.
    Runner runner = m_runner ? m_runner : cachedRunner();
    co_await runner->stopEngine();
    kVpnControllerLog.info(QStringLiteral("tunnel down (%1) in %2ms").arg(why).arg(wholeMillis(m_clock->monotonicNow() - started)));
}

// The phase is set before anything waits: from then on a lost snapshot starts no teardown, and the
// ending run keeps its hands off the phase. A second call returns at once and does not wait for
// the first. The target, plan and profile stay, so retry() can use them afterwards.
QCoro::Task<> VpnController::disconnect()
{
    // 1.
    if (m_phase == VpnPhase::disconnecting)
        co_return;
    // 2.
    const MonotonicTime started = m_clock->monotonicNow();
    m_phase = VpnPhase::disconnecting;
    // The user's stop releases the kill switch, also in the middle of a loss teardown.
    keepKillSwitch(false);
    emit changed();
    // 3.
    if (m_runId) {
        // The last traffic figures have to be written before endSession(), as they go to an open
        // session only.
        if (m_monitor)
            m_metrics->updateTraffic(*m_runId, m_monitor->snapshot());
        m_metrics->endSession(*m_runId, SessionEnd::user);
        m_lossWatcher->onUserEnd(*m_runId);
    }
    // 4.
    if (m_cancelToken)
        m_cancelToken->cancel(QStringLiteral("disconnect"));
    // The run must be over before the engine is stopped, or it could still be at work on the next
    // server. Its errors are logged by runTarget().
    if (m_runFuture) {
        const auto run = *m_runFuture;
        try {
            co_await run;
        } catch (...) {
        }
    }
    // 5., 6.
    co_await tunnelDown(QStringLiteral("disconnect"));
    kVpnControllerLog.info(QStringLiteral("disconnected in %1ms").arg(wholeMillis(m_clock->monotonicNow() - started)));
    // 7.
    m_phase = VpnPhase::idle;
    m_lastResult.reset();
    m_lastProgress.reset();
    m_lostStage.reset();
    // Also makes an exit check that is still waiting drop its answer.
    clearAdoption();
    emit changed();
    // 8.
    m_publicIp->refresh();
}

// Puts away the result of an ended run or a lost tunnel and returns to idle. Since the user is
// done with it, a kill switch that was kept through the loss is released too.
void VpnController::dismiss()
{
    if (m_phase != VpnPhase::finished)
        return;
    // Also a kill switch that a helper which went away is yet to be asked for again.
    const bool active = m_killSwitch && (m_killSwitch->killSwitchActive() || m_killSwitch->killSwitchRestoring());
    m_phase = VpnPhase::idle;
    m_lastResult.reset();
    m_lastProgress.reset();
    m_lostStage.reset();
    if (active)
        spawn(m_killSwitch->releaseKillSwitch(), kVpnControllerLog, QStringLiteral("kill switch release"));
    emit changed();
}

// Passes on refusals during a session. One that ends a connecting run is taken from the run's
// result by runTarget() instead. The engine's own stage is asked as well, because it can be
// connected a little before the phase is.
void VpnController::onRefusal(const vpn::EngineRefusal &refusal)
{
    const bool inSession = m_phase == VpnPhase::connected || (m_engine && m_engine->stage() == vpn::EngineStage::connected);
    if (inSession && !m_ownProfile && (m_target || m_quickPlan) && m_reportRefusal)
        m_reportRefusal(refusal.kind, false);
}

void VpnController::onVerdict(const RunId &id, const EndVerdict &verdict)
{
    // Verdicts matter here just for the run whose loss is being shown. After a disconnect, a
    // dismissal or a new connect m_lostStage is empty and a late verdict is ignored.
    if (!m_runId || !(id == *m_runId) || !m_lostStage)
        return;
    // The user ended the session from the notification, so there is no loss to show. While the
    // teardown is still running the phase is not yet finished, and the verdict is merely
    // announced.
    if (m_phase == VpnPhase::finished && verdict.cause == SessionCause::notification)
        dismiss();
    else
        emit changed();
}

// ---- Adoption ----

void VpnController::clearAdoption()
{
    m_adopted = false;
    m_adoptedChecking = false;
    m_adoptedVerified = false;
    m_adoptedExitIp.reset();
    // A check that began under an older number discards its answer, even if another tunnel has
    // been adopted since and m_adopted is true again.
    m_adoption += 1;
}

// Decides at start-up whether an active engine belongs to the newest open run, and answers whether
// it was adopted. This takes an engine at work, an idle controller, an open session and a working
// attempt; runs of own profiles are not adopted. In all other cases the open sessions are closed
// and the loss watcher is told of the start.
bool VpnController::adoptRunningTunnel()
{
    // 1.
    const std::optional<ConnectRun> run = m_metrics->openRun();
    const SessionRecord *session = run && run->session ? &*run->session : nullptr;
    const AttemptRecord *attempt = nullptr;
    if (run) {
        // Searched from the back, so the latest working attempt wins: that is the server the
        // tunnel should be on.
        for (auto it = run->attempts.rbegin(); it != run->attempts.rend(); ++it) {
            if (it->outcome == QLatin1String("working")) {
                attempt = &*it;
                break;
            }
        }
    }
    // 2.
    const bool adopt = m_engine && m_phase == VpnPhase::idle && tunnelActive() && run && session && attempt
                       && !run->profile;
    if (!adopt) {
        // 4.
        m_metrics->closeOpenSessions();
        m_lossWatcher->onStart();
        return false;
    }
    // 3.1
    const QString code = attempt->country.value_or(run->country).toUpper();
    m_target = targetFor(code);
    m_ownProfile.reset();
    m_quickPlan.reset();
    m_runId = run->id;
    m_lastResult.reset();
    m_lostStage.reset();
    // 3.2
    vpn::RunProgress progress;
    // No run reports progress for an adopted tunnel, so a connected report is put together from
    // the record. exitIp(), checkAdoptedExit() and toJson() read the server from it.
    progress.phase = vpn::ConnectorPhase::connected;
    progress.country = code;
    progress.server = candidateFromAttemptRecord(*attempt, code);
    progress.tried = 0;
    progress.connectedAt = session->startedAt;
    m_lastProgress = progress;
    // 3.3
    m_phase = VpnPhase::connected;
    // Has to come before m_adopted is set, as it resets that flag, and before the exit check
    // starts, as the check notes the new adoption number.
    clearAdoption();
    m_adopted = true;
    startMonitor(*m_engine, session->startedAt);
    m_lossWatcher->onConnected();
    spawn(checkAdoptedExit(), kVpnControllerLog, QStringLiteral("adopted tunnel exit check"));
    // 3.4
    kVpnControllerLog.info(QStringLiteral("adopted the tunnel left running: %1 since %2").arg(code, toIso8601(session->startedAt)));
    emit changed();
    return true;
}

// Asks for the exit address through the adopted tunnel and compares it with the server's host. A
// failed check, a missing address or a different one leaves the tunnel connected but unverified.
QCoro::Task<> VpnController::checkAdoptedExit()
{
    const quint64 adoption = m_adoption;
    // The check outlives nothing: a controller torn down meanwhile (the
    // program quitting) is not touched when the answer comes.
    QPointer<VpnController> self(this);
    // 1.
    m_adoptedChecking = true;
    emit changed();
    // 2.
    std::optional<vpn::IpCheckResult> result;
    try {
        result = co_await vpn::runIpCheck(m_endpoints, kAdoptedExitCheckBudget, vpn::IpCheckMode::any, std::nullopt,
                                          *m_clock);
    } catch (const std::exception &e) {
        if (self)
            kVpnControllerLog.info(QStringLiteral("adopted tunnel: exit check failed (%1)").arg(describeError(e)));
    }
    // 3.
    if (!self || !m_adopted || adoption != m_adoption)
        co_return;
    m_adoptedChecking = false;
    m_adoptedExitIp = result ? result->ip : std::nullopt;
    m_adoptedVerified = m_adoptedExitIp && m_lastProgress && m_lastProgress->server
                        && *m_adoptedExitIp == m_lastProgress->server->host();
    kVpnControllerLog.info(m_adoptedVerified ? QStringLiteral("adopted tunnel: exit is the server")
                                : QStringLiteral("adopted tunnel: exit not confirmed"));
    emit changed();
}

// ---- Wishes and debug options ----

void VpnController::setKillSwitch(bool wanted)
{
    // An unchanged wish is neither stored nor announced again.
    if (!m_killSwitch || m_killSwitch->killSwitchWanted() == wanted)
        return;
    m_killSwitch->setKillSwitchWanted(wanted);
    if (m_saveKillSwitchWish)
        m_saveKillSwitchWish(wanted);
    kVpnControllerLog.info(wanted ? QStringLiteral("kill switch enabled by the user") : QStringLiteral("kill switch disabled by the user"));
    // Withdrawing the wish also lifts a block that is in force, or one that is still being
    // restored.
    if (!wanted && (m_killSwitch->killSwitchActive() || m_killSwitch->killSwitchRestoring()))
        spawn(m_killSwitch->releaseKillSwitch(), kVpnControllerLog, QStringLiteral("kill switch release"));
    emit changed();
}

// Answers whether the setting was taken; without a kill switch, or with the value already in
// place, there is nothing to refuse and the answer is true. The wish is stored before the request
// and put back if the request fails.
QCoro::Task<bool> VpnController::setAllowLan(bool allow)
{
    if (!m_killSwitch || m_killSwitch->allowLan() == allow)
        co_return true;
    if (m_saveAllowLanWish)
        m_saveAllowLanWish(allow);
    kVpnControllerLog.info(allow ? QStringLiteral("local network allowed by the user")
                    : QStringLiteral("local network blocked by the user"));
    // The request is started first and awaited after changed(), so listeners need not wait for its
    // answer to be told.
    const auto request = SharedFuture<bool>::fromTask(m_killSwitch->setAllowLan(allow));
    emit changed();
    const bool taken = co_await request;
    if (!taken && m_killSwitch->allowLan() != allow) {
        // The helper kept the old setting: so do the wish and the stored value.
        if (m_saveAllowLanWish)
            m_saveAllowLanWish(m_killSwitch->allowLan());
        emit changed();
    }
    co_return taken;
}

// Refused during a run or a tunnel, since a runner is built with fixed options. A batch size of
// zero or less is ignored, and the previous one stays.
bool VpnController::applyDebugOptions(std::optional<vpn::VerifyPolicy> verify, std::optional<int> batchSize)
{
    if (m_runFuture || tunnelPhase(m_phase))
        return false;
    if (verify)
        m_options = m_options.copyWith(std::nullopt, std::nullopt, verify);
    if (batchSize && *batchSize > 0)
        m_batchSize = *batchSize;
    // The cached runner holds the old options; the next connect builds a new one.
    m_cachedRunner.reset();
    kVpnControllerLog.info(QStringLiteral("debug options: verify=%1 batch=%2").arg(vpn::enumName(m_options.verify())).arg(m_batchSize));
    emit changed();
    return true;
}

// ---- Derived values ----

bool VpnController::verified() const
{
    if (m_phase != VpnPhase::connected)
        return false;
    const bool runConfirmed = m_lastProgress && m_lastProgress->phase == vpn::ConnectorPhase::connected && m_lastResult
                              && m_lastResult->attempt && m_lastResult->attempt->verify
                              && m_lastResult->attempt->verify->verdict == vpn::VerifyVerdict::confirmed;
    return runConfirmed || (m_adopted && m_adoptedVerified);
}

// For a run's tunnel this holds as long as it is connected and not verified. For an adopted one it
// ends with the exit check, also when that confirmed nothing.
bool VpnController::verifying() const
{
    return m_phase == VpnPhase::connected && !verified() && (!m_adopted || m_adoptedChecking);
}

// Goes from the best source to the weakest: the winning attempt, the adoption check, the progress
// report and at last the server's host, which is an assumption and not a measurement.
std::optional<QString> VpnController::exitIp() const
{
    if (m_lastResult && m_lastResult->attempt && m_lastResult->attempt->exitIp)
        return m_lastResult->attempt->exitIp;
    if (m_adoptedExitIp)
        return m_adoptedExitIp;
    if (m_lastProgress && m_lastProgress->exitIp)
        return m_lastProgress->exitIp;
    if (m_lastProgress && m_lastProgress->server)
        return m_lastProgress->server->host();
    return std::nullopt;
}

// Leaves out the fallback to the server's host, so what it answers was measured.
std::optional<QString> VpnController::verifiedExitIp() const
{
    if (!verified())
        return std::nullopt;
    if (m_lastResult && m_lastResult->attempt && m_lastResult->attempt->exitIp)
        return m_lastResult->attempt->exitIp;
    if (m_adoptedExitIp)
        return m_adoptedExitIp;
    if (m_lastProgress)
        return m_lastProgress->exitIp;
    return std::nullopt;
}

// Counts the servers tried before the current one. If the third attempt won, the result holds
// three attempts and the answer is 2, whereas "tried" in the result of toJson() says 3.
int VpnController::triedCount() const
{
    if (m_lastResult && m_lastResult->attempt)
        return int(m_lastResult->attempts.size()) - 1;
    if (m_lastProgress)
        return m_lastProgress->tried;
    return 0;
}

bool VpnController::tunnelActive() const { return m_engine && activeStage(m_engine->stage()); }

// Answers "engine" when the engine is at work although the controller's phase knows of no tunnel,
// as with one that was left running and not adopted.
QString VpnController::stateLabel() const
{
    if (tunnelPhase(m_phase))
        return phaseName();
    if (tunnelActive())
        return QStringLiteral("engine");
    return phaseName();
}

bool VpnController::busy() const { return tunnelPhase(m_phase) || tunnelActive(); }

// True, for example, after a loss whose teardown kept the kill switch active, until it is
// released.
bool VpnController::killSwitchBlocking() const
{
    return m_killSwitch && m_killSwitch->killSwitchActive() && m_phase != VpnPhase::connected;
}

std::optional<SessionCause> VpnController::lostCause() const
{
    // m_runId outlives the end of a session, so m_lostStage is what tells whether there is a loss
    // to explain.
    if (!m_lostStage || !m_runId)
        return std::nullopt;
    return m_lossWatcher->verdictFor(*m_runId);
}

// A snapshot of the state for diagnostics. Parts that do not apply, such as "quick", "tunnel" or
// "lost", are left out, while "country" and the two IP fields of the result are present as null
// when unknown.
Json VpnController::toJson() const
{
    Json j = Json::object();
    j["available"] = available();
    if (const auto absence = engineAbsence())
        j["absence"] = helperAbsenceName(*absence).toStdString();
    j["phase"] = lumaris::toJson(phaseName());
    j["country"] = m_target ? lumaris::toJson(m_target->code) : Json(nullptr);
    if (m_quickPlan) {
        Json countries = Json::array();
        for (const auto &c : m_quickPlan->countries)
            countries.push_back(lumaris::toJson(c));
        j["quick"] = Json{{"order", m_quickPlan->order.toStdString()}, {"countries", countries}};
    }
    if (m_ownProfile)
        j["profile"] = Json{{"id", m_ownProfile->id.toStdString()}, {"name", m_ownProfile->name.toStdString()}};
    j["running"] = running();
    j["verified"] = verified();
    j["exit_ip"] = toJsonOrNull(exitIp());
    j["public_ip"] = m_publicIp->toJson();
    if (m_monitor)
        j["tunnel"] = m_monitor->snapshot().toJson();
    if (m_lostStage)
        j["lost"] = lumaris::toJson(*m_lostStage);
    if (const auto cause = m_lossWatcher->lastCauseJson())
        j["last_cause"] = *cause;
    if (m_killSwitch)
        j["kill_switch"] = m_killSwitch->killSwitchActive();
    if (m_lastProgress)
        j["update"] = m_lastProgress->toJson();
    if (m_lastResult) {
        const RunResult &r = *m_lastResult;
        // Points into m_lastResult and is null when no attempt won, so the fields of the winner
        // below turn null together.
        const vpn::ConnectAttempt *won = r.attempt ? &*r.attempt : nullptr;
        Json result = Json::object();
        result["phase"] = vpn::enumJson(r.phase);
        result["tried"] = int(r.attempts.size());
        result["baseline_ip"] = toJsonOrNull(r.baselineIp);
        result["exit_ip"] = won ? toJsonOrNull(won->exitIp) : Json(nullptr);
        result["server"] = won ? lumaris::toJson(won->candidate.toString()) : Json(nullptr);
        result["connected_ms"] = won && won->connectedMs ? Json(*won->connectedMs) : Json(nullptr);
        result["verify"] = won && won->verify ? won->verify->toJson() : Json(nullptr);
        if (r.detail)
            result["detail"] = lumaris::toJson(*r.detail);
        if (r.refusalKind)
            result["refusal"] = vpn::enumJson(*r.refusalKind);
        Json attempts = Json::array();
        for (const auto &a : r.attempts) {
            Json one = Json::object();
            one["server"] = lumaris::toJson(a.candidate.toString());
            one["outcome"] = vpn::enumJson(a.outcome);
            if (a.refusal)
                one["refusal"] = lumaris::toJson(*a.refusal);
            // An attempt without a stored total falls back to its elapsed time.
            one["ms"] = a.totalMs ? *a.totalMs : a.elapsedMs();
            if (a.judgedConnected)
                one["judged"] = "connected";
            if (a.connectedMs)
                one["connected_ms"] = *a.connectedMs;
            if (a.probe)
                one["probe_ms"] = wholeMillis(a.probe->elapsed);
            attempts.push_back(one);
        }
        result["attempts"] = attempts;
        j["result"] = result;
    }
    return j;
}

} // namespace lumaris::app
