#pragma once
// Whether an API call really went around the tunnel, judged from what the
// ping answer says ("via" and the address the server saw) against the
// tunnel's exit address. The automation's bypass check reports it.

#include "probe_client.h"

#include <QList>
#include <QString>

#include <optional>

namespace lumaris::app {

enum class BypassVerdict { noTunnel, unknown, bypassed, tunnelled, failed };
QString bypassVerdictName(BypassVerdict verdict);

// What the server saw (the address and the way it says the call came)
// against the tunnel's exit address.
BypassVerdict bypassVerdictOf(const std::optional<QString> &exitIp, const std::optional<QString> &seenIp, bool tunnelUp,
                              const std::optional<api::PingVia> &via);
// One probe's verdict, with the tunnel state when it ran.
BypassVerdict bypassVerdictOf(const ProbeResult &probe, bool tunnelUp, const std::optional<QString> &exitIp);
// Several checks: the first of failed, tunnelled, unknown, noTunnel, bypassed that occurs.
BypassVerdict combineBypassVerdicts(const QList<BypassVerdict> &verdicts);
// The more severe of two.
BypassVerdict mergeBypassVerdict(BypassVerdict a, BypassVerdict b);

} // namespace lumaris::app
