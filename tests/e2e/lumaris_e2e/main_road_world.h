#pragma once
// The world of the main road on this machine, built from network namespaces:
//
//   client ns   (the app side, `lumaris-helper run`, the stand-in API)
//      | veth 10.231.0.2 <-> 10.231.0.1
//   server ns   (one real OpenVPN server per ExitServer on an address of its
//      |         own, 10.231.0.11 and up; forwards and source-NATs: the
//      |         client's own traffic leaves as 10.240.0.2, each server's
//      |         tunnel traffic from the server's own address, as a fleet
//      |         server's does)
//      | veth 10.240.0.1 <-> 10.240.0.254
//   internet ns (HTTPS IP-echo services with the test CA, by IP literal and by
//                host name, and a DNS responder for those names)
//
// The DNS responder is only reachable through a tunnel (the servers push it),
// so a host-name check that answers proves name resolution through the
// tunnel. Every service of the internet namespace lives in this process and
// answers on its event loop. Everything is stopped by the destructor.

#include "netns_world.h"

#include <lumaris_vpn/ip_check.h>

#include <QHttpServer>
#include <QUdpSocket>

#include <memory>
#include <vector>

namespace lumaris::helper::e2e {

// One OpenVPN server of the world and what the fleet says of it.
struct ExitServer {
    QString proto;    // "udp" or "tcp"
    int port = 0;
    QString subnet;   // tunnel network
    QString host;     // the address it listens on
    QString exitIp;   // where its tunnel traffic leaves: its own address
    QString city;
    ServerOptions options;
    QString profile;  // the client profile the stand-in API hands out
    std::unique_ptr<OpenVPNServer> process;

    // "<proto>://<host>:<port>", as the attempt records name servers.
    QString endpointText() const;
};

// Answers A queries for the world's host names over UDP; everything else
// gets "no such name" (AAAA of a known name: no records).
class DnsResponder {
public:
    DnsResponder(const QString &address, QHash<QByteArray, QString> names);
    bool ok() const { return m_ok; }
    int queries() const { return m_queries; }

private:
    void answer();
    QUdpSocket m_socket;
    QHash<QByteArray, QString> m_names;
    int m_queries = 0;
    bool m_ok = false;
};

// While alive, this thread (and the threads it starts, such as the HTTP
// client's resolver) lives in the client namespace and sees that
// namespace's own resolver file as /etc/resolv.conf, as a program started
// with "ip netns exec" would.
class ClientSide {
public:
    explicit ClientSide(const NetnsWorld &world);
    ~ClientSide();
    ClientSide(const ClientSide &) = delete;
    ClientSide &operator=(const ClientSide &) = delete;
    bool ok() const { return m_ok; }
    QString error() const { return m_error; }

private:
    int m_homeNet = -1;
    int m_homeMnt = -1;
    bool m_ok = false;
    QString m_error;
};

class MainRoadWorld {
public:
    static constexpr const char *kCountry = "DE";
    static constexpr const char *kClientPublicIp = "10.240.0.2";
    static constexpr const char *kDnsIp = "10.240.0.53";

    MainRoadWorld();
    ~MainRoadWorld();
    MainRoadWorld(const MainRoadWorld &) = delete;
    MainRoadWorld &operator=(const MainRoadWorld &) = delete;

    // Empty when the world stands; else what failed.
    const QString &error() const { return m_error; }
    bool ok() const { return m_error.isEmpty(); }

    NetnsWorld &netns() { return *m_netns; }
    const NetnsWorld &netns() const { return *m_netns; }
    const QString &internetNs() const { return m_internetNs; }
    const TestPki &pki() const { return *m_pki; }

    // The servers of country kCountry, in the order the stand-in API hands
    // them out: a UDP one first, then a TCP one.
    std::vector<ExitServer> &servers() { return m_servers; }
    ExitServer &server(int i) { return m_servers.at(size_t(i)); }
    // One more OpenVPN server on an address of its own (10.231.0.13 and up)
    // with its own tunnel network, exit and city; false when it did not come
    // up. A world with several countries hands these out besides the first two.
    ExitServer *addServer(const QString &proto, int port, const QString &subnet, const QString &host, const QString &city);
    // Kills a server (dead or crashed); startServer brings it back.
    void killServer(int i);
    bool startServer(int i);

    // The echo endpoints of the internet namespace, with the test CA.
    const lumaris::vpn::IpCheckEndpoints &endpoints() const { return m_endpoints; }
    // Hits of the echo services so far.
    int echoHits() const { return m_echoHits; }
    int dnsQueries() const { return m_dns ? m_dns->queries() : 0; }

    // The fleet file the stand-in API is started with.
    QString fleetFile() const;
    // `standin-api` in the client namespace; its port on 127.0.0.1 there.
    // With another fleet file than the world's own, or on a fixed port.
    bool startApi(const QString &fleet = {}, int port = 0);
    int apiPort() const { return m_apiPort; }
    QString apiBaseUrl() const;

    // `lumaris-helper run` in the client namespace (once per world); none
    // when it did not start listening.
    HelperProcess *startHelper(const QStringList &extraArgs = {});
    HelperProcess *helper() { return m_helper.get(); }

private:
    bool build();
    bool startEchoServices();
    bool writeFleet();
    bool nft(const QString &ns, const QByteArray &rules);

    std::unique_ptr<NetnsWorld> m_netns;
    QString m_internetNs;
    std::unique_ptr<TestPki> m_pki;
    std::vector<ExitServer> m_servers;
    std::vector<std::unique_ptr<QHttpServer>> m_echo;
    std::unique_ptr<DnsResponder> m_dns;
    lumaris::vpn::IpCheckEndpoints m_endpoints;
    int m_echoHits = 0;
    QProcess *m_api = nullptr;
    int m_apiPort = 0;
    std::unique_ptr<HelperProcess> m_helper;
    QString m_error;
};

// Empty when the main-road world can be built here; else why not.
QString whyNoMainRoadWorld();

// Builds the world, starts its API and helper, and makes this process the
// client side. Answers what failed (the helper's log when the helper did not
// come up), empty when all is up.
QString startMainRoad(std::unique_ptr<MainRoadWorld> &world, std::unique_ptr<ClientSide> &client);

} // namespace lumaris::helper::e2e
