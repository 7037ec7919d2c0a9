/*
 * Builds a small internet out of three network namespaces and runs real OpenVPN servers, HTTPS
 * echo services and a DNS responder in it. The constructor does the network, address translation,
 * certificates, servers, echo services and fleet file in that order, since each stage uses what
 * earlier ones left in the members; the first failure stops it and leaves its text in m_error,
 * which is all that ok() looks at. The API and the helper are started separately afterwards.
 * ClientSide then moves the calling thread into the client namespace, so that its requests travel
 * the same road as a user's.
 */
#include "main_road_world.h"

#include <lumaris_base/json.h>

#include <low_delay_server.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace lumaris::helper::e2e {

namespace {

// The server namespace's side of the client link, and the internet link.
const QString kServerLinkIp = QStringLiteral("10.231.0.1");
const QString kUplinkIp = QStringLiteral("10.240.0.1");
const QString kInternetIp = QStringLiteral("10.240.0.254");

// Echo services: two by IP literal (trace answers), two by host name.
struct Echo {
    const char *address;
    const char *host; // nullptr: reached by IP literal
};
const Echo kEchoes[] = {
    {"10.240.0.80", nullptr},
    {"10.240.0.81", nullptr},
    {"10.240.0.82", "echo-a.lumaris.test"},
    {"10.240.0.83", "echo-b.lumaris.test"},
};

// A short write counts as failure too, so a truncated rules or fleet file is not taken for a
// complete one.
bool writeText(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

} // namespace

QString ExitServer::endpointText() const { return QStringLiteral("%1://%2:%3").arg(proto, host).arg(port); }

// --- DNS ---------------------------------------------------------------------

DnsResponder::DnsResponder(const QString &address, QHash<QByteArray, QString> names) : m_names(std::move(names))
{
    // The socket belongs to the network namespace the thread is in at this moment, so the caller
    // has to enter the internet namespace before constructing the responder.
    m_ok = m_socket.bind(QHostAddress(address), 53);
    QObject::connect(&m_socket, &QUdpSocket::readyRead, &m_socket, [this]() { answer(); });
}

void DnsResponder::answer()
{
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket.receiveDatagram();
        const QByteArray q = datagram.data();
        // The shortest question takes 17 bytes: a 12-byte header, one byte for an empty name, and
        // two each for type and class. The high bit of byte 2 marks a response, which must not be
        // answered.
        if (q.size() < 17 || (uchar(q[2]) & 0x80))
            continue;
        ++m_queries;
        // The question's name, label by label (no compression in a question).
        int pos = 12;
        QByteArray name;
        bool bad = false;
        while (pos < q.size() && q[pos] != 0) {
            const int len = uchar(q[pos]);
            // Labels hold at most 63 bytes; larger values would be compression pointers. The
            // second test keeps the label and the length byte after it inside the datagram, so the
            // loop never reads past the end.
            if (len > 63 || pos + 1 + len >= q.size()) {
                bad = true;
                break;
            }
            name += (name.isEmpty() ? QByteArray() : QByteArray(".")) + q.mid(pos + 1, len);
            pos += 1 + len;
        }
        // Steps over the zero byte that ends the name. For echo-a.lumaris.test the length bytes
        // sit at 12, 19 and 27 and the zero at 32, so the type starts at 33 and the question ends
        // before 37.
        pos += 1;
        if (bad || pos + 4 > q.size())
            continue;
        const int qtype = (uchar(q[pos]) << 8) | uchar(q[pos + 1]);
        // DNS names compare without regard to case, so the keys of m_names have to be lower case.
        // The reply still repeats the name as it was spelled, because the question is copied from
        // the query.
        const auto known = m_names.find(name.toLower());
        // Cutting after the question drops any additional records of the query, which is why their
        // counts are set to zero below.
        QByteArray r = q.left(pos + 4);
        r[2] = char(0x84 | (uchar(q[2]) & 0x01));          // answer, authoritative, RD copied
        r[3] = char(0x80 | (known == m_names.end() ? 3 : 0)); // RA; NXDOMAIN for unknown names
        // A known name asked for another type, such as AAAA, gets success with no records.
        // NXDOMAIN would deny the name for every type and could make a resolver discard the A
        // answer as well.
        const bool withAddress = known != m_names.end() && qtype == 1;
        r[4] = 0, r[5] = 1;                                 // one question
        r[6] = 0, r[7] = char(withAddress ? 1 : 0);
        r[8] = r[9] = r[10] = r[11] = 0;
        if (withAddress) {
            // The answer's name is a pointer to offset 12, where the question's name begins; then
            // come type A, class IN, a lifetime of 60 seconds and a data length of 4.
            r += QByteArray::fromHex("c00c" "0001" "0001" "0000003c" "0004");
            const quint32 a = QHostAddress(*known).toIPv4Address();
            r += char(a >> 24), r += char(a >> 16), r += char(a >> 8), r += char(a);
        }
        m_socket.writeDatagram(r, datagram.senderAddress(), datagram.senderPort());
    }
}

// --- the client side ---------------------------------------------------------

ClientSide::ClientSide(const NetnsWorld &world)
{
    // Namespaces are a property of the thread, so thread-self is read rather than self, which
    // would name the main thread's. Both descriptors are taken before anything changes, as the
    // destructor needs them to find the way back.
    m_homeNet = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    m_homeMnt = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    const QByteArray resolv = QFile::encodeName(world.clientResolvConf());
    const int target = ::open(QFile::encodeName(QStringLiteral("/var/run/netns/") + world.clientNs()).constData(),
                              O_RDONLY | O_CLOEXEC);
    // Each step runs only if the ones before it succeeded. The mounts are made slaves before the
    // resolver file is bound, because in a shared tree the bind would spread to the machine's own
    // /etc/resolv.conf.
    if (m_homeNet < 0 || m_homeMnt < 0 || target < 0)
        m_error = QStringLiteral("cannot open the namespaces");
    // A mount namespace of our own, so that the resolver file seen here is the
    // client namespace's and the machine's stays untouched.
    else if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        m_error = QStringLiteral("cannot make a mount namespace: ") + QString::fromLocal8Bit(strerror(errno));
    else if (::mount(resolv.constData(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        m_error = QStringLiteral("cannot bind the resolver file: ") + QString::fromLocal8Bit(strerror(errno));
    else if (::setns(target, CLONE_NEWNET) != 0)
        m_error = QStringLiteral("cannot enter the client namespace: ") + QString::fromLocal8Bit(strerror(errno));
    // The thread keeps the namespace it has entered without this descriptor.
    if (target >= 0)
        ::close(target);
    m_ok = m_error.isEmpty();
}

ClientSide::~ClientSide()
{
    // setns moves only the calling thread, so the object has to be destroyed on the thread that
    // constructed it. A descriptor of -1 was never opened and is skipped.
    if (m_homeNet >= 0) {
        ::setns(m_homeNet, CLONE_NEWNET);
        ::close(m_homeNet);
    }
    if (m_homeMnt >= 0) {
        // Fails while resolver threads share this thread's file-system
        // state; the mount namespace then ends with the process.
        ::setns(m_homeMnt, CLONE_NEWNS);
        ::close(m_homeMnt);
    }
}

// --- the world ---------------------------------------------------------------

QString whyNoMainRoadWorld()
{
    // The first obstacle found is the one reported, starting with those of the plain namespace
    // world that this one is built on.
    if (const QString why = whyNoWorld(); !why.isEmpty())
        return why;
    if (!QFileInfo(kNftTool).isExecutable())
        return kNftTool + QStringLiteral(" is missing");
    const QString api = builtProgram(QStringLiteral("tools/standin-api/standin-api"));
    if (!QFileInfo(api).isExecutable())
        return QStringLiteral("build standin-api first: ") + api;
    return {};
}

MainRoadWorld::MainRoadWorld()
{
    // ok() only tests whether m_error is empty, so a failure without a text of its own must still
    // leave one here.
    if (!build() && m_error.isEmpty())
        m_error = QStringLiteral("the world could not be built");
}

MainRoadWorld::~MainRoadWorld()
{
    // Services of this process first, then everything the namespaces hold.
    m_echo.clear();
    // The DNS responder, the helper and the server processes end before m_netns; the helper and
    // the servers were constructed with a reference to it.
    m_dns.reset();
    m_helper.reset();
    for (auto &s : m_servers)
        s.process.reset();
    m_netns.reset();
}

// Writes the rules to a file named after the namespace and loads it there with nft. A later call
// for the same namespace overwrites that file.
bool MainRoadWorld::nft(const QString &ns, const QByteArray &rules)
{
    const QString file = QDir(m_netns->dir()).filePath(QStringLiteral("rules-%1.nft").arg(ns));
    return writeText(file, rules) && m_netns->execIn(ns, kNftTool, {QStringLiteral("-f"), file}).code == 0;
}

bool MainRoadWorld::build()
{
    m_netns = std::make_unique<NetnsWorld>(QStringLiteral("lme"));
    NetnsWorld &w = *m_netns;
    // Records the reason and returns false, so that a step can fail with a single return
    // statement.
    auto fail = [this](const QString &what, const QByteArray &output = {}) {
        m_error = what + (output.isEmpty() ? QString() : QStringLiteral(": ") + QString::fromUtf8(output.trimmed()));
        return false;
    };
    if (!w.ok())
        return fail(QStringLiteral("client and server namespaces"));
    m_internetNs = w.addNamespace(QLatin1Char('i'));
    if (m_internetNs.isEmpty())
        return fail(QStringLiteral("internet namespace"));

    // The server namespace's uplink to the internet, with the addresses it
    // translates to: the client's own public address and one exit per server.
    const QString up = w.tag() + QStringLiteral("vo"), down = w.tag() + QStringLiteral("vi");
    // Both ends are created directly inside their namespaces, so neither shows up among the
    // machine's own interfaces.
    Ran r = run(kIpTool, {"link", "add", up, "netns", w.serverNs(), "type", "veth", "peer", "name", down, "netns", m_internetNs});
    if (r.code != 0)
        return fail(QStringLiteral("uplink"), r.output);
    QStringList serverAddrs{kUplinkIp, QString::fromLatin1(kClientPublicIp)};
    for (const QString &a : serverAddrs)
        if ((r = w.execIn(w.serverNs(), kIpTool, {"addr", "add", a + "/24", "dev", up})).code != 0)
            return fail(QStringLiteral("server address ") + a, r.output);
    QStringList internetAddrs{kInternetIp, QString::fromLatin1(kDnsIp)};
    for (const Echo &e : kEchoes)
        internetAddrs << QString::fromLatin1(e.address);
    for (const QString &a : internetAddrs)
        if ((r = w.execIn(m_internetNs, kIpTool, {"addr", "add", a + "/24", "dev", down})).code != 0)
            return fail(QStringLiteral("internet address ") + a, r.output);
    // The links come up before the routes are added, since the kernel accepts a gateway only when
    // it is already reachable.
    for (const auto &[ns, dev] : {std::pair{w.serverNs(), up}, std::pair{m_internetNs, down}})
        if ((r = w.execIn(ns, kIpTool, {"link", "set", dev, "up"})).code != 0)
            return fail(QStringLiteral("link up ") + dev, r.output);
    // Answers to the servers' own addresses go back to the server namespace.
    if ((r = w.execIn(m_internetNs, kIpTool, {"route", "add", "10.231.0.0/24", "via", kUplinkIp})).code != 0)
        return fail(QStringLiteral("internet route"), r.output);
    // The client's provider: its default route leads to the server namespace.
    if ((r = w.execIn(w.clientNs(), kIpTool, {"route", "add", "default", "via", kServerLinkIp})).code != 0)
        return fail(QStringLiteral("client default route"), r.output);
    // This switch is separate for each network namespace. Without it the server namespace would
    // drop whatever the client or a tunnel sends towards the uplink.
    if ((r = w.execIn(w.serverNs(), QStringLiteral("/usr/sbin/sysctl"), {"-qw", "net.ipv4.ip_forward=1"})).code != 0)
        return fail(QStringLiteral("forwarding"), r.output);

    // Two servers: UDP and TCP, each with its own tunnel network and exit.
    m_servers.resize(2);
    // Needs one row for each entry of m_servers, as the loop below indexes both with the same i.
    const struct {
        const char *proto;
        int port;
        const char *subnet;
        const char *exit;
        const char *city;
    } plan[] = {{"udp", 1194, "10.232.0.0", "10.231.0.11", "Frankfurt"}, {"tcp", 1443, "10.233.0.0", "10.231.0.12", "Berlin"}};
    QByteArray snat;
    for (size_t i = 0; i < m_servers.size(); ++i) {
        ExitServer &s = m_servers[i];
        s.proto = QString::fromLatin1(plan[i].proto);
        s.port = plan[i].port;
        s.subnet = QString::fromLatin1(plan[i].subnet);
        s.host = QString::fromLatin1(plan[i].exit);
        s.exitIp = s.host;
        // The listening address lies in the client link's own /24, so the client reaches the
        // server without a gateway. It has to exist before OpenVPN is told to bind to it.
        if ((r = w.execIn(w.serverNs(), kIpTool, {"addr", "add", s.host + "/24", "dev", w.tag() + "vs"})).code != 0)
            return fail(QStringLiteral("server address ") + s.host, r.output);
        s.city = QString::fromLatin1(plan[i].city);
        snat += "    ip saddr " + s.subnet.toUtf8() + "/24 oifname \"" + up.toUtf8() + "\" snat to " + s.exitIp.toUtf8() + "\n";
    }
    const QByteArray rules = "table ip lumaris_e2e {\n"
                             "  chain postrouting {\n"
                             "    type nat hook postrouting priority srcnat; policy accept;\n"
                             + snat
                             + "    ip saddr 10.231.0.0/24 oifname \"" + up.toUtf8() + "\" snat to " + kClientPublicIp + "\n"
                             "  }\n"
                             "}\n";
    if (!nft(w.serverNs(), rules))
        return fail(QStringLiteral("nftables in the server namespace"));

    // Client profiles, OpenVPN servers and the echo certificate all draw on this, so it precedes
    // them.
    m_pki = std::make_unique<TestPki>(w.dir());
    if (!m_pki->ok)
        return fail(QStringLiteral("test certificates"));
    for (size_t i = 0; i < m_servers.size(); ++i) {
        ExitServer &s = m_servers[i];
        s.options.proto = s.proto;
        s.options.port = s.port;
        s.options.subnet = s.subnet;
        s.options.local = s.host;
        s.options.extra = {QStringLiteral("push \"route 10.240.0.0 255.255.255.0\""),
                           QStringLiteral("push \"dhcp-option DNS %1\"").arg(QString::fromLatin1(kDnsIp))};
        s.profile = clientProfile(w, *m_pki, s.options, {QStringLiteral("dhcp-option DNS %1").arg(QString::fromLatin1(kDnsIp))});
        if (!startServer(int(i)))
            return fail(QStringLiteral("openvpn server %1").arg(s.endpointText()), s.process->log().right(2000).toUtf8());
    }
    // startEchoServices sets m_error itself, so the failure is passed on without a new text.
    if (!startEchoServices())
        return false;
    // Comes last because the fleet carries the client profiles filled in by the loop above.
    if (!writeFleet())
        return fail(QStringLiteral("fleet file"));
    return true;
}

// Repeats for one server what build() does for its two, and needs a world that was built, as it
// uses the existing table and certificates. It leaves m_error and fleet.json alone; the caller
// reports a null result and writes a fleet of its own.
ExitServer *MainRoadWorld::addServer(const QString &proto, int port, const QString &subnet, const QString &host,
                                     const QString &city)
{
    NetnsWorld &w = *m_netns;
    ExitServer s;
    s.proto = proto;
    s.port = port;
    s.subnet = subnet;
    s.host = host;
    s.exitIp = host;
    s.city = city;
    if (w.execIn(w.serverNs(), kIpTool, {"addr", "add", s.host + "/24", "dev", w.tag() + "vs"}).code != 0)
        return nullptr;
    const QString up = w.tag() + QStringLiteral("vo");
    // Adds a single rule to the live chain. Loading the whole rules file again would append the
    // existing rules a second time.
    const QStringList snat{"add", "rule", "ip", "lumaris_e2e", "postrouting", "ip", "saddr", s.subnet + "/24",
                           "oifname", up, "snat", "to", s.exitIp};
    if (w.execIn(w.serverNs(), kNftTool, snat).code != 0)
        return nullptr;
    s.options.proto = s.proto;
    s.options.port = s.port;
    s.options.subnet = s.subnet;
    s.options.local = s.host;
    s.options.extra = {QStringLiteral("push \"route 10.240.0.0 255.255.255.0\""),
                       QStringLiteral("push \"dhcp-option DNS %1\"").arg(QString::fromLatin1(kDnsIp))};
    s.profile = clientProfile(w, *m_pki, s.options, {QStringLiteral("dhcp-option DNS %1").arg(QString::fromLatin1(kDnsIp))});
    // startServer finds its server by index, so the entry has to be in the vector first.
    m_servers.push_back(std::move(s));
    if (!startServer(int(m_servers.size()) - 1))
        return nullptr;
    // The pointer holds only until the next addServer, which may move the vector's elements.
    return &m_servers.back();
}

bool MainRoadWorld::startServer(int i)
{
    ExitServer &s = server(i);
    // The old process goes first. Assignment alone would construct the new server while the old
    // one still held the address and port.
    s.process.reset();
    s.process = std::make_unique<OpenVPNServer>(*m_netns, *m_pki, s.options);
    return s.process->waitReady();
}

void MainRoadWorld::killServer(int i)
{
    // The process object stays after the kill, until startServer replaces it.
    if (server(i).process)
        server(i).process->kill();
}

bool MainRoadWorld::startEchoServices()
{
    // One certificate of the test CA for every echo address and name.
    QStringList altNames;
    // Each entry contributes the form its URL uses, a host name or an address, so the one
    // certificate matches all the echo URLs.
    for (const Echo &e : kEchoes)
        altNames << QString::fromLatin1(e.host ? e.host : e.address);
    const lumaris::testing::IssuedCertificate echo = m_pki->certificates.issueServer(QStringLiteral("echo"), altNames);
    if (!echo.isValid()) {
        m_error = QStringLiteral("echo certificate: ") + m_pki->certificates.error();
        return false;
    }
    const QSslCertificate cert = echo.certificate();
    const QSslKey key = echo.privateKey();

    // Sockets stay in the namespace they were created in, so the listeners and the DNS socket
    // opened below go on serving the internet namespace after this function returns.
    EnterNamespace inside(m_internetNs);
    if (!inside.ok()) {
        m_error = QStringLiteral("cannot enter the internet namespace");
        return false;
    }
    m_endpoints = {};
    m_endpoints.caFile = m_pki->certificates.caFile();
    for (const Echo &e : kEchoes) {
        auto server = std::make_unique<QHttpServer>();
        server->sslSetup(cert, key);
        // Like the public services: a trace page with "ip=" among other
        // lines, and an echo of the caller's address at the root.
        server->route(QStringLiteral("/cdn-cgi/trace"), [this](const QHttpServerRequest &request) {
            // Requests are handled on this process's event loop, so a plain int is enough for the
            // count.
            ++m_echoHits;
            // The detour through the IPv4 number gives the plain dotted form even if the peer is
            // reported as an IPv4-mapped IPv6 address.
            const QByteArray ip = QHostAddress(request.remoteAddress().toIPv4Address()).toString().toUtf8();
            return QHttpServerResponse(QByteArrayLiteral("text/plain"), "fl=e2e\nh=trace\nip=" + ip + "\nvisit_scheme=https\n");
        });
        server->route(QStringLiteral("/"), [this](const QHttpServerRequest &request) {
            ++m_echoHits;
            const QByteArray ip = QHostAddress(request.remoteAddress().toIPv4Address()).toString().toUtf8();
            return QHttpServerResponse(QByteArrayLiteral("text/plain"), ip + "\n");
        });
        // listen returns the port it got, or 0 on failure. It has to be 443 because the URLs below
        // name no port.
        if (server->listen(QHostAddress(QString::fromLatin1(e.address)), 443) != 443) {
            m_error = QStringLiteral("echo service on ") + QString::fromLatin1(e.address);
            return false;
        }
        lumaris::testing::serveWithLowDelay(*server);
        if (e.host)
            m_endpoints.hostname << QStringLiteral("https://%1/").arg(QString::fromLatin1(e.host));
        else
            m_endpoints.literal << QStringLiteral("https://%1/cdn-cgi/trace").arg(QString::fromLatin1(e.address));
        m_echo.push_back(std::move(server));
    }
    // Only the services reached by name are entered; the IP literals need no lookup.
    QHash<QByteArray, QString> names;
    for (const Echo &e : kEchoes)
        if (e.host)
            names.insert(QByteArray(e.host), QString::fromLatin1(e.address));
    m_dns = std::make_unique<DnsResponder>(QString::fromLatin1(kDnsIp), names);
    if (!m_dns->ok()) {
        m_error = QStringLiteral("DNS responder");
        return false;
    }
    return true;
}

QString MainRoadWorld::fleetFile() const { return QDir(m_netns->dir()).filePath(QStringLiteral("fleet.json")); }

// Describes the servers present at this moment, in the order of m_servers. Any added later are
// missing from this file.
bool MainRoadWorld::writeFleet()
{
    Json servers = Json::array();
    for (const ExitServer &s : m_servers)
        servers.push_back({{"proto", s.proto.toStdString()},
                           {"endpoint", QStringLiteral("%1:%2").arg(s.host).arg(s.port).toStdString()},
                           {"profile", s.profile.toStdString()},
                           {"city", s.city.toStdString()},
                           {"isp", "E2E Transit"},
                           {"rtt_ms", 5}});
    const Json fleet = {
        {"countries",
         Json::array({{{"code", kCountry}, {"name", "Germany"}, {"continent", "EU"}, {"lat", 50.11}, {"lon", 8.68}, {"servers", servers}}})},
        {"client", {{"city", "Testville"}, {"country", "NL"}, {"lat", 52.37}, {"lon", 4.9}}},
        {"quick_connect", {{"order", "q1"}, {"countries", Json::array({kCountry})}, {"per_country", 2}}}};
    return writeText(fleetFile(), toJsonBytes(fleet));
}

// With port 0 the number is not known in advance, so it is read from the line the program prints
// once it listens. An empty fleet name stands for the world's own file.
bool MainRoadWorld::startApi(const QString &fleet, int port)
{
    m_api = m_netns->startIn(m_netns->clientNs(), builtProgram(QStringLiteral("tools/standin-api/standin-api")),
                             {QStringLiteral("--port"), QString::number(port), QStringLiteral("--fleet"),
                              fleet.isEmpty() ? fleetFile() : fleet});
    static const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
    QByteArray out;
    QElapsedTimer t;
    t.start();
    // Gives up after ten seconds, or at once when the process has ended, for instance because it
    // rejected the fleet file.
    while (t.elapsed() < 10000 && m_api->state() != QProcess::NotRunning) {
        // readAll hands out each byte once, so the output is collected: the line may come after
        // others, and the error text shows everything printed.
        out += m_api->readAll();
        if (const auto m = listening.match(QString::fromUtf8(out)); m.hasMatch()) {
            m_apiPort = m.captured(1).toInt();
            return true;
        }
        pumpEvents(20);
    }
    m_error = QStringLiteral("standin-api did not start: ") + QString::fromUtf8(out + m_api->readAll());
    return false;
}

// This is the loopback address of the client namespace, so the URL works only from inside it, and
// only after startApi has set the port.
QString MainRoadWorld::apiBaseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_apiPort); }

HelperProcess *MainRoadWorld::startHelper(const QStringList &extraArgs)
{
    m_helper = std::make_unique<HelperProcess>(*m_netns, extraArgs);
    // On failure m_helper stays set although null is returned, so that startMainRoad can still
    // fetch its log.
    return m_helper->waitListening() ? m_helper.get() : nullptr;
}

QString startMainRoad(std::unique_ptr<MainRoadWorld> &world, std::unique_ptr<ClientSide> &client)
{
    world = std::make_unique<MainRoadWorld>();
    if (!world->ok() || !world->startApi())
        return world->error();
    if (!world->startHelper())
        return world->helper() ? world->helper()->log() : world->error();
    // Entering the client namespace comes last, once the world and its programs are up. From here
    // on, new sockets of this thread open on the client's side, where the API's loopback address
    // can be reached.
    client = std::make_unique<ClientSide>(world->netns());
    return client->ok() ? QString() : client->error();
}

} // namespace lumaris::helper::e2e
