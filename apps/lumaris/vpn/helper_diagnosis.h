#pragma once
// The helper's diagnosis as the app keeps it: the system's catch-all DNS
// policy (who owns it) and the other VPN adapters of the machine. The
// diagnostics checks and the pre-connect DNS-policy prompt read it.

#include <lumaris_base/json.h>

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::app {

enum class DnsPolicyOwner { tailscale, other };
enum class OtherVpnKind { tailscale, zerotier, wireguard, openvpn, otherVpn };

// "tailscale", "other"
QString dnsPolicyOwnerName(DnsPolicyOwner owner);
// "tailscale", ..., "otherVpn"
QString otherVpnKindName(OtherVpnKind kind);

// The resolvers that the system's DNS policy names (never empty) and who set it.
struct DnsPolicyReport {
    QStringList servers;
    DnsPolicyOwner owner = DnsPolicyOwner::other;

    // Equal owners and the same servers joined with ",".
    bool operator==(const DnsPolicyReport &o) const
    {
        return owner == o.owner && servers.join(QLatin1Char(',')) == o.servers.join(QLatin1Char(','));
    }
};

struct VpnAdapterInfo {
    QString name; // possibly empty
    OtherVpnKind kind = OtherVpnKind::otherVpn;

    bool operator==(const VpnAdapterInfo &) const = default;
};

class HelperDiagnosis {
public:
    HelperDiagnosis() = default;
    HelperDiagnosis(std::optional<DnsPolicyReport> dnsPolicy, QList<VpnAdapterInfo> adapters)
        : m_dnsPolicy(std::move(dnsPolicy)), m_adapters(std::move(adapters))
    {
    }

    const std::optional<DnsPolicyReport> &dnsPolicy() const { return m_dnsPolicy; }
    // Fixed once made.
    const QList<VpnAdapterInfo> &adapters() const { return m_adapters; }

    bool operator==(const HelperDiagnosis &) const = default;

private:
    std::optional<DnsPolicyReport> m_dnsPolicy;
    QList<VpnAdapterInfo> m_adapters;
};

// Reads the "diagnosis" object of the helper's event leniently: a policy
// without servers is no policy, adapter entries that are not objects are
// skipped, unknown kinds become `otherVpn`.
HelperDiagnosis parseHelperDiagnosis(const Json &diagnosis);

} // namespace lumaris::app
