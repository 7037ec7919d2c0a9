#pragma once
// Two facts about the machine that can break or bypass the tunnel: whether
// a system DNS policy sends lookups to other resolvers (and whose it is),
// and which other VPN adapters are up.

#include <QList>
#include <QString>
#include <QStringList>

namespace lumaris::helper::diag {

// "tailscale" when one of the servers is a Tailscale resolver, else "other".
QString policyOwner(const QStringList &servers);

// The VPN kind of an adapter from its name and description ("tailscale",
// "zerotier", "wireguard", "openvpn", "other_vpn"), empty for none.
QString adapterKind(const QString &name, const QString &description);

// A network interface as `ip -j -d link show` describes it.
struct Link {
    QString name;
    // The interface's kind standing in for a Windows adapter's description:
    // a tun device is described as the tunnel driver's adapter would be.
    QString description;
    bool up = false;
    bool operator==(const Link &) const = default;
};

// Reads the output of `ip -j -d link show`; raises on output that is not
// JSON. Tunnel and WireGuard devices report the state UNKNOWN while they
// work, so an interface is up when its state is UP, or UNKNOWN with the
// flags UP and LOWER_UP.
QList<Link> parseLinks(const QByteArray &ipJson);

struct OtherAdapter {
    QString name;
    QString kind;
    bool operator==(const OtherAdapter &) const = default;
};

// The VPN adapters among the links that are up, in order, without the
// helper's own adapter (named exactly `own`).
QList<OtherAdapter> otherVPNAdapters(const QList<Link> &links, const QString &own);

} // namespace lumaris::helper::diag
