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
//   container ns  a container (or a VM) that the client routes for:
//      | veth 10.234.0.2 <-> 10.234.0.1, fd00:234::2 <-> ::1; the client
//      | forwards, and source-NATs only what goes into the tunnel
//   DNS: the server pushes 203.0.113.53 (answered through the tunnel by a
//   responder of this process) and the domain "lumaris.test"; the client's
//   own resolver is the LAN's, 10.231.0.1, which answers the same names
//   with another address.
//
// The oracle is a counter per probe in the server namespace, where the
// packets would arrive: a probe leaked when its counter on the veth moved.
// The probes run as a small program of their own in the client namespace,
// each bound to the client's physical interface, plus one unbound probe
// that the routes send into the tunnel when it is up; and from the
// container, routed by the client. The counters tell the two apart by
// their source address.
//
// A private system bus (a dbus-daemon of the world's own) is always there
// and the helper uses it; systemd-resolved is started on it only where a
// test wants it (resolved_daemon.h).

#include "netns_world.h"
#include "resolved_daemon.h"

#include <QSet>

#include <memory>

namespace lumaris::helper::e2e {

class DnsResponder;

struct Probe {
    QString name;
    QString kind; // "tcp", "udp", "dns-udp", "dns-tcp"
    QString address;
    int port = 0;
    // It leaves by the physical interface whatever the tunnel (bound to it,
    // or routed there); otherwise the routes send it into a tunnel that is up.
    bool bound = true;
    bool forwarded = false; // sent from the container

    bool isDns() const { return kind.startsWith(QStringLiteral("dns")); }
    bool isV6() const { return address.contains(QLatin1Char(':')); }
    bool isLan() const { return address == QStringLiteral("10.231.0.1"); }
};

class LeakWorld {
public:
    static constexpr const char *kTunnelProbe = "tunnel";
    static constexpr const char *kForwardedTunnelProbe = "fwd-tunnel";
    static constexpr const char *kPolicyResolver = "203.0.113.55";
    // The name both resolvers know, and what each answers.
    static constexpr const char *kEchoName = "echo.lumaris.test";
    static constexpr const char *kTunnelAnswer = "203.0.113.80";
    static constexpr const char *kUplinkAnswer = "192.0.2.99";
    static constexpr const char *kTunnelResolver = "203.0.113.53";
    static constexpr const char *kUplinkResolver = "10.231.0.1";
    // The first server's name, known to the uplink's resolver only.
    static constexpr const char *kServerName = "vpn.lumaris.test";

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
        bool forwardedThroughTunnel = false; // the container's tunnel probe too
        QString output;          // what the probe program printed
    };
    Arrivals probe();

    // The OpenVPN servers: 0 on 198.51.100.1:1194 (pushes DNS), 1 on
    // 198.51.100.2:53 (pushes none).
    QString profile(int server) const;
    // Drops (or passes again) what reaches the servers' ports.
    bool blockServers(bool blocked);
    // What the second server reads for the client at each connect
    // (client-config-dir): more pushes, an iroute. Empty text: nothing.
    bool setClientConfig(const QByteArray &text);
    // A flow the far end of the second server's tunnel opens towards the
    // container (through the client, which forwards): whether its datagrams
    // arrived there. Needs the client config's "iroute 10.234.0.2 ...".
    bool tunnelFlowReachesContainer();

    // A helper in the client namespace (a new one after kill()).
    HelperProcess *startHelper();
    HelperProcess *helper() { return m_helper.get(); }
    // The system DNS policy of the helper's data folder.
    bool setPolicy(const QStringList &servers);
    void clearPolicy();

    // The helper's nftables tables in the client namespace ("inet lumaris_killswitch").
    QStringList clientTables();
    // Runs nftables commands in the client namespace.
    bool clientNft(const QByteArray &commands);

    const QString &containerNs() const { return m_container; }
    PrivateSystemBus &bus() { return *m_bus; }
    // What the client's resolver file holds now, and what it held first.
    QByteArray resolvConf() const;
    QByteArray originalResolvConf() const;
    // The client's resolver file becomes a link to a file naming
    // systemd-resolved's stub (127.0.0.53), as on a desktop; or a plain
    // file with its first text again.
    bool useStubResolver(bool stub);
    // A lookup by the C library in the client namespace ("getent hosts"):
    // the address it answered, or empty.
    QString lookUp(const QString &name);
    // Queries each resolver has had so far.
    int tunnelResolverQueries() const;
    int uplinkResolverQueries() const;
    // The run folder's files of the helper.
    QStringList runFolder() const;

private:
    bool build();
    bool buildContainer();
    bool waitIpv6Settled();
    QString clientConfigDir() const;
    bool nft(const QString &ns, const QByteArray &rules);

    std::unique_ptr<NetnsWorld> m_netns;
    QString m_container;
    std::unique_ptr<PrivateSystemBus> m_bus;
    std::unique_ptr<DnsResponder> m_tunnelDns;
    std::unique_ptr<DnsResponder> m_uplinkDns;
    QByteArray m_originalResolvConf;
    std::unique_ptr<TestPki> m_pki;
    std::vector<ServerOptions> m_serverOptions;
    std::vector<std::unique_ptr<OpenVPNServer>> m_servers;
    std::unique_ptr<HelperProcess> m_helper;
    QString m_error;
};

// Empty when the leak world can be built here; else why not.
QString whyNoLeakWorld();

} // namespace lumaris::helper::e2e
