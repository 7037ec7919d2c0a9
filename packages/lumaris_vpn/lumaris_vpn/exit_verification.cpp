#include "exit_verification.h"

#include "cancel_relay.h"

#include <lumaris_base/log.h>

#include <memory>

namespace lumaris::vpn {

namespace {

const Logger kExitVerificationLog(QStringLiteral("lumaris_vpn.verify"));

// A failed check that took this long is followed at once by the next one.
constexpr qint64 kNoPauseAfterMs = 499;

struct LoopState {
    std::optional<QString> exitIp;
    bool seenIp = false;     // a check returned the baseline IP
    bool dnsFailure = false; // a check reported a DNS failure
};

struct Shared {
    int checks = 0;
};

QCoro::Task<LoopState> exitCheckLoop(IpCheckMode mode, const VerifierConfig &config, ConnectAttempt &attempt,
                                     CancelToken token, MonotonicTime started, std::shared_ptr<Shared> shared, Clock &clock)
{
    LoopState state;
    const QString modeName = enumName(mode);
    const auto rest = [&]() { return config.budget - (clock.monotonicNow() - started); };
    for (;;) {
        // 1. What is left of the budget.
        const Duration left = rest();
        if (left <= Duration(0))
            break;
        // 2. One check, raced with the token (which also aborts its request).
        const IpCheckResult result =
            co_await token.guard(runIpCheck(config.endpoints, std::min(config.checkTimeout, left), mode, token, clock));
        // 3. Written down.
        shared->checks += 1;
        attempt.ipChecks.push_back(result);
        attempt.note(QStringLiteral("verify %1 %2").arg(modeName, result.toString()));
        // 4. An IP other than the baseline (any IP without one) ends the loop.
        if (result.ip && (!attempt.baselineIp || *result.ip != *attempt.baselineIp)) {
            state.exitIp = result.ip;
            break;
        }
        // 5., 6.
        if (result.ip)
            state.seenIp = true;
        for (const auto &e : result.errors)
            if (e.contains(QLatin1String("(dns)")))
                state.dnsFailure = true;
        // 7. A slow failure is followed at once by the next check.
        if (!result.ip && result.ms > kNoPauseAfterMs)
            continue;
        // 8. Otherwise a pause first.
        const Duration wait = rest();
        if (wait <= Duration(0))
            break;
        co_await token.sleep(clock, std::min(config.pause, wait));
    }
    co_return state;
}

// Waits until the future has completed, whatever its outcome.
template <class T> QCoro::Task<> settled(SharedFuture<T> f)
{
    Promise<void> done;
    f.onReady([done]() mutable { done.trySetValue(); });
    co_await done.future();
}

} // namespace

QCoro::Task<VerifyResult> verifyExit(VerifierConfig config, ConnectAttempt &attempt, CancelToken token, bool failover,
                                     Clock &clock)
{
    // 1.
    token.throwIfCancelled();
    const MonotonicTime started = clock.monotonicNow();
    attempt.note(QStringLiteral("verify start (budget %1ms, dns=%2)")
                     .arg(wholeMillis(config.budget))
                     .arg(config.dnsCheck ? QStringLiteral("true") : QStringLiteral("false")));
    auto shared = std::make_shared<Shared>();

    // 2. Both loops, on a token of their own: it fires with the run's token,
    // and also when one loop fails unexpectedly, so that the other does not
    // run on into an attempt that is no longer verified.
    CancelRelay relay(token);
    CancelToken loops = relay.child();
    auto literal = SharedFuture<LoopState>::fromTask(
        exitCheckLoop(IpCheckMode::literal, config, attempt, loops, started, shared, clock));
    auto hostname = SharedFuture<LoopState>::fromTask(
        exitCheckLoop(IpCheckMode::hostname, config, attempt, loops, started, shared, clock));
    std::exception_ptr firstError;
    for (const auto &f : {literal, hostname})
        f.onReady([f, loops, &firstError]() mutable {
            if (!f.hasError())
                return;
            if (!firstError)
                firstError = f.error();
            loops.cancel(QStringLiteral("verification failed"));
        });
    co_await settled(literal);
    co_await settled(hostname);
    if (token.isCancelled())
        throw CancelledException(token.reason());
    if (firstError)
        std::rethrow_exception(firstError);
    const LoopState l = literal.value();
    const LoopState h = hostname.value();

    // 3. The verdict.
    VerifyResult result;
    result.exitIp = l.exitIp ? l.exitIp : h.exitIp;
    if (l.exitIp && !h.exitIp && h.dnsFailure)
        result.verdict = VerifyVerdict::dnsFailed;
    else if (!result.exitIp)
        result.verdict = (l.seenIp || h.seenIp) ? VerifyVerdict::ipUnchanged : VerifyVerdict::noTraffic;
    else
        result.verdict = VerifyVerdict::confirmed;
    result.literalOk = l.exitIp.has_value();
    result.hostnameOk = h.exitIp.has_value();
    result.dnsSlow = l.exitIp && !h.exitIp && !h.dnsFailure;
    result.ms = wholeMillis(clock.monotonicNow() - started);
    result.checks = shared->checks;

    // 4. Into the attempt.
    attempt.verify = result;
    if (result.exitIp)
        attempt.exitIp = result.exitIp;
    else if (result.verdict == VerifyVerdict::ipUnchanged)
        attempt.exitIp = attempt.baselineIp;
    else
        attempt.exitIp.reset();
    attempt.dnsOk = result.hostnameOk;

    // 5. By the verdict.
    const QString verdict = enumName(result.verdict);
    if (result.verdict == VerifyVerdict::confirmed) {
        attempt.exitVerifiedMs = attempt.elapsedMs();
        attempt.note(QStringLiteral("verify confirmed exit %1 in %2ms").arg(*result.exitIp).arg(result.ms));
    } else if (failover) {
        const AttemptOutcome outcome = result.verdict == VerifyVerdict::noTraffic     ? AttemptOutcome::noTraffic
                                       : result.verdict == VerifyVerdict::ipUnchanged ? AttemptOutcome::ipUnchanged
                                                                                      : AttemptOutcome::dnsFailed;
        attempt.disprove(outcome, QStringLiteral("verifier: ") + verdict);
    } else {
        attempt.note(QStringLiteral("verify %1 (log only, tunnel kept)").arg(verdict));
    }

    // 6. The verification line.
    Json line = Json::object();
    line["server"] = toJson(attempt.candidate.toString());
    line["country"] = toJson(attempt.candidate.country);
    line["judgement"] = result.verdict == VerifyVerdict::confirmed ? "correct" : "wrong";
    const Json resultJson = result.toJson();
    for (const auto &[key, value] : resultJson.items())
        line[key] = value;
    line["connected_ms"] = attempt.connectedMs ? Json(*attempt.connectedMs) : Json(nullptr);
    kExitVerificationLog.info(QStringLiteral("verify ") + toJsonText(line));

    // 7.
    co_return result;
}

} // namespace lumaris::vpn
