/*
 * Walks a supply of servers until one tunnel is accepted, the supply runs dry, or a cancel, a
 * denial, a refusal or an error ends the run. It first clears any earlier tunnel, then loops: take
 * a candidate from the queue, try it through the attempt runner, verify a tunnel that works,
 * record the attempt, and go on or return. The baseline address is measured beside the first fetch
 * and awaited before the first attempt. Progress and summary are both built from the recorded
 * attempts, so an attempt is recorded before the run's end is reported.
 */
#include "connector_run.h"

#include "cancel_relay.h"

#include <lumaris_base/log.h>

#include <QScopeGuard>

namespace lumaris::vpn {

namespace {

const Logger kConnectorRunLog(QStringLiteral("lumaris_vpn.connector"));

// Stages after which a stop really took a tunnel (or a start) down.
bool tunnelAround(EngineStage stage)
{
    return stage != EngineStage::idle && stage != EngineStage::disconnected;
}

} // namespace

Json outcomeCountsJson(const OutcomeCounts &counts)
{
    Json j = Json::object();
    for (const auto &[outcome, count] : counts)
        j[enumName(outcome).toStdString()] = count;
    return j;
}

// The server's own position, such as "3/100", is separate from `tried`, which counts recorded
// attempts. The attempt record a progress may carry is not written here.
Json RunProgress::toJson() const
{
    Json j = Json::object();
    j["phase"] = enumJson(phase);
    j["country"] = lumaris::toJson(country);
    j["tried"] = tried;
    if (server) {
        j["server"] = lumaris::toJson(server->toString());
        j["attempt"] = lumaris::toJson(QStringLiteral("%1/%2").arg(server->attempt).arg(server->total));
    }
    j["outcomes"] = outcomeCountsJson(outcomes);
    j["baseline_ip"] = toJsonOrNull(baselineIp);
    j["exit_ip"] = toJsonOrNull(exitIp);
    if (connectedAt)
        j["connected_at"] = lumaris::toJson(toIso8601(*connectedAt));
    if (detail)
        j["detail"] = lumaris::toJson(*detail);
    return j;
}

ConnectorRun::ConnectorRun(AttemptRunner &runner, IpCheckEndpoints endpoints, Duration noNetworkRetryWait,
                           int batchSize, LastKnownIp lastKnownIp)
    : m_runner(&runner), m_endpoints(std::move(endpoints)), m_noNetworkRetryWait(noNetworkRetryWait),
      m_batchSize(batchSize), m_lastKnownIp(std::move(lastKnownIp))
{
}

// An explicit server wins over the attempt's; it is used when an attempt is about to start and has
// no record yet. Without a listener nothing is built.
void ConnectorRun::report(ConnectorPhase phase, const ConnectAttempt *attempt, const std::optional<QString> &detail,
                          const ServerCandidate *server)
{
    if (!m_onProgress)
        return;
    RunProgress p;
    p.phase = phase;
    p.country = m_country;
    if (server)
        p.server = *server;
    else if (attempt)
        p.server = attempt->candidate;
    // An attempt under way is not counted yet, and a server retried after no_network adds two.
    p.tried = int(m_attempts.size());
    p.outcomes = m_outcomes;
    p.baselineIp = m_baseline;
    if (attempt) {
        p.exitIp = attempt->exitIp;
        if (attempt->connectedMs)
            p.connectedAt = attempt->startedAt + std::chrono::milliseconds(*attempt->connectedMs);
        p.attempt = *attempt;
    }
    p.detail = detail;
    m_onProgress(p);
}

void ConnectorRun::record(ConnectAttempt attempt)
{
    // Records outlive their attempt and a run may walk many servers: the
    // profile text is no part of a record (nor of its JSON), so only the
    // winner keeps it.
    if (attempt.outcome != AttemptOutcome::working)
        attempt.candidate.profile = QString();
    // Counts the outcome as it stands at this moment, so it has to be settled before the call.
    // Entries stay in the order in which outcomes first occurred.
    auto it = std::find_if(m_outcomes.begin(), m_outcomes.end(),
                           [&](const auto &entry) { return entry.first == attempt.outcome; });
    if (it == m_outcomes.end())
        m_outcomes.emplace_back(attempt.outcome, 1);
    else
        it->second += 1;
    m_attempts.push_back(std::move(attempt));
}

// A given attempt points into m_attempts, so the summary, the last progress and the copy for the
// result are all made before that list is moved away.
RunResult ConnectorRun::finish(ConnectorPhase phase, const ConnectAttempt *attempt,
                               const std::optional<QString> &detail, std::optional<EngineRefusalKind> refusalKind)
{
    // 2. The summary line.
    Json line = Json::object();
    line["country"] = toJson(m_country);
    line["result"] = enumJson(phase);
    line["tried"] = int(m_attempts.size());
    line["total_ms"] = wholeMillis(m_runner->clock().monotonicNow() - m_started);
    line["baseline_ip"] = toJsonOrNull(m_baseline);
    line["exit_ip"] = attempt ? toJsonOrNull(attempt->exitIp) : Json(nullptr);
    line["server"] = attempt ? toJson(attempt->candidate.toString()) : Json(nullptr);
    if (attempt)
        line["connected_ms"] = attempt->connectedMs ? Json(*attempt->connectedMs) : Json(nullptr);
    if (attempt && attempt->verify)
        line["verify"] = enumJson(attempt->verify->verdict);
    line["outcomes"] = outcomeCountsJson(m_outcomes);
    if (detail)
        line["detail"] = toJson(*detail);
    kConnectorRunLog.info(QStringLiteral("run ") + toJsonText(line));

    // 3. The last progress.
    report(phase, attempt, detail);

    // 1. The result, with the run's own list handed over.
    RunResult result;
    result.phase = phase;
    // Only a connected run names its attempt in the result; after a denial or a refusal the
    // deciding one is the last in `attempts`.
    if (phase == ConnectorPhase::connected && attempt)
        result.attempt = *attempt;
    result.attempts = std::move(m_attempts);
    m_attempts.clear();
    result.baselineIp = m_baseline;
    result.detail = detail;
    result.refusalKind = refusalKind;
    return result;
}

// Tells whether the run may keep the tunnel. The policy `off` accepts without a check, `logOnly`
// runs the check but accepts any verdict, and otherwise the verdict has to be `confirmed`.
QCoro::Task<bool> ConnectorRun::verify(ConnectAttempt &attempt, const VerifierConfig &config, CancelToken token)
{
    // 1.
    report(ConnectorPhase::verifying, &attempt);
    // 2.
    const VerifyPolicy policy = m_runner->options().verify();
    if (policy == VerifyPolicy::off)
        co_return true;
    // 3.
    VerifyResult result;
    // A cancel turns the working attempt into a cancelled one before the exception is passed on,
    // so run() records it as such.
    try {
        result = co_await verifyExit(config, attempt, token, policy == VerifyPolicy::failover, m_runner->clock());
    } catch (const CancelledException &e) {
        // 5.
        attempt.finish(AttemptOutcome::cancelled, cancelReason(e));
        throw;
    }
    // 4.
    co_return result.verdict == VerifyVerdict::confirmed || policy == VerifyPolicy::logOnly;
}

QCoro::Task<RunResult> ConnectorRun::run(CandidateGroupOf groupOf, CancelToken token, QString country,
                                         std::optional<QString> baselineIp, CandidateSource source,
                                         RunProgressListener onProgress)
{
    // Thrown before any state is touched. The outcome counts are not reset between runs, so a
    // second run would add to those of the first.
    if (m_used)
        throw StateError(QStringLiteral("a connector run serves one run"));
    m_used = true;
    Clock &clock = m_runner->clock();
    VpnEngine &engine = m_runner->engine();

    // 1. The run's state, queue and verification settings.
    m_started = clock.monotonicNow();
    m_country = country;
    m_onProgress = std::move(onProgress);
    m_baseline = baselineIp;
    CandidateQueue queue(std::move(source), std::move(groupOf), m_batchSize, m_runner->options().probe(),
                         m_runner->probe());
    VerifierConfig config;
    config.endpoints = m_endpoints;

    // 2.
    kConnectorRunLog.info(QStringLiteral("run start country=%1 batch=%2 maxAttempts=∞ baseline=%3 options=%4")
                  .arg(country)
                  .arg(m_batchSize)
                  .arg(baselineIp.value_or(QStringLiteral("measure")), toJsonText(m_runner->options().toJson())));

    // Each pass waits on a child of the run's token, so a long run leaves
    // nothing behind on the token itself.
    CancelRelay relay(token);
    // Whatever the run started beside itself ends with it.
    CancelToken runLife;
    const auto endLife = qScopeGuard([runLife]() mutable { runLife.cancel(QStringLiteral("run ended")); });

    // A coroutine cannot await inside a catch handler, so the handlers only store why the run
    // ended, and the engine is stopped after them.
    std::optional<QString> cancelReasonText;
    std::optional<QString> failure;
    try {
        // 3.
        report(ConnectorPhase::baseline);

        // 4. Nothing of an earlier tunnel survives; a stop that hangs is
        // abandoned after 12 s.
        const bool hadTunnel = tunnelAround(engine.stage());
        // hadTunnel is read beforehand because stopping changes the stage. A timeout is swallowed
        // and the run goes on without marking a teardown; a cancel goes to the outer handler.
        try {
            co_await token.guard(withTimeout(engine.stop(), kEngineStopLimit, clock));
            // A stop that took a tunnel down counts for the settle wait.
            if (hadTunnel)
                engine.markTeardown(clock.monotonicNow());
        } catch (const TimeoutError &) {
        }

        // 5. The baseline, measured outside any tunnel beside the first
        // fetch and probes.
        std::optional<SharedFuture<IpCheckResult>> measurement;
        // A baseline given by the caller stands: nothing is measured and the last known address is
        // not consulted.
        if (!baselineIp)
            measurement = SharedFuture<IpCheckResult>::fromTask(
                runIpCheck(m_endpoints, kBaselineBudget, IpCheckMode::any, runLife, clock));

        // 6.
        std::optional<QString> compareIp = m_baseline;
        int toleratedProfileRefusals = 0;
        bool firstPass = true;
        for (;;) {
            CancelToken pass = relay.child();
            // 6.1, 6.2
            report(ConnectorPhase::fetching);
            std::optional<QueuedCandidate> queued = co_await queue.next(pass);
            if (!queued)
                co_return finish(ConnectorPhase::exhausted, nullptr, std::nullopt);

            // 6.3
            if (firstPass && measurement) {
                // Awaited with a candidate ready but no attempt started; once a tunnel is up, the
                // check could leave through it and return the exit address.
                const IpCheckResult measured = co_await pass.guard(*measurement);
                m_baseline = measured.ip;
                kConnectorRunLog.info(QStringLiteral("baseline ip ")
                          + measured.ip.value_or(QStringLiteral("unknown (no echo service answered)")));
                // From here the two may differ: a fallback serves the comparison only, while
                // progress and summary keep showing a null baseline.
                compareIp = m_baseline;
                // Without a baseline every exit would pass as confirmed:
                // compare with the last public IP the app knew instead.
                if (!compareIp && m_lastKnownIp) {
                    compareIp = m_lastKnownIp();
                    if (compareIp)
                        kConnectorRunLog.info(QStringLiteral("baseline falls back to the last known public ip ") + *compareIp);
                }
            }
            firstPass = false;

            // 6.4, 6.5
            report(ConnectorPhase::attempting, nullptr, std::nullopt, &queued->candidate);
            // The queue's probe result goes along so that the server is not probed twice. The
            // candidate is passed as a copy, since a retry needs it again.
            ConnectAttempt attempt = co_await m_runner->attempt(queued->candidate, compareIp, pass, queued->probe);

            // 6.6 One retry of the same server after a no-network attempt.
            if (attempt.outcome == AttemptOutcome::noNetwork) {
                // Recorded as a copy, because the variable is reused for the retry. The second
                // result goes through the checks below, where another no_network falls to the
                // default case, so there is no third try.
                record(attempt);
                kConnectorRunLog.info(QStringLiteral("no_network on %1; retrying it once after %2")
                              .arg(queued->candidate.toString(), formatDuration(m_noNetworkRetryWait)));
                co_await pass.sleep(clock, m_noNetworkRetryWait);
                report(ConnectorPhase::attempting, nullptr, std::nullopt, &queued->candidate);
                attempt = co_await m_runner->attempt(queued->candidate, compareIp, pass, queued->probe);
            }

            // 6.7 Refusals.
            if (attempt.refusal) {
                const EngineRefusalKind kind =
                    enumFromName<EngineRefusalKind>(*attempt.refusal).value_or(EngineRefusalKind::other);
                // The count covers the whole run, not refusals in a row: with a limit of 3, say,
                // the fourth profile refusal ends the run. A tolerated one goes on to the switch
                // and is handled by its outcome.
                if (kind == EngineRefusalKind::profile && toleratedProfileRefusals < kToleratedProfileRefusals) {
                    toleratedProfileRefusals += 1;
                } else {
                    record(std::move(attempt));
                    co_return finish(ConnectorPhase::failed, &m_attempts.back(), QStringLiteral("engine_refused"),
                                     kind);
                }
            }

            // 6.8 By the outcome.
            switch (attempt.outcome) {
            case AttemptOutcome::working: {
                bool accepted = false;
                try {
                    // Comes before recording, because verification may change the outcome, and
                    // with it the count and whether the profile text is kept.
                    accepted = co_await verify(attempt, config, pass);
                } catch (const CancelledException &) {
                    // Recorded here because the outer handler cannot see the attempt; that path
                    // then stops the tunnel.
                    record(attempt);
                    throw;
                }
                record(std::move(attempt));
                // Returns with the tunnel running, past the stop at the end of the function.
                if (accepted)
                    co_return finish(ConnectorPhase::connected, &m_attempts.back(), std::nullopt);
                report(ConnectorPhase::disproved, &m_attempts.back());
                // The stop writes its notes into the stored record through this pointer, so
                // nothing may be recorded until it returns.
                co_await m_runner->stopEngine(&m_attempts.back());
                break;
            }
            case AttemptOutcome::permissionDenied:
                record(std::move(attempt));
                co_return finish(ConnectorPhase::denied, &m_attempts.back(), std::nullopt);
            // Returns without another stop, since the runner stops the engine itself when an
            // attempt is cancelled. The detail is copied out before the attempt is moved.
            case AttemptOutcome::cancelled: {
                const auto detail = attempt.detail;
                record(std::move(attempt));
                co_return finish(ConnectorPhase::cancelled, &m_attempts.back(), detail);
            }
            // The failure concerns this server only, so the loop goes on to the next one.
            default:
                record(std::move(attempt));
                break;
            }
        }
    } catch (const CancelledException &e) {
        // 7.
        cancelReasonText = cancelReason(e);
    } catch (const std::exception &e) {
        // 8.
        kConnectorRunLog.severe(QStringLiteral("run failed"), e, currentStackTrace());
        failure = describeError(e);
    }
    // Reached only after a cancel or an error. The stop takes no token, so it also runs when the
    // run's token has fired, and its bounded wait keeps a hanging engine from holding back the
    // result.
    co_await m_runner->stopEngine();
    if (cancelReasonText)
        co_return finish(ConnectorPhase::cancelled, nullptr, cancelReasonText);
    co_return finish(ConnectorPhase::failed, nullptr, failure);
}

} // namespace lumaris::vpn
