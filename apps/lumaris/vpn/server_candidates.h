#pragma once
// The servers a connect run tries, made from the API's next-server answer,
// from an own profile, or from the attempt record of a tunnel adopted at
// start-up; and the engine options of own-profile runs.

#include "imported_profile.h"
#include "session_metrics.h"

#include <lumaris_api/api_answers.h>
#include <lumaris_vpn/engine_options.h>
#include <lumaris_vpn/server_candidate.h>

#include <optional>

namespace lumaris::app {

vpn::ServerCandidate candidateFromAnswer(const api::NextServerAnswer &answer);

// Attempt 1 of 1 for the profile's first remote, in the country "custom".
// A profile without a remote is a FormatError (a stored profile always has one).
vpn::ServerCandidate ownProfileCandidate(const ImportedProfile &profile,
                                         const std::optional<vpn::VpnCredentials> &credentials);

// Own profiles are neither probed nor rewritten, and their exit verdict is only logged.
vpn::EngineOptions ownProfileOptions(const vpn::EngineOptions &options);

// The server of an adopted tunnel; no profile text and no coordinates.
vpn::ServerCandidate candidateFromAttemptRecord(const AttemptRecord &record, const QString &code);

} // namespace lumaris::app
