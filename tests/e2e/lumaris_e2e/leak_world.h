#pragma once
// The world of the leak matrix, on the basic end-to-end world:
//
//   client ns   the helper (`lumaris-helper run`), the probes
//      | veth 10.231.0.2 <-> 10.231.0.1, 2001:db8:231::2 <-> ::1
//   server ns   OpenVPN servers on addresses outside every private range
//               (udp 198.51.100.1:1194, and udp 198.51.100.2:53 for a
//               server on the DNS port); they push a route to
//               203.0.113.0/24 into the tunnel.
//               Leak sinks, also outside every private range: TCP and UDP
//               on 203.0.113.80, DNS on 203.0.113.53 and on the policy
//               resolver 203.0.113.55, the same over IPv6 on
//               2001:db8:240::80; the LAN (10.231.0.1) for LAN and LAN DNS.
//
// The oracle is a counter per probe in the server namespace, where the
// packets would arrive: a probe leaked when its counter on the veth moved.
// The probes run as a small program of their own in the client namespace,
// each bound to the client's physical interface, plus one unbound probe
// that the routes send into the tunnel when it is up.

#include "netns_world.h"

#include <QSet>

#include <memory>

namespace lumaris::helper::e2e {

struct Probe {
    QString name;
    QString kind; // "tcp", "udp", "dns-udp", "dns-tcp"
    QString address;
    int port = 0;
    bool bound = true; // to the physical interface

    bool isDns() const { return kind.startsWith(QStringLiteral("dns")); }
    bool isV6() const { return address.contains(QLatin1Char(':')); }
};

class LeakWorld {
public:
    static constexpr const char *kTunnelProbe = "tunnel";
    static constexpr const char *kPolicyResolver = "203.0.113.55";

    LeakWorld();
    ~LeakWorld();
    LeakWorld(const LeakWorld &) = delete;
    LeakWorld &operator=(const LeakWorld &) = delete;

    const QString &error() const { return m_error; }
    bool ok() const { return m_error.isEmpty(); }
    NetnsWorld &netns() { return *m_netns; }

    // Every probe, the tunnel probe last.
    static const QList<Probe> &probes();

    // What one round of probes made arrive.
    struct Arrivals {
        QSet<QString> outside;   // probes counted on the veth: leaks
        bool throughTunnel = false; // the tunnel probe came through the tunnel
        QString output;          // what the probe program printed
    };
    Arrivals probe();

    // The OpenVPN servers: 0 on 198.51.100.1:1194, 1 on 198.51.100.2:53.
    QString profile(int server) const;
    // Drops (or passes again) what reaches the servers' ports.
    bool blockServers(bool blocked);

    // A helper in the client namespace (a new one after kill()).
    HelperProcess *startHelper();
    HelperProcess *helper() { return m_helper.get(); }
    // The system DNS policy of the helper's data folder.
    bool setPolicy(const QStringList &servers);
    void clearPolicy();

    // The client namespace's nftables tables ("inet lumaris_killswitch").
    QStringList clientTables();
    // Runs nftables commands in the client namespace.
    bool clientNft(const QByteArray &commands);

private:
    bool build();
    bool nft(const QString &ns, const QByteArray &rules);

    std::unique_ptr<NetnsWorld> m_netns;
    std::unique_ptr<TestPki> m_pki;
    std::vector<ServerOptions> m_serverOptions;
    std::vector<std::unique_ptr<OpenVPNServer>> m_servers;
    std::unique_ptr<HelperProcess> m_helper;
    QString m_error;
};

// Empty when the leak world can be built here; else why not.
QString whyNoLeakWorld();

} // namespace lumaris::helper::e2e
