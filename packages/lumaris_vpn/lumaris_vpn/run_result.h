#pragma once
// The record of one connect run, returned by the run for every end state.

#include "connect_attempt.h"
#include "vpn_enums.h"

#include <optional>
#include <vector>

namespace lumaris::vpn {

struct RunResult {
    // `connected`, `exhausted`, `failed`, `denied` or `cancelled`.
    ConnectorPhase phase = ConnectorPhase::failed;
    // Every recorded attempt, in recording order (a fixed copy).
    std::vector<ConnectAttempt> attempts;
    // The baseline as the run last knew it.
    std::optional<QString> baselineIp;
    // The winning attempt (only with `connected`).
    std::optional<ConnectAttempt> attempt;
    // "engine_refused", the unexpected failure's text, the cancel reason, or
    // the cancelled attempt's detail.
    std::optional<QString> detail;
    // The refusal kind that ended the run.
    std::optional<EngineRefusalKind> refusalKind;
};

} // namespace lumaris::vpn
