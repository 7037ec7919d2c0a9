/*
 * Judges whether a probe went past the VPN tunnel or through it, and folds several verdicts into
 * one. The ProbeResult overload sorts out failed probes and leaves the rest to the address
 * overload; merging two verdicts uses the same ranking as a whole list.
 */
#include "bypass_verdict.h"

namespace lumaris::app {

QString bypassVerdictName(BypassVerdict verdict)
{
    switch (verdict) {
    case BypassVerdict::noTunnel: return QStringLiteral("noTunnel");
    case BypassVerdict::unknown: return QStringLiteral("unknown");
    case BypassVerdict::bypassed: return QStringLiteral("bypassed");
    case BypassVerdict::tunnelled: return QStringLiteral("tunnelled");
    case BypassVerdict::failed: return QStringLiteral("failed");
    }
    return QStringLiteral("unknown");
}

BypassVerdict bypassVerdictOf(const std::optional<QString> &exitIp, const std::optional<QString> &seenIp, bool tunnelUp,
                              const std::optional<api::PingVia> &via)
{
    if (!tunnelUp)
        return BypassVerdict::noTunnel;
    if (!via || !seenIp)
        return BypassVerdict::unknown;
    // Either sign is enough: the server reports the VPN route, or it saw the tunnel's exit
    // address.
    if (*via == api::PingVia::vpn || (exitIp && *exitIp == *seenIp))
        return BypassVerdict::tunnelled;
    // Without an exit address there is nothing to compare, so a bypass cannot be claimed.
    if (!exitIp)
        return BypassVerdict::unknown;
    return BypassVerdict::bypassed;
}

BypassVerdict bypassVerdictOf(const ProbeResult &probe, bool tunnelUp, const std::optional<QString> &exitIp)
{
    if (probe.outcome != ProbeOutcome::ok)
        return BypassVerdict::failed;
    return bypassVerdictOf(exitIp, probe.ip, tunnelUp, probe.via);
}

BypassVerdict combineBypassVerdicts(const QList<BypassVerdict> &verdicts)
{
    // Ordered by precedence: bypassed and unknown give unknown, and bypassed needs every verdict
    // to agree. An empty list gives noTunnel.
    for (BypassVerdict v : {BypassVerdict::failed, BypassVerdict::tunnelled, BypassVerdict::unknown, BypassVerdict::noTunnel,
                            BypassVerdict::bypassed})
        if (verdicts.contains(v))
            return v;
    return BypassVerdict::noTunnel;
}

BypassVerdict mergeBypassVerdict(BypassVerdict a, BypassVerdict b)
{
    return combineBypassVerdicts({a, b});
}

} // namespace lumaris::app
