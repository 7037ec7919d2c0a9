/*
 * Converts the helper's loosely typed diagnosis into the app's own types and gives their enums
 * printable names. Parsing takes the DNS policy and the adapter list separately: one that is
 * absent or of the wrong type is left out, and the other is still read.
 */
#include "helper_diagnosis.h"

namespace lumaris::app {

namespace {

OtherVpnKind kindOf(const QString &text)
{
    // Compares with otherVpnKindName(), so both directions share one spelling; a new kind needs an
    // entry in this list as well as a case there.
    for (OtherVpnKind k : {OtherVpnKind::tailscale, OtherVpnKind::zerotier, OtherVpnKind::wireguard,
                           OtherVpnKind::openvpn}) {
        if (text == otherVpnKindName(k))
            return k;
    }
    // The helper's "other_vpn" and anything this app does not know yet.
    return OtherVpnKind::otherVpn;
}

} // namespace

QString dnsPolicyOwnerName(DnsPolicyOwner owner)
{
    return owner == DnsPolicyOwner::tailscale ? QStringLiteral("tailscale") : QStringLiteral("other");
}

QString otherVpnKindName(OtherVpnKind kind)
{
    switch (kind) {
    case OtherVpnKind::tailscale:
        return QStringLiteral("tailscale");
    case OtherVpnKind::zerotier:
        return QStringLiteral("zerotier");
    case OtherVpnKind::wireguard:
        return QStringLiteral("wireguard");
    case OtherVpnKind::openvpn:
        return QStringLiteral("openvpn");
    case OtherVpnKind::otherVpn:
        break;
    }
    return QStringLiteral("otherVpn");
}

HelperDiagnosis parseHelperDiagnosis(const Json &diagnosis)
{
    std::optional<DnsPolicyReport> policy;
    if (const auto it = diagnosis.find("dns_policy"); it != diagnosis.end() && it->is_object()) {
        QStringList servers;
        if (const auto list = it->find("servers"); list != it->end() && list->is_array()) {
            for (const Json &server : *list)
                if (server.is_string())
                    servers.append(jsonString(server));
        }
        // Entries that are not strings were skipped above, so a list holding just a number also
        // ends as no policy; this keeps the servers of a DnsPolicyReport made here non-empty. An
        // owner other than the exact text "tailscale", or none, becomes other.
        if (!servers.isEmpty())
            policy = DnsPolicyReport{servers, jsonTextAt(*it, "owner") == QLatin1String("tailscale")
                                                  ? DnsPolicyOwner::tailscale
                                                  : DnsPolicyOwner::other};
    }
    QList<VpnAdapterInfo> adapters;
    if (const auto it = diagnosis.find("vpn_adapters"); it != diagnosis.end() && it->is_array()) {
        for (const Json &item : *it)
            if (item.is_object())
                adapters.append(VpnAdapterInfo{jsonTextAt(item, "name"), kindOf(jsonTextAt(item, "kind"))});
    }
    return HelperDiagnosis(std::move(policy), std::move(adapters));
}

} // namespace lumaris::app
