#pragma once
// Tries one server: reads the profile, probes the server unless the queue
// already did, lets the previous tunnel settle, rewrites the profile, starts
// the engine and judges from its stages and log lines whether the tunnel
// came up within the connect deadline. Also owns stopping the engine with a
// bounded wait, which every teardown of the app goes through.

#include "cancel.h"
#include "connect_attempt.h"
#include "engine_options.h"
#include "server_candidate.h"
#include "server_probe.h"
#include "vpn_engine.h"

#include <lumaris_base/clock.h>

#include <optional>

namespace lumaris::vpn {

class AttemptRunner {
public:
    static constexpr Duration kStopTimeout = EngineOptions::stopTimeout;
    static constexpr Duration kSettleAfterStop = EngineOptions::settleAfterStop;
    static constexpr Duration kNoNetworkTimeout = EngineOptions::noNetworkTimeout;
    // How long a failed attempt waits for the engine's last error text.
    static constexpr Duration kLastErrorWait = 2s;

    AttemptRunner(VpnEngine &engine, ServerProbe probe, EngineOptions options, Clock &clock = systemClock());

    VpnEngine &engine() const { return *m_engine; }
    const ServerProbe &probe() const { return m_probe; }
    const EngineOptions &options() const { return m_options; }
    Clock &clock() const { return *m_clock; }
    // The end of the engine's last stop. The engine keeps it, so the settle
    // wait holds across runners (the own-profile runner, a runner rebuilt
    // after an options change) and across runs.
    std::optional<MonotonicTime> lastTeardown() const { return m_engine->lastTeardown(); }

    // One attempt at the candidate. Never throws CancelledException: a
    // cancel ends the attempt `cancelled` (after stopping the engine). A
    // `working` attempt leaves its tunnel running.
    QCoro::Task<ConnectAttempt> attempt(ServerCandidate candidate, std::optional<QString> baselineIp, CancelToken token,
                                        std::optional<ServerProbeResult> batchProbe = std::nullopt);

    // Stops the engine within 12 s, and once more within 12 s when the first
    // stop hangs; notes into the attempt when one is given. Never throws for
    // a timeout.
    QCoro::Task<> stopEngine(ConnectAttempt *attempt = nullptr);

private:
    QCoro::Task<> settle(ConnectAttempt &attempt, const CancelToken &token);
    // The judgement: none is success.
    QCoro::Task<std::optional<AttemptOutcome>> runEngine(ConnectAttempt &attempt, QString profile,
                                                         const CancelToken &token);

    VpnEngine *m_engine;
    ServerProbe m_probe;
    EngineOptions m_options;
    Clock *m_clock;
};

} // namespace lumaris::vpn
