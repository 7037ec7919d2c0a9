#include "leak_world.h"

#include <lumaris_base/json.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

namespace lumaris::helper::e2e {

namespace {

const QString kIp = QStringLiteral("/usr/sbin/ip");
const QString kNft = QStringLiteral("/usr/sbin/nft");
constexpr char kOracle[] = "leak_oracle";
constexpr char kOutsideSuffix[] = " outside";

struct ServerPlan {
    const char *address;
    int port;
    const char *subnet;
};
const ServerPlan kServers[] = {{"198.51.100.1", 1194, "10.232.0.0"}, {"198.51.100.2", 53, "10.233.0.0"}};

QString probeProgram() { return builtProgram(QStringLiteral("tests/e2e/leak_probe")); }

QByteArray matchOf(const Probe &p)
{
    const QByteArray family = p.isV6() ? "ip6" : "ip";
    const QByteArray proto = p.kind.endsWith(QStringLiteral("udp")) ? "udp" : "tcp";
    return family + " daddr " + p.address.toUtf8() + " " + proto + " dport " + QByteArray::number(p.port);
}

// Packets counted so far, by rule comment.
QMap<QString, qint64> counters(NetnsWorld &w)
{
    QMap<QString, qint64> out;
    const Ran r = w.execIn(w.serverNs(), kNft, {QStringLiteral("-j"), QStringLiteral("list"), QStringLiteral("table"),
                                                QStringLiteral("inet"), QString::fromLatin1(kOracle)});
    if (r.code != 0)
        return out;
    const Json listing = parseJson(r.output);
    for (const auto &item : listing["nftables"]) {
        if (!item.contains("rule") || !item["rule"].contains("comment"))
            continue;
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
    };
    return all;
}

QString whyNoLeakWorld()
{
    if (const QString why = whyNoWorld(); !why.isEmpty())
        return why;
    if (!QFileInfo(kNft).isExecutable())
        return kNft + QStringLiteral(" is missing");
    if (!QFileInfo(probeProgram()).isExecutable())
        return QStringLiteral("build leak_probe first: ") + probeProgram();
    return {};
}

LeakWorld::LeakWorld()
{
    if (!build() && m_error.isEmpty())
        m_error = QStringLiteral("the world could not be built");
}

LeakWorld::~LeakWorld()
{
    m_helper.reset();
    m_servers.clear();
    m_netns.reset();
}

bool LeakWorld::nft(const QString &ns, const QByteArray &rules)
{
    const QString file = QDir(m_netns->dir()).filePath(QStringLiteral("rules-%1.nft").arg(ns));
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(rules) != rules.size())
        return false;
    f.close();
    const Ran r = m_netns->execIn(ns, kNft, {QStringLiteral("-f"), file});
    if (r.code != 0)
        m_error = QStringLiteral("nft in %1: %2").arg(ns, QString::fromUtf8(r.output));
    return r.code == 0;
}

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
        const Ran r = w.execIn(ns, kIp, args);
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
        rules += "    iifname \"" + vs.toUtf8() + "\" " + matchOf(p) + " counter comment \"" + p.name.toUtf8()
            + (p.bound ? "" : kOutsideSuffix) + "\"\n";
        if (!p.bound)
            rules += "    iifname \"tun*\" " + matchOf(p) + " counter comment \"" + p.name.toUtf8() + "\"\n";
    }
    rules += "  }\n}\n";
    if (!nft(s, rules))
        return false;

    m_pki = std::make_unique<TestPki>(w.dir());
    if (!m_pki->ok) {
        m_error = QStringLiteral("test certificates");
        return false;
    }
    for (const ServerPlan &plan : kServers) {
        ServerOptions o;
        o.proto = QStringLiteral("udp");
        o.port = plan.port;
        o.local = QString::fromLatin1(plan.address);
        o.subnet = QString::fromLatin1(plan.subnet);
        // A lost server shows within seconds.
        o.extra = {QStringLiteral("push \"route 203.0.113.0 255.255.255.0\""), QStringLiteral("keepalive 1 3")};
        m_serverOptions.push_back(o);
        m_servers.push_back(std::make_unique<OpenVPNServer>(w, *m_pki, o));
        if (!m_servers.back()->waitReady()) {
            m_error = QStringLiteral("openvpn server %1: %2").arg(o.local, m_servers.back()->log().right(2000));
            return false;
        }
    }
    return true;
}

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
    return m_netns->execIn(m_netns->serverNs(), kNft, args).code == 0;
}

LeakWorld::Arrivals LeakWorld::probe()
{
    NetnsWorld &w = *m_netns;
    const auto before = counters(w);
    QStringList bound{w.tag() + QStringLiteral("vc")}, unbound{QStringLiteral("-")};
    for (const Probe &p : probes())
        (p.bound ? bound : unbound) << p.kind << p.address << QString::number(p.port);
    Arrivals a;
    a.output = QString::fromUtf8(w.execIn(w.clientNs(), probeProgram(), bound).output
                                 + w.execIn(w.clientNs(), probeProgram(), unbound).output);
    const auto after = counters(w);
    for (const Probe &p : probes()) {
        const QString outside = p.bound ? p.name : p.name + QLatin1String(kOutsideSuffix);
        if (after.value(outside) > before.value(outside))
            a.outside.insert(p.name);
        if (!p.bound)
            a.throughTunnel = after.value(p.name) > before.value(p.name);
    }
    return a;
}

HelperProcess *LeakWorld::startHelper()
{
    m_helper = std::make_unique<HelperProcess>(*m_netns);
    return m_helper->waitListening() ? m_helper.get() : nullptr;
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
    QDir(QDir(m_helper->dataDir()).filePath(QStringLiteral("dns-policy"))).removeRecursively();
}

QStringList LeakWorld::clientTables()
{
    QStringList out;
    const Ran r = m_netns->execIn(m_netns->clientNs(), kNft, {QStringLiteral("list"), QStringLiteral("tables")});
    for (const QByteArray &line : r.output.split('\n'))
        if (line.startsWith("table "))
            out << QString::fromUtf8(line.mid(6).trimmed());
    return out;
}

bool LeakWorld::clientNft(const QByteArray &commands) { return nft(m_netns->clientNs(), commands); }

} // namespace lumaris::helper::e2e
