/*
 * Takes one server candidate from its profile to a recorded outcome. attempt() parses the profile,
 * probes the server, waits out the settle time, then passes the rewritten profile to runEngine()
 * and turns its verdict into the record's outcome. While the engine runs, stage events, log lines
 * and two timers feed one shared Judgement, and completing it resumes the waiting coroutine. A
 * failed engine run or a cancel goes through stopEngine(), which marks the teardown that settle()
 * counts from before the next start; a working tunnel is left running.
 */
#include "attempt_runner.h"

#include "ovpn_profile.h"

#include <lumaris_base/log.h>

#include <QRegularExpression>

#include <memory>

namespace lumaris::vpn {

namespace {

const Logger kAttemptRunnerLog(QStringLiteral("lumaris_vpn.attempt"));

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

// The pending judgement of one engine run: the first rule to judge wins,
// every later one is ignored.
struct Judgement {
    // An empty optional is the good verdict (connected); a value is the reason for failure.
    Promise<std::optional<AttemptOutcome>> result;
    // Set by the first preparing or connecting stage. Until then connected, authFailed, error and
    // disconnected do not judge, since they may be the tail of an earlier run.
    bool active = false;
    // Once set it stays set, and turns a later error, disconnect or deadline into handshakeFailed:
    // the server had answered.
    bool authSeen = false;
    // Counts like authSeen for a disconnect and for the deadline, but not for an error stage.
    bool reconnectSeen = false;
    bool connectedWithErrors = false;
    // Set by any stage, even one before `active`; the deadline uses it to tell a silent engine
    // from a silent server.
    bool stageSeen = false;
    TimerHandle noNetworkTimer;
    TimerHandle deadline;

    bool judged() const { return result.isCompleted(); }
    // Completing the judgement resumes the attempt at once, which may end
    // it and free its record: callers touch nothing after this.
    void judge(std::optional<AttemptOutcome> outcome)
    {
        // Both timers go first, because nothing in this object may be touched once the promise
        // completes.
        noNetworkTimer.cancel();
        deadline.cancel();
        // A copy on the stack keeps the promise usable during the call, even if the resumed
        // attempt frees this Judgement.
        auto keep = result;
        keep.trySetValue(outcome);
    }
};

// A connected stage: it counts once the attempt is active and the engine's
// remote (when known and checked) is the server; a tunnel that came up with
// errors is an engine error, any other counts as working.
void judgeConnected(Judgement &judge, ConnectAttempt &record, const QString &host, bool remoteCheck)
{
    // An unknown remote is accepted; only a known one that differs from the host is turned away,
    // and only with the check on.
    const bool remoteOk = !remoteCheck || !record.engineRemote || *record.engineRemote == host;
    if (judge.active && remoteOk) {
        record.connectedMs = record.elapsedMs();
        if (judge.connectedWithErrors) {
            record.detail = QStringLiteral("CONNECTED,ERROR: initialisation finished with errors");
            judge.judge(AttemptOutcome::engineError);
        } else {
            judge.judge(std::nullopt);
        }
        return;
    }
    // The judgement stays pending here, so a later connected stage can still win, or the deadline
    // ends the run.
    record.staleEventsIgnored += 1;
    record.note(QStringLiteral("ignored stale connected (active=%1, engine remote=%2)")
                    .arg(boolText(judge.active), record.engineRemote.value_or(QStringLiteral("null"))));
}

} // namespace

// Engine and clock are held by pointer, so both must outlive the runner.
AttemptRunner::AttemptRunner(VpnEngine &engine, ServerProbe probe, EngineOptions options, Clock &clock)
    : m_engine(&engine), m_probe(probe), m_options(std::move(options)), m_clock(&clock)
{
}

QCoro::Task<ConnectAttempt> AttemptRunner::attempt(ServerCandidate candidate, std::optional<QString> baselineIp,
                                                   CancelToken token, std::optional<ServerProbeResult> batchProbe)
{
    // 1. The record.
    ConnectAttempt record(std::move(candidate), *m_clock);
    record.baselineIp = std::move(baselineIp);
    // The parameter has been moved from; from here on the candidate is read out of the record.
    const ServerCandidate &c = record.candidate;
    record.note(QStringLiteral("start %1 (%2 %3/%4)").arg(c.toString(), c.country).arg(c.attempt).arg(c.total));
    // Called before each co_return, while the record still holds its contents.
    const auto logged = [&record]() { kAttemptRunnerLog.info(QStringLiteral("attempt ") + record.toString()); };

    // 2. The profile digest.
    std::optional<OvpnProfile> profile;
    // A bad profile ends the attempt before the engine is touched, so there is nothing to stop.
    try {
        profile = parseOpenVpnProfile(c.profile);
    } catch (const FormatError &e) {
        record.finish(AttemptOutcome::badProfile, e.message());
        logged();
        co_return record;
    }

    // 3. From here on a cancel ends the attempt `cancelled`.
    std::optional<QString> cancelled;
    // The handler below only stores the reason: C++ allows no co_await inside a catch block, and
    // the stop has to be awaited.
    try {
        // 4. Probe.
        if (batchProbe) {
            // A batch result is used as it is, even when probing is switched off or the profile
            // uses tls-auth.
            record.probe = batchProbe;
            record.note(QStringLiteral("probe (batch) ") + batchProbe->toString());
        } else if (!m_options.probe() || profile->usesTlsAuth()) {
            // With tls-auth an OpenVPN server drops packets that lack the right HMAC, and the
            // probe is given no key, so silence would prove nothing.
            record.note(profile->usesTlsAuth() ? QStringLiteral("probe skipped (tls-auth)")
                                               : QStringLiteral("probe disabled"));
        } else {
            record.probe = co_await m_probe.probeServer(c.proto, c.host(), c.port(), EngineOptions::probeTimeout, token);
            record.note(QStringLiteral("probe ") + record.probe->toString());
        }
        // A skipped probe leaves this empty and the attempt goes on; only a probe that ran and
        // failed ends it here.
        if (record.probe && !record.probe->ok) {
            record.finish(AttemptOutcome::probeFailed, enumName(record.probe->failure));
            logged();
            co_return record;
        }

        // 5. Settle; 6. rewrite and run the engine.
        co_await settle(record, token);
        const auto judgement = co_await runEngine(record, profile->rewrite(m_options.profile()), token);

        // Every other verdict, a denied or refused start included, goes through a stop before the
        // outcome is recorded.
        if (!judgement) {
            // 7. The tunnel is up and stays up.
            record.judgedConnected = true;
            record.finish(AttemptOutcome::working, QStringLiteral("engine state CONNECTED,SUCCESS"));
        } else {
            // 8. Any other judgement.
            co_await stopEngine(&record);
            record.finish(*judgement);
        }
    } catch (const CancelledException &e) {
        cancelled = cancelReason(e);
    }

    if (cancelled) {
        // 9. Cancelled.
        record.note(QStringLiteral("cancel requested: ") + *cancelled);
        co_await stopEngine(&record);
        record.finish(AttemptOutcome::cancelled, *cancelled);
    }
    logged();
    co_return record;
}

// Keeps a minimum gap between the last teardown and the next start. Only the remainder is slept:
// if a third of kSettleAfterStop has passed, the other two thirds are waited. With no teardown
// known it returns at once.
QCoro::Task<> AttemptRunner::settle(ConnectAttempt &attempt, const CancelToken &token)
{
    const auto last = lastTeardown();
    if (!last)
        co_return;
    const MonotonicTime began = m_clock->monotonicNow();
    const Duration since = began - *last;
    if (since >= kSettleAfterStop)
        co_return;
    co_await token.sleep(*m_clock, kSettleAfterStop - since);
    attempt.note(QStringLiteral("settled %1ms after previous teardown").arg(wholeMillis(m_clock->monotonicNow() - began)));
}

// Returns an empty optional when the tunnel is up and an outcome otherwise; a cancel leaves as an
// exception, which attempt() handles by stopping the engine.
QCoro::Task<std::optional<AttemptOutcome>> AttemptRunner::runEngine(ConnectAttempt &attempt, QString profile,
                                                                    const CancelToken &token)
{
    static const QRegularExpression connectedLine(QStringLiteral("CONNECTED,(SUCCESS|ERROR),[^,]*,([^,]+),"));

    // 1. The judgement.
    auto judge = std::make_shared<Judgement>();
    ConnectAttempt *record = &attempt;
    const QString host = attempt.candidate.host();
    const bool remoteCheck = m_options.remoteCheck();
    Clock *clock = m_clock;

    // 2. Listen before starting. Both subscriptions and both timers end on
    // every way out of this function (7.), before the record can go away.
    Subscription stages = onStageEvents(*m_engine, [judge, record, host, remoteCheck, clock](const EngineStateEvent &e) {
        const EngineStage s = e.stage;
        // Recorded before the judged check, so stages that arrive after the verdict still show in
        // the record.
        record->lastStage = s;
        record->note(QStringLiteral("stage %1 (%2)").arg(enumName(s), e.detail));
        if (judge->judged())
            return;
        judge->stageSeen = true;
        if (s != EngineStage::noNetwork)
            judge->noNetworkTimer.cancel();
        switch (s) {
        case EngineStage::preparing:
        case EngineStage::connecting:
            judge->active = true;
            return;
        case EngineStage::authenticating:
        case EngineStage::configuring:
            judge->authSeen = judge->authSeen || judge->active;
            return;
        case EngineStage::reconnecting:
            judge->reconnectSeen = judge->reconnectSeen || judge->active;
            return;
        case EngineStage::noNetwork:
            // A repeated no_network does not restart the wait: reports at 0 s and 10 s still end
            // at 15 s. Any other stage in between cancels it, and the next report starts afresh.
            if (!judge->noNetworkTimer.isActive())
                judge->noNetworkTimer = clock->schedule(kNoNetworkTimeout, [w = std::weak_ptr(judge), record]() {
                    auto j = w.lock();
                    if (!j || j->judged())
                        return;
                    record->note(QStringLiteral("no_network for 15s"));
                    j->judge(AttemptOutcome::noNetwork);
                });
            return;
        case EngineStage::connected:
            judgeConnected(*judge, *record, host, remoteCheck);
            return;
        case EngineStage::authFailed:
            if (judge->active)
                judge->judge(AttemptOutcome::authFailed);
            return;
        case EngineStage::denied:
            // Judges even before `active` is set, unlike the other failure stages.
            judge->judge(AttemptOutcome::permissionDenied);
            return;
        case EngineStage::error:
            // An engine that refuses OpenVPN's CONNECTED,ERROR itself reports
            // it as an error; it is judged as that connected stage.
            if (e.info && e.info->connectedWithErrors) {
                // Going through judgeConnected() applies the same staleness checks, so a leftover
                // report is ignored instead of failing this run.
                judge->connectedWithErrors = true;
                judgeConnected(*judge, *record, host, remoteCheck);
                return;
            }
            if (judge->active)
                judge->judge(judge->authSeen ? AttemptOutcome::handshakeFailed : AttemptOutcome::engineError);
            return;
        case EngineStage::disconnected:
            // connecting, disconnected gives unreachable; connecting, authenticating, disconnected
            // gives handshakeFailed.
            if (judge->active)
                judge->judge(judge->authSeen || judge->reconnectSeen ? AttemptOutcome::handshakeFailed
                                                                      : AttemptOutcome::unreachable);
            return;
        case EngineStage::idle:
        case EngineStage::disconnecting:
        case EngineStage::unknown:
            return;
        }
    });
    // The CONNECTED log line has to come before the connected stage to count, since
    // judgeConnected() reads the remote and the error flag at that moment.
    Subscription logs = onLogLines(*m_engine, [judge, record](const QString &line) {
        record->addEngineLog(line);
        const auto m = connectedLine.match(line);
        if (m.hasMatch()) {
            record->engineRemote = m.captured(2);
            judge->connectedWithErrors = m.captured(1) == QLatin1String("ERROR");
        }
    });
    const auto cleanup = [&]() {
        judge->noNetworkTimer.cancel();
        judge->deadline.cancel();
        stages.cancel();
        logs.cancel();
    };

    std::optional<AttemptOutcome> result;
    try {
        // 3. Start.
        const ServerCandidate &c = attempt.candidate;
        // Stages may arrive, and even judge the run, while this is awaited. The connect deadline
        // is armed only afterwards, so time spent in the start is not part of it.
        const bool took = co_await token.guard(m_engine->start(c.credentials, c.displayLabel(), std::move(profile)));
        if (!took) {
            result = AttemptOutcome::permissionDenied;
        } else if (const auto refusal = m_engine->lastRefusal()) {
            // 4. Refused.
            attempt.refusal = enumName(refusal->kind);
            attempt.lastError = refusal->detail;
            attempt.note(QStringLiteral("engine refused the start (%1)").arg(enumName(refusal->kind)));
            result = refusal->kind == EngineRefusalKind::profile ? AttemptOutcome::badProfile
                                                                 : AttemptOutcome::engineError;
        } else {
            // 5. Wait for the judgement within the connect deadline.
            attempt.note(QStringLiteral("engine started"));
            const Duration limit = m_options.connectTimeout();
            VpnEngine *engine = m_engine;
            // If a stage has already judged, a timer armed now would miss the cancel in judge();
            // the await below then finds its result ready.
            if (!judge->judged())
                judge->deadline = clock->schedule(limit, [w = std::weak_ptr(judge), record, limit, engine]() {
                    // The weak pointer keeps the timer from holding alive the Judgement that
                    // stores its handle.
                    auto j = w.lock();
                    if (!j || j->judged())
                        return;
                    record->note(QStringLiteral("connect deadline %1s hit at stage %2")
                                     .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count())
                                     .arg(record->lastStage ? enumName(*record->lastStage) : QStringLiteral("null")));
                    // The order of the tests matters: a run that authenticated but sits in
                    // no_network at the deadline is noNetwork, not handshakeFailed.
                    AttemptOutcome outcome = AttemptOutcome::unreachable;
                    if (!j->stageSeen && engine->commandPending()) {
                        record->refusal = QStringLiteral("timeout");
                        record->note(QStringLiteral("no stage from the engine before the deadline"));
                        outcome = AttemptOutcome::engineError;
                    } else if (record->lastStage == EngineStage::noNetwork) {
                        outcome = AttemptOutcome::noNetwork;
                    } else if (j->authSeen || j->reconnectSeen) {
                        outcome = AttemptOutcome::handshakeFailed;
                    }
                    j->judge(outcome);
                });
            result = co_await token.guard(judge->result.future());
        }
        // 6. The engine's own words for a failure.
        if (result && *result != AttemptOutcome::permissionDenied) {
            // Asked here, before attempt() stops the engine, and with a time limit so that a
            // silent engine cannot hold up the verdict.
            try {
                const auto text = co_await token.guard(withTimeout(m_engine->lastError(), kLastErrorWait, *clock));
                // A refusal's detail is kept when the engine has nothing better.
                if (text || !attempt.refusal)
                    attempt.lastError = text;
            } catch (const TimeoutError &) {
                if (!attempt.refusal)
                    attempt.lastError.reset();
            }
        }
    } catch (...) {
        // 7. Every way out.
        cleanup();
        throw;
    }
    cleanup();
    co_return result;
}

// Takes no cancel token, so a cancel does not cut the teardown short. A null attempt only drops
// the notes.
QCoro::Task<> AttemptRunner::stopEngine(ConnectAttempt *attempt)
{
    const MonotonicTime started = m_clock->monotonicNow();
    // Counts from the first stop: if that times out after 12 s and the second takes 3 s, the note
    // says 15000ms.
    const auto ms = [&]() { return wholeMillis(m_clock->monotonicNow() - started); };
    const auto note = [attempt](const QString &text) {
        if (attempt)
            attempt->note(text);
    };
    // Held back until the teardown is marked, so the settle time counts from this stop even when
    // an exception is passed on.
    std::exception_ptr passOn;
    // 1. The first stop.
    bool timedOut = false;
    try {
        co_await withTimeout(m_engine->stop(), kStopTimeout, *m_clock);
        note(QStringLiteral("engine stopped in %1ms").arg(ms()));
    } catch (const TimeoutError &) {
        // Only a flag, because the second stop cannot be awaited inside the handler.
        timedOut = true;
    } catch (const std::exception &e) {
        // 3. A failed stop does not hold up the teardown.
        note(QStringLiteral("engine stop failed: ") + describeError(e));
    } catch (...) {
        passOn = std::current_exception();
    }
    if (timedOut) {
        // 2. Once more.
        note(QStringLiteral("engine stop timed out after 12s; stopping again"));
        try {
            co_await withTimeout(m_engine->stop(), kStopTimeout, *m_clock);
            note(QStringLiteral("engine stopped on second try after %1ms").arg(ms()));
        } catch (const TimeoutError &) {
            note(QStringLiteral("engine still not stopped after %1ms").arg(ms()));
        } catch (...) {
            passOn = std::current_exception();
        }
    }
    // 4. The teardown is now.
    m_engine->markTeardown(m_clock->monotonicNow());
    kAttemptRunnerLog.fine(QStringLiteral("engine stop took %1ms").arg(ms()));
    if (passOn)
        std::rethrow_exception(passOn);
}

} // namespace lumaris::vpn
