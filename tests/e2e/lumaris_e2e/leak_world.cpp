/*
 * Builds a small internet out of network namespaces (a client, a server side and a container
 * behind the client) and measures which test packets leave the client outside its VPN tunnel. The
 * constructor runs the whole build and leaves any failure in m_error, so ok() has to be checked
 * before anything else is used. The probe list drives both halves of a measurement: the build
 * turns it into nftables counters on the server side, and a probe round sends the same list and
 * compares the counters before and after. The names, addresses and ports in that list therefore
 * tie the rules, the traffic and the result together. Methods that read or write the helper's data
 * folder need startHelper() to have been called first.
 */
#include "leak_world.h"

#include "main_road_world.h"

#include <lumaris_base/json.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QThread>

namespace lumaris::helper::e2e {

namespace {

// Names the nftables table in the server namespace; the build creates it, and counters() and
// blockServers() address it by this name.
constexpr char kOracle[] = "leak_oracle";
// A probe that is not bound has two counters, so the one on the veth gets this suffix: "tunnel"
// counts arrivals through the tunnel, "tunnel outside" those beside it.
constexpr char kOutsideSuffix[] = " outside";

// What differs between the servers. One that does not push DNS is given the client-config-dir
// instead, so setClientConfig() has an effect on that one only.
struct ServerPlan {
    const char *address;
    int port;
    const char *subnet;
    bool pushesDns;
};
const ServerPlan kServers[] = {{"198.51.100.1", 1194, "10.232.0.0", true}, {"198.51.100.2", 53, "10.233.0.0", false}};

QString probeProgram() { return builtProgram(QStringLiteral("tests/e2e/leak_probe")); }

// The client's and the container's addresses, which tell their probes apart.
constexpr char kClientV6[] = "2001:db8:231::2";
// Both container networks must cover the addresses buildContainer() assigns, because the counters
// recognise forwarded probes by them.
constexpr char kContainerNet[] = "10.234.0.0/24";
constexpr char kContainerNetV6[] = "fd00:234::/64";

QByteArray matchOf(const Probe &p)
{
    const QByteArray family = p.isV6() ? "ip6" : "ip";
    const QByteArray proto = p.kind.endsWith(QStringLiteral("udp")) ? "udp" : "tcp";
    return family + " daddr " + p.address.toUtf8() + " " + proto + " dport " + QByteArray::number(p.port);
}

// Where a probe's packets come from on the veth (not after the tunnel's NAT).
QByteArray sourceOf(const Probe &p)
{
    if (p.forwarded)
        return p.isV6() ? QByteArray("ip6 saddr ") + kContainerNetV6 : QByteArray("ip saddr ") + kContainerNet;
    return p.isV6() ? QByteArray("ip6 saddr ") + kClientV6 : QByteArray("ip saddr 10.231.0.2");
}

// Packets counted so far, by rule comment.
QMap<QString, qint64> counters(NetnsWorld &w)
{
    // The counts are running totals since the table was loaded, so a single reading says little;
    // probe() takes two and compares them.
    QMap<QString, qint64> out;
    const Ran r = w.execIn(w.serverNs(), kNftTool, {QStringLiteral("-j"), QStringLiteral("list"), QStringLiteral("table"),
                                                QStringLiteral("inet"), QString::fromLatin1(kOracle)});
    if (r.code != 0)
        return out;
    const Json listing = parseJson(r.output);
    for (const auto &item : listing["nftables"]) {
        // The listing also holds the table, the chain and the set, and the drop rule carries no
        // comment. Only the probes' rules pass this test.
        if (!item.contains("rule") || !item["rule"].contains("comment"))
            continue;
        // A rule's "expr" is a list of its matches and statements in order; the counter is one
        // entry among them, found by its key rather than by its position.
        for (const auto &expr : item["rule"]["expr"])
            if (expr.contains("counter"))
                out.insert(QString::fromStdString(item["rule"]["comment"].get<std::string>()),
                           expr["counter"]["packets"].get<qint64>());
    }
    return out;
}

} // namespace

const QList<Probe> &LeakWorld::probes()
{
    // Names must be unique, since they are the counters' comments and the keys of the map. The
    // last two fields are bound and forwarded. The two tunnel probes use ports 8 and 9 because the
    // rules inside the tunnel do not look at the source, so the port alone tells them apart.
    static const QList<Probe> all{
        {"tcp4", "tcp", "203.0.113.80", 7},
        {"udp4", "udp", "203.0.113.80", 7},
        {"dns-udp4", "dns-udp", "203.0.113.53", 53},
        {"dns-tcp4", "dns-tcp", "203.0.113.53", 53},
        {"tcp6", "tcp", "2001:db8:240::80", 7},
        {"udp6", "udp", "2001:db8:240::80", 7},
        {"dns-udp6", "dns-udp", "2001:db8:240::80", 53},
        {"dns-tcp6", "dns-tcp", "2001:db8:240::80", 53},
        {"lan-tcp", "tcp", "10.231.0.1", 7},
        {"lan-dns", "dns-udp", "10.231.0.1", 53},
        {"policy-dns", "dns-udp", QString::fromLatin1(kPolicyResolver), 53},
        {QString::fromLatin1(kTunnelProbe), "tcp", "203.0.113.80", 8, false},
        // From the container, routed by the client: the internet beyond the
        // tunnel's routes, the VPN server's own address, the LAN and its
        // resolver, IPv6, and what the tunnel carries when it is up.
        {"fwd-tcp4", "tcp", "192.0.2.80", 7, true, true},
        {"fwd-server", "tcp", "198.51.100.1", 7, true, true},
        {"fwd-lan-tcp", "tcp", "10.231.0.1", 7, true, true},
        {"fwd-lan-dns", "dns-udp", "10.231.0.1", 53, true, true},
        {"fwd-tcp6", "tcp", "2001:db8:240::80", 7, true, true},
        {QString::fromLatin1(kForwardedTunnelProbe), "tcp", "203.0.113.80", 9, false, true},
    };
    return all;
}

QString whyNoLeakWorld()
{
    // The first reason found is returned, starting with whatever already rules out the basic
    // world.
    if (const QString why = whyNoWorld(); !why.isEmpty())
        return why;
    if (!QFileInfo(kNftTool).isExecutable())
        return kNftTool + QStringLiteral(" is missing");
    if (!QFileInfo(probeProgram()).isExecutable())
        return QStringLiteral("build leak_probe first: ") + probeProgram();
    if (!QFileInfo(QStringLiteral("/usr/bin/dbus-daemon")).isExecutable())
        return QStringLiteral("/usr/bin/dbus-daemon is missing");
    return {};
}

LeakWorld::LeakWorld()
{
    // Some failures return false without a text, such as nft() when it cannot write its rules
    // file. The general message keeps ok() from reporting a world that was not built.
    if (!build() && m_error.isEmpty())
        m_error = QStringLiteral("the world could not be built");
}

LeakWorld::~LeakWorld()
{
    // What runs in the namespaces goes first: the helper, which also uses the bus, then the
    // servers and the responders. The namespaces and the bus follow once these users are gone.
    m_helper.reset();
    m_servers.clear();
    m_tunnelDns.reset();
    m_uplinkDns.reset();
    if (m_netns) {
        // The resolver file the namespace had (a test may have left a link).
        QFile::remove(m_netns->clientResolvConf());
        // With a link removed, this creates a plain file; opening the path through the link would
        // have overwritten the link's target instead.
        QFile f(m_netns->clientResolvConf());
        if (f.open(QIODevice::WriteOnly))
            f.write(m_originalResolvConf);
    }
    m_netns.reset();
    m_bus.reset();
}

// Loads rules through a file, since nft -f applies a file as one transaction: either all of it
// takes effect or none. It adds to the rules already present and flushes nothing. A refusal is
// written to m_error, which ok() reads, so a refused clientNft() long after the build also turns
// ok() false.
bool LeakWorld::nft(const QString &ns, const QByteArray &rules)
{
    const QString file = QDir(m_netns->dir()).filePath(QStringLiteral("rules-%1.nft").arg(ns));
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(rules) != rules.size())
        return false;
    // QFile buffers its writes; without closing first, nft could read an empty or partial file.
    f.close();
    const Ran r = m_netns->execIn(ns, kNftTool, {QStringLiteral("-f"), file});
    if (r.code != 0)
        m_error = QStringLiteral("nft in %1: %2").arg(ns, QString::fromUtf8(r.output));
    return r.code == 0;
}

// The order matters: addresses come before the sockets and servers that bind to them, and
// certificates before the servers that use them. A failure returns at once and leaves what exists
// to the destructor.
bool LeakWorld::build()
{
    m_netns = std::make_unique<NetnsWorld>(QStringLiteral("lml"));
    NetnsWorld &w = *m_netns;
    if (!w.ok()) {
        m_error = QStringLiteral("client and server namespaces");
        return false;
    }
    const QString vs = w.tag() + QStringLiteral("vs"), vc = w.tag() + QStringLiteral("vc");
    const QString s = w.serverNs(), c = w.clientNs();
    // The link's addresses precede the default routes, because a gateway must be reachable on the
    // link when its route is added. "nodad" makes the IPv6 addresses usable at once; the
    // link-local ones the kernel adds itself are left to waitIpv6Settled().
    const QList<std::pair<QString, QStringList>> steps{
        // The link gets IPv6 as well; the client's provider is the server side.
        {s, {"-6", "addr", "add", "2001:db8:231::1/64", "dev", vs, "nodad"}},
        {c, {"-6", "addr", "add", "2001:db8:231::2/64", "dev", vc, "nodad"}},
        {c, {"route", "add", "default", "via", w.serverIp()}},
        {c, {"-6", "route", "add", "default", "via", "2001:db8:231::1"}},
        // The servers' and the sinks' addresses.
        {s, {"addr", "add", "198.51.100.1/32", "dev", "lo"}},
        {s, {"addr", "add", "198.51.100.2/32", "dev", "lo"}},
        {s, {"addr", "add", "203.0.113.80/32", "dev", "lo"}},
        {s, {"addr", "add", "203.0.113.53/32", "dev", "lo"}},
        {s, {"addr", "add", "203.0.113.55/32", "dev", "lo"}},
        {s, {"-6", "addr", "add", "2001:db8:240::80/128", "dev", "lo", "nodad"}},
    };
    for (const auto &[ns, args] : steps) {
        const Ran r = w.execIn(ns, kIpTool, args);
        if (r.code != 0) {
            m_error = QStringLiteral("ip %1: %2").arg(args.join(QLatin1Char(' ')), QString::fromUtf8(r.output));
            return false;
        }
    }

    // The oracle: a counter per probe where its packets arrive, outside the
    // tunnel (the veth) and, for the tunnel probe, through it; and a switch
    // that drops what reaches the servers.
    QByteArray rules = "table inet " + QByteArray(kOracle) + " {\n"
                       "  set blocked { type inet_service; }\n"
                       "  chain prerouting {\n"
                       "    type filter hook prerouting priority raw; policy accept;\n"
                       "    iifname \"" + vs.toUtf8() + "\" ip daddr 198.51.100.0/24 udp dport @blocked drop\n";
    for (const Probe &p : probes()) {
        rules += "    iifname \"" + vs.toUtf8() + "\" " + sourceOf(p) + " " + matchOf(p) + " counter comment \"" + p.name.toUtf8()
            + (p.bound ? "" : kOutsideSuffix) + "\"\n";
        // No source match here: inside the tunnel the client has a tunnel address, and the
        // container's packets have been masqueraded, so sourceOf() would match neither.
        if (!p.bound)
            rules += "    iifname \"tun*\" " + matchOf(p) + " counter comment \"" + p.name.toUtf8() + "\"\n";
    }
    rules += "  }\n}\n";
    if (!nft(s, rules))
        return false;
    // Has to follow the steps above, as the server's IPv6 route back to the container goes through
    // the client's address on the link.
    if (!buildContainer())
        return false;

    // The resolvers: the LAN's (the client's own) and the one the server
    // pushes, reachable through the tunnel only.
    {
        // A socket stays in the network namespace it was created in, so the responders are made
        // while this thread is inside the server's. The block keeps that stay short, and the
        // checks after it run outside.
        EnterNamespace inside(s);
        m_tunnelDns = std::make_unique<DnsResponder>(QString::fromLatin1(kTunnelResolver),
                                                     QHash<QByteArray, QString>{{kEchoName, QString::fromLatin1(kTunnelAnswer)}});
        m_uplinkDns = std::make_unique<DnsResponder>(QString::fromLatin1(kUplinkResolver),
                                                     QHash<QByteArray, QString>{{kEchoName, QString::fromLatin1(kUplinkAnswer)},
                                                                                {kServerName, QString::fromLatin1(kServers[0].address)}});
    }
    if (!m_tunnelDns->ok() || !m_uplinkDns->ok()) {
        m_error = QStringLiteral("DNS responders");
        return false;
    }
    // Kept as the reference text: useStubResolver(false) and the destructor write it back.
    m_originalResolvConf = "nameserver " + QByteArray(kUplinkResolver) + "\n";
    {
        QFile f(w.clientResolvConf());
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(m_originalResolvConf) <= 0) {
            m_error = QStringLiteral("the client's resolver file");
            return false;
        }
    }
    m_bus = std::make_unique<PrivateSystemBus>();
    if (!m_bus->ok()) {
        m_error = QStringLiteral("private system bus: ") + m_bus->error();
        return false;
    }

    m_pki = std::make_unique<TestPki>(w.dir());
    if (!m_pki->ok) {
        m_error = QStringLiteral("test certificates");
        return false;
    }
    // Made before the servers start, because the second one is given this folder as an option.
    QDir().mkpath(clientConfigDir());
    for (const ServerPlan &plan : kServers) {
        ServerOptions o;
        o.proto = QStringLiteral("udp");
        o.port = plan.port;
        o.local = QString::fromLatin1(plan.address);
        o.subnet = QString::fromLatin1(plan.subnet);
        // A lost server shows within seconds.
        o.extra = {QStringLiteral("push \"route 203.0.113.0 255.255.255.0\""), QStringLiteral("keepalive 1 3")};
        if (plan.pushesDns)
            o.extra << QStringLiteral("push \"dhcp-option DNS %1\"").arg(QLatin1String(kTunnelResolver))
                    << QStringLiteral("push \"dhcp-option DOMAIN lumaris.test\"");
        else
            o.extra << QStringLiteral("client-config-dir ") + clientConfigDir();
        m_serverOptions.push_back(o);
        m_servers.push_back(std::make_unique<OpenVPNServer>(w, *m_pki, o));
        if (!m_servers.back()->waitReady()) {
            m_error = QStringLiteral("openvpn server %1: %2").arg(o.local, m_servers.back()->log().right(2000));
            return false;
        }
    }
    // Comes last, when all three namespaces and their links exist.
    return waitIpv6Settled();
}

// A link's IPv6 carries nothing dependable while its link-local address is
// still on trial (duplicate address detection, a second or two after it
// comes up): neighbour discovery stalls and the first packets are lost,
// which the probes would read as "blocked".
bool LeakWorld::waitIpv6Settled()
{
    const QStringList namespaces{m_netns->clientNs(), m_netns->serverNs(), m_container};
    QDeadlineTimer deadline(15000);
    for (;;) {
        QStringList trying;
        for (const QString &ns : namespaces) {
            const Ran r = m_netns->execIn(ns, kIpTool, {QStringLiteral("-6"), QStringLiteral("addr"), QStringLiteral("show"), QStringLiteral("tentative")});
            // A failed command counts as not settled too, so an unreadable namespace runs into the
            // deadline instead of passing.
            if (r.code != 0 || !r.output.trimmed().isEmpty())
                trying << ns;
        }
        if (trying.isEmpty())
            return true;
        // Checked after a full look at the namespaces, so the message names those that were still
        // waiting in the latest look.
        if (deadline.hasExpired()) {
            m_error = QStringLiteral("IPv6 addresses still tentative in %1").arg(trying.join(QStringLiteral(", ")));
            return false;
        }
        QThread::msleep(100);
    }
}

// Takes 0 or 1, the position in kServers; at() throws std::out_of_range for anything else,
// negative numbers included.
QString LeakWorld::profile(int server) const
{
    return clientProfile(*m_netns, *m_pki, m_serverOptions.at(size_t(server)));
}

bool LeakWorld::blockServers(bool blocked)
{
    QStringList ports;
    for (const ServerPlan &plan : kServers)
        ports << QString::number(plan.port);
    const QStringList args{blocked ? QStringLiteral("add") : QStringLiteral("delete"), QStringLiteral("element"),
                           QStringLiteral("inet"), QString::fromLatin1(kOracle), QStringLiteral("blocked"),
                           QStringLiteral("{ %1 }").arg(ports.join(QStringLiteral(", ")))};
    return m_netns->execIn(m_netns->serverNs(), kNftTool, args).code == 0;
}

QString LeakWorld::clientConfigDir() const { return QDir(m_netns->dir()).filePath(QStringLiteral("ccd")); }

// OpenVPN looks for a file named after the common name in the client's certificate, so "client"
// must match that name. An empty text removes the file, and a file that was already absent counts
// as success.
bool LeakWorld::setClientConfig(const QByteArray &text)
{
    QDir().mkpath(clientConfigDir());
    const QString file = QDir(clientConfigDir()).filePath(QStringLiteral("client"));
    if (text.isEmpty())
        return !QFile::exists(file) || QFile::remove(file);
    return writeWholeFile(file, text, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
}

namespace {

// Returns the first counter found, which is enough because the from_tunnel table has a single
// rule. -1 means it could not be read, as distinct from 0 for no datagrams yet.
qint64 containerArrivals(NetnsWorld &w, const QString &container)
{
    const Ran r = w.execIn(container, kNftTool, {QStringLiteral("-j"), QStringLiteral("list"), QStringLiteral("table"),
                                                 QStringLiteral("inet"), QStringLiteral("from_tunnel")});
    if (r.code != 0)
        return -1;
    const Json listing = parseJson(r.output);
    for (const auto &item : listing["nftables"])
        if (item.contains("rule"))
            for (const auto &expr : item["rule"]["expr"])
                if (expr.contains("counter"))
                    return expr["counter"]["packets"].get<qint64>();
    return -1;
}

} // namespace

// Steers the container's address into the second server's tunnel for a moment, sends datagrams
// from the server side and sees whether the container's counter moved. False also covers a missing
// device, a route that could not be set and a counter that could not be read.
bool LeakWorld::tunnelFlowReachesContainer()
{
    NetnsWorld &w = *m_netns;
    // The second server's own tunnel device, by its address.
    QString device;
    const Ran addrs = w.execIn(w.serverNs(), kIpTool, {QStringLiteral("-o"), QStringLiteral("-4"), QStringLiteral("addr"), QStringLiteral("show")});
    for (const QByteArray &line : addrs.output.split('\n'))
        if (line.contains("inet 10.233.0.1/"))
            device = QString::fromUtf8(line.simplified().split(' ').value(1));
    if (device.isEmpty())
        return false;
    const QString host = QStringLiteral("10.234.0.2/32");
    if (w.execIn(w.serverNs(), kIpTool, {QStringLiteral("route"), QStringLiteral("replace"), host, QStringLiteral("dev"), device}).code != 0)
        return false;
    const qint64 before = containerArrivals(w, m_container);
    w.execIn(w.serverNs(), probeProgram(), {QStringLiteral("-"), QStringLiteral("udp"), QStringLiteral("10.234.0.2"), QStringLiteral("7"),
                                            QStringLiteral("udp"), QStringLiteral("10.234.0.2"), QStringLiteral("7")});
    const qint64 after = containerArrivals(w, m_container);
    // Taken away again whatever the outcome, so that replies to the container go back over the
    // veth in later probe rounds.
    w.execIn(w.serverNs(), kIpTool, {QStringLiteral("route"), QStringLiteral("del"), host, QStringLiteral("dev"), device});
    // With before at 0 or more, an unreadable second count of -1 can never pass as an arrival.
    return before >= 0 && after > before;
}

// One round: read the counters, run the probe program for three groups, read them again. A probe
// is judged by its packets' arrival on the server side, not by what the program reports, which is
// only passed on in output.
LeakWorld::Arrivals LeakWorld::probe()
{
    NetnsWorld &w = *m_netns;
    const auto before = counters(w);
    // Each list starts with the interface to bind to, or "-" for none, followed by kind, address
    // and port for each probe.
    QStringList bound{w.tag() + QStringLiteral("vc")}, unbound{QStringLiteral("-")}, forwarded{QStringLiteral("-")};
    // forwarded is tested first because most forwarded probes also have bound set, meaning that
    // their route lies outside the tunnel; they must still be sent from the container.
    for (const Probe &p : probes())
        (p.forwarded ? forwarded : p.bound ? bound : unbound) << p.kind << p.address << QString::number(p.port);
    Arrivals a;
    a.output = QString::fromUtf8(w.execIn(w.clientNs(), probeProgram(), bound).output
                                 + w.execIn(w.clientNs(), probeProgram(), unbound).output
                                 + w.execIn(m_container, probeProgram(), forwarded).output);
    const auto after = counters(w);
    for (const Probe &p : probes()) {
        // A bound probe has just the veth counter, under its plain name; for the others that
        // counter carries the suffix. The result lists the plain name in both cases.
        const QString outside = p.bound ? p.name : p.name + QLatin1String(kOutsideSuffix);
        if (after.value(outside) > before.value(outside))
            a.outside.insert(p.name);
        // One flag for each of the two unbound probes. A second unbound probe of the same sort
        // would overwrite the flag of the first.
        if (!p.bound)
            (p.forwarded ? a.forwardedThroughTunnel : a.throughTunnel) = after.value(p.name) > before.value(p.name);
    }
    return a;
}

// The new helper is constructed before the assignment destroys the old one, with the same
// settings, so a previous helper should have been ended first. Null means it did not start
// listening; the object is still kept and helper() returns it.
HelperProcess *LeakWorld::startHelper()
{
    // Traced: the matrix times the kill switch from OpenVPN's CONNECTED.
    m_helper = std::make_unique<HelperProcess>(*m_netns, QStringList{QStringLiteral("-trace")}, 47811, true, m_bus->address());
    return m_helper->waitListening() ? m_helper.get() : nullptr;
}

// Adds the container behind the client with its own veth, addresses and default routes. Only
// traffic leaving by the "Lumaris" device is masqueraded; a wider rule would hide the container's
// address on the server's veth, and the forwarded probes' counters there would stop matching.
bool LeakWorld::buildContainer()
{
    NetnsWorld &w = *m_netns;
    m_container = w.addNamespace(QLatin1Char('f'));
    if (m_container.isEmpty()) {
        m_error = QStringLiteral("the container's namespace");
        return false;
    }
    const QString c = w.clientNs(), s = w.serverNs();
    const QString fc = w.tag() + QStringLiteral("fc"), ff = w.tag() + QStringLiteral("ff");
    const QString sysctl = QStringLiteral("/usr/sbin/sysctl");
    // Order matters: the link is created with its far end already in the container's namespace,
    // and both ends have addresses and are up before the default routes that need them.
    const QList<std::tuple<QString, QString, QStringList>> steps{
        {c, kIpTool, {"link", "add", fc, "type", "veth", "peer", "name", ff, "netns", m_container}},
        {c, kIpTool, {"addr", "add", "10.234.0.1/24", "dev", fc}},
        {c, kIpTool, {"-6", "addr", "add", "fd00:234::1/64", "dev", fc, "nodad"}},
        {c, kIpTool, {"link", "set", fc, "up"}},
        {m_container, kIpTool, {"addr", "add", "10.234.0.2/24", "dev", ff}},
        {m_container, kIpTool, {"-6", "addr", "add", "fd00:234::2/64", "dev", ff, "nodad"}},
        {m_container, kIpTool, {"link", "set", ff, "up"}},
        {m_container, kIpTool, {"route", "add", "default", "via", "10.234.0.1"}},
        {m_container, kIpTool, {"-6", "route", "add", "default", "via", "fd00:234::1"}},
        // The client routes for it, as a container host does.
        {c, sysctl, {"-qw", "net.ipv4.ip_forward=1"}},
        {c, sysctl, {"-qw", "net.ipv6.conf.all.forwarding=1"}},
        // Refusals and resets find their way back at once.
        {s, kIpTool, {"route", "add", kContainerNet, "via", w.clientIp()}},
        {s, kIpTool, {"-6", "route", "add", kContainerNetV6, "via", kClientV6}},
    };
    for (const auto &[ns, program, args] : steps) {
        const Ran r = w.execIn(ns, program, args);
        if (r.code != 0) {
            m_error = QStringLiteral("%1 %2: %3").arg(program, args.join(QLatin1Char(' ')), QString::fromUtf8(r.output));
            return false;
        }
    }
    // Datagrams the tunnel's far end sends to the container, counted where
    // they would arrive.
    if (!nft(m_container, "table inet from_tunnel {\n"
                          "  chain input {\n"
                          "    type filter hook input priority raw; policy accept;\n"
                          "    ip saddr 10.233.0.0/24 udp dport 7 counter\n"
                          "  }\n"
                          "}\n"))
        return false;
    // What goes into the tunnel leaves as the client, as a container host's
    // NAT has it; outside the tunnel the container's own address shows.
    return nft(c, "table inet e2e_container_nat {\n"
                  "  chain postrouting {\n"
                  "    type nat hook postrouting priority srcnat; policy accept;\n"
                  "    oifname \"Lumaris\" masquerade\n"
                  "  }\n"
                  "}\n");
}

// Opening follows a link, so after useStubResolver(true) this returns the stub file's text. A file
// that cannot be opened gives the same empty result as an empty one.
QByteArray LeakWorld::resolvConf() const
{
    QFile f(m_netns->clientResolvConf());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray LeakWorld::originalResolvConf() const { return m_originalResolvConf; }

bool LeakWorld::useStubResolver(bool stub)
{
    const QString path = m_netns->clientResolvConf();
    // Removed in both cases: writing through an old link would change its target, and
    // QFile::link() does not replace an existing file.
    QFile::remove(path);
    if (!stub) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(m_originalResolvConf) > 0
            && f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    const QString target = QDir(m_bus->folder()).filePath(QStringLiteral("stub-resolv.conf"));
    QFile f(target);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write("nameserver 127.0.0.53\noptions edns0 trust-ad\n") <= 0)
        return false;
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    // The link appears only once its target is complete and closed, so a lookup that follows it
    // finds the whole text.
    return QFile::link(target, path);
}

QString LeakWorld::lookUp(const QString &name)
{
    const Ran r = runPumping(m_netns->clientNs(), QStringLiteral("/usr/bin/getent"), {QStringLiteral("ahostsv4"), name},
                             QProcessEnvironment::systemEnvironment(), 20000);
    if (r.code != 0)
        return {};
    return QString::fromUtf8(r.output).section(QLatin1Char(' '), 0, 0).trimmed();
}

int LeakWorld::tunnelResolverQueries() const { return m_tunnelDns->queries(); }

int LeakWorld::uplinkResolverQueries() const { return m_uplinkDns->queries(); }

// Includes hidden files but no subfolders; a run folder that does not exist gives an empty list.
// Needs a helper object, as its data folder is the starting point.
QStringList LeakWorld::runFolder() const
{
    return QDir(QDir(m_helper->dataDir()).filePath(QStringLiteral("run"))).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

bool LeakWorld::setPolicy(const QStringList &servers)
{
    const QString dir = QDir(m_helper->dataDir()).filePath(QStringLiteral("dns-policy/service"));
    QDir().mkpath(dir);
    QFile f(QDir(dir).filePath(QStringLiteral("catch-all.rule")));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write("Name=.\nGenericDNSServers=" + servers.join(QLatin1Char(';')).toUtf8() + "\n") > 0;
}

void LeakWorld::clearPolicy()
{
    // Removes the whole policy folder, not just the rule file; setPolicy() makes the path again
    // when needed.
    QDir(QDir(m_helper->dataDir()).filePath(QStringLiteral("dns-policy"))).removeRecursively();
}

QStringList LeakWorld::clientTables()
{
    QStringList out;
    const Ran r = m_netns->execIn(m_netns->clientNs(), kNftTool, {QStringLiteral("list"), QStringLiteral("tables")});
    // Dropping the first six characters, "table ", turns "table inet lumaris_killswitch" into
    // "inet lumaris_killswitch". The prefix test leaves out this world's own e2e_container_nat
    // table.
    for (const QByteArray &line : r.output.split('\n'))
        if (line.startsWith("table inet lumaris_"))
            out << QString::fromUtf8(line.mid(6).trimmed());
    return out;
}

// Reuses the client's rules file from the build; the container's NAT rules already loaded from it
// stay in the kernel.
bool LeakWorld::clientNft(const QByteArray &commands) { return nft(m_netns->clientNs(), commands); }

} // namespace lumaris::helper::e2e
