#pragma once
// The engine's whole effort to bring up one verified tunnel for one target:
// stop what the engine still runs, learn the public IP outside the tunnel,
// then take servers from a candidate queue one by one, attempt each, verify
// a working tunnel, and end with exactly one result. The run knows nothing
// of countries, sessions or the API; the VPN controller hands in the
// candidate source and the grouping rule and reads progress and result.

#include "attempt_runner.h"
#include "cancel.h"
#include "candidate_queue.h"
#include "connect_attempt.h"
#include "exit_verification.h"
#include "ip_check.h"
#include "run_result.h"

#include <lumaris_base/json.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace lumaris::vpn {

// Outcome counts in the order in which each outcome was first recorded.
using OutcomeCounts = std::vector<std::pair<AttemptOutcome, int>>;

// One progress report of a run; a fresh value for every report.
struct RunProgress {
    ConnectorPhase phase = ConnectorPhase::baseline;
    QString country;
    std::optional<ServerCandidate> server;
    int tried = 0;
    OutcomeCounts outcomes;
    std::optional<QString> baselineIp;
    std::optional<QString> exitIp;
    std::optional<Instant> connectedAt;
    // A copy of the attempt as it was when reported.
    std::optional<ConnectAttempt> attempt;
    std::optional<QString> detail;

    // {"phase", "country", "tried", "server"?, "attempt"?, "outcomes",
    // "baseline_ip", "exit_ip", "connected_at"?, "detail"?}.
    Json toJson() const;
};

// The outcome counts as a JSON object, outcome name to count.
Json outcomeCountsJson(const OutcomeCounts &counts);

using RunProgressListener = std::function<void(const RunProgress &)>;
// The last public IP the app knew outside a tunnel (PublicIpChecker::ip), or none.
using LastKnownIp = std::function<std::optional<QString>()>;

class ConnectorRun {
public:
    static constexpr Duration kNoNetworkRetryWait = 3s;
    static constexpr int kDefaultBatchSize = 3;
    static constexpr Duration kEngineStopLimit = EngineOptions::stopTimeout;
    static constexpr Duration kBaselineBudget = 20s;
    // Profile refusals a run lets pass before it gives up.
    static constexpr int kToleratedProfileRefusals = 2;

    // `lastKnownIp` stands in for the baseline when it cannot be measured,
    // so that verification still has something to compare with.
    ConnectorRun(AttemptRunner &runner, IpCheckEndpoints endpoints, Duration noNetworkRetryWait = kNoNetworkRetryWait,
                 int batchSize = kDefaultBatchSize, LastKnownIp lastKnownIp = {});
    ConnectorRun(const ConnectorRun &) = delete;
    ConnectorRun &operator=(const ConnectorRun &) = delete;

    // Serves one call; the object must outlive it. Completes with a result
    // for every end state.
    QCoro::Task<RunResult> run(CandidateGroupOf groupOf, CancelToken token, QString country,
                               std::optional<QString> baselineIp, CandidateSource source, RunProgressListener onProgress);

    // Exit verification of a working attempt under the options' policy:
    // whether the run accepts the tunnel.
    QCoro::Task<bool> verify(ConnectAttempt &attempt, const VerifierConfig &config, CancelToken token);

    int batchSize() const { return m_batchSize; }
    Duration noNetworkRetryWait() const { return m_noNetworkRetryWait; }

private:
    void report(ConnectorPhase phase, const ConnectAttempt *attempt = nullptr,
                const std::optional<QString> &detail = std::nullopt, const ServerCandidate *server = nullptr);
    void record(ConnectAttempt attempt);
    RunResult finish(ConnectorPhase phase, const ConnectAttempt *attempt, const std::optional<QString> &detail,
                     std::optional<EngineRefusalKind> refusalKind = std::nullopt);

    AttemptRunner *m_runner;
    IpCheckEndpoints m_endpoints;
    Duration m_noNetworkRetryWait;
    int m_batchSize;
    LastKnownIp m_lastKnownIp;

    // State of the one run.
    bool m_used = false;
    QString m_country;
    MonotonicTime m_started;
    RunProgressListener m_onProgress;
    std::vector<ConnectAttempt> m_attempts;
    OutcomeCounts m_outcomes;
    std::optional<QString> m_baseline;
};

} // namespace lumaris::vpn
