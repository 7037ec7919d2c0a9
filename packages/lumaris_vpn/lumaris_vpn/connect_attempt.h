#pragma once
// The record of one server attempt: its timeline, the engine's log (capped),
// the probe, the stages, the outcome, and what exit verification found. The
// run that made it owns it; exit verification extends it afterwards.

#include "ip_check.h"
#include "server_candidate.h"
#include "server_probe.h"
#include "vpn_enums.h"

#include <lumaris_base/clock.h>
#include <lumaris_base/json.h>

#include <QString>

#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace lumaris::vpn {

// What exit verification found for one working tunnel.
struct VerifyResult {
    VerifyVerdict verdict = VerifyVerdict::noTraffic;
    qint64 ms = 0;
    std::optional<QString> exitIp; // the literal loop's, else the host-name loop's
    bool literalOk = false;
    bool hostnameOk = false;
    bool dnsSlow = false;
    int checks = 0;

    // {"verdict", "ms", "exit_ip", "literal_ok", "hostname_ok", "dns_slow" (only when true), "checks"}.
    Json toJson() const;
};

class ConnectAttempt {
public:
    // The engine log keeps the first 40 and the newest lines, at most 200.
    static constexpr int kEngineLogCap = 200;
    static constexpr int kEngineLogKeptHead = 40;
    // The JSON carries the first 25 lines and at most the last 15 after them.
    static constexpr int kJsonLogHead = 25;
    static constexpr int kJsonLogTail = 15;
    // A connect whose engine restarts again and again notes a step each time:
    // the timeline keeps its first 40 and newest steps, at most 200, and the
    // JSON (the attempt's log line) carries at most 40 of them, the first 25
    // and the last 15 with "(N more)" between them.
    static constexpr int kTimelineCap = 200;
    static constexpr int kTimelineKeptHead = 40;
    static constexpr int kJsonTimelineHead = 25;
    static constexpr int kJsonTimelineTail = 15;

    // Starts the record (and its stopwatch) now.
    explicit ConnectAttempt(ServerCandidate candidate, Clock &clock = systemClock());

    ServerCandidate candidate;
    Instant startedAt;
    std::vector<std::pair<qint64, QString>> timeline;
    int timelineDropped = 0; // steps taken out of the middle under the cap
    std::deque<std::pair<qint64, QString>> engineLog;
    int engineLogDropped = 0;
    std::vector<IpCheckResult> ipChecks;
    AttemptOutcome outcome = AttemptOutcome::engineError;
    std::optional<ServerProbeResult> probe;
    std::optional<EngineStage> lastStage;
    std::optional<qint64> connectedMs;
    bool judgedConnected = false;
    std::optional<VerifyResult> verify;
    std::optional<qint64> exitVerifiedMs;
    std::optional<QString> exitIp;
    std::optional<QString> baselineIp;
    std::optional<QString> engineRemote;
    std::optional<bool> dnsOk;
    std::optional<QString> lastError;
    std::optional<QString> detail;
    std::optional<QString> refusal; // an EngineRefusalKind name, or "timeout"
    int staleEventsIgnored = 0;
    std::optional<qint64> totalMs;

    // Milliseconds on the record's stopwatch.
    qint64 elapsedMs() const;
    // Appends to the timeline and logs FINE on "lumaris_vpn.attempt".
    void note(const QString &text);
    // Sets the outcome (the first detail wins) and stamps the total.
    void finish(AttemptOutcome result, const std::optional<QString> &why = std::nullopt);
    // Exit verification turned a working tunnel down: the detail is replaced.
    void disprove(AttemptOutcome result, const QString &why);
    // Keeps one engine log line under the caps.
    void addEngineLog(const QString &line);

    // Keys in fixed order; see the field notes.
    Json toJson() const;
    // The JSON text.
    QString toString() const;

private:
    Clock *m_clock;
    MonotonicTime m_clockStart;
};

} // namespace lumaris::vpn
