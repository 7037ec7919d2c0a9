#pragma once
// Proves a working tunnel: asks IP-echo and trace services through it which
// public IP the machine now has. Two check loops run side by side, one over
// endpoints addressed by IP literal (no DNS needed) and one over endpoints
// reached by name (which also proves name resolution through the tunnel).

#include "cancel.h"
#include "connect_attempt.h"
#include "engine_options.h"
#include "ip_check.h"

#include <lumaris_base/clock.h>

namespace lumaris::vpn {

// The verification settings of one connect run.
struct VerifierConfig {
    IpCheckEndpoints endpoints;
    Duration budget = EngineOptions::exitCheckTimeout;      // the whole verification
    bool dnsCheck = EngineOptions::dnsCheck;                // shown in the start note
    Duration checkTimeout = EngineOptions::verifyCheckTimeout; // the longest budget of one check
    Duration pause = 700ms;                                 // between checks of a loop
};

// Verifies the attempt's tunnel and writes the findings into the attempt
// (verify, exitIp, dnsOk, exitVerifiedMs, ipChecks, timeline). With
// `failover`, a verdict other than `confirmed` disproves the attempt. A fired
// token ends both loops with CancelledException; no verdict is written then.
// Both loops have ended when this returns or throws, so no late check can
// write into the attempt afterwards.
QCoro::Task<VerifyResult> verifyExit(VerifierConfig config, ConnectAttempt &attempt, CancelToken token, bool failover,
                                     Clock &clock = systemClock());

} // namespace lumaris::vpn
