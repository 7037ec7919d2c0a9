/*
 * Builds two joined network namespaces with the "ip" tool, runs OpenVPN and the helper in them,
 * and talks to the helper over a line-based socket. A NetnsWorld has to exist first: the server
 * and helper classes start their programs through its startIn, which leaves the QProcess objects
 * owned by the world. Those classes hold borrowed pointers and must not be used once the world is
 * gone. Waiting is polling: the wait loops run Qt's event loop briefly, then look again at a log,
 * a socket or the received events.
 */
#include "netns_world.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpServer>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace lumaris::helper::e2e {

namespace {

const QString kOpenVPN = QStringLiteral("/usr/sbin/openvpn");
const QString kOpenSsl = QStringLiteral("/usr/bin/openssl");

// Kills what "ip netns pids" lists, one process id per line. Lines that are no number, such as the
// empty piece after the last newline, fail toInt and are skipped. Ids of 1 and below are left out
// because kill() with 0 or a negative number signals whole groups of processes.
void killNamespaceProcesses(const QString &ns)
{
    const Ran pids = run(kIpTool, {QStringLiteral("netns"), QStringLiteral("pids"), ns}, 5000);
    for (const QByteArray &p : pids.output.split('\n')) {
        bool ok = false;
        const int pid = p.trimmed().toInt(&ok);
        if (ok && pid > 1 && pid != ::getpid())
            ::kill(pid, SIGKILL);
    }
}

// The processes go first: "ip netns del" takes away the name, but the kernel keeps a namespace as
// long as a process is in it. Results are ignored, so a half-made namespace can be removed too.
void removeNamespace(const QString &ns)
{
    killNamespaceProcesses(ns);
    run(kIpTool, {QStringLiteral("netns"), QStringLiteral("del"), ns}, 10000);
    QDir(QStringLiteral("/etc/netns/") + ns).removeRecursively();
}

// Namespaces of test processes that died without cleaning up.
void removeStaleNamespaces()
{
    const Ran list = run(kIpTool, {QStringLiteral("netns"), QStringLiteral("list")}, 5000);
    // From "lmh4242x0s (id: 3)" group 1 takes "lmh4242x0s" and group 2 the process id "4242"; the
    // word boundary cuts off what "ip" prints after the name. A namespace whose name does not keep
    // this shape is not found here.
    static const QRegularExpression re(QStringLiteral("^(lm[a-z](\\d+)x\\d+[a-z])\\b"));
    for (const QByteArray &line : list.output.split('\n')) {
        const auto m = re.match(QString::fromUtf8(line.trimmed()));
        // A process id still present in /proc keeps its namespaces, so test programs running side
        // by side do not remove each other's worlds.
        if (m.hasMatch() && !QFileInfo::exists(QStringLiteral("/proc/") + m.captured(2)))
            removeNamespace(m.captured(1));
    }
}

} // namespace

const QString kIpTool = QStringLiteral("/usr/sbin/ip");
const QString kNftTool = QStringLiteral("/usr/sbin/nft");

// Permissions are set last, on the closed file, so "perms" holds whatever the umask is and also
// for a file that existed before.
bool writeWholeFile(const QString &path, const QByteArray &data, QFileDevice::Permissions perms)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        return false;
    f.close();
    return f.setPermissions(perms);
}

QByteArray readWholeFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void pumpEvents(int ms)
{
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, ms);
}

// Code -1 stands for a program that did not start (output empty) and for one that did not exit
// normally. A program killed for its timeout is in the second group and keeps the output read so
// far.
Ran run(const QString &program, const QStringList &args, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    Ran r;
    if (!p.waitForStarted(5000))
        return r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
    }
    r.output = p.readAll();
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

QString whyNoWorld()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root for network namespaces");
    for (const QString &tool : {kIpTool, kOpenVPN, kOpenSsl})
        if (!QFileInfo(tool).isExecutable())
            return tool + QStringLiteral(" is missing");
    if (!QFileInfo::exists(QStringLiteral("/dev/net/tun")))
        return QStringLiteral("/dev/net/tun is missing");
    if (!QFileInfo(helperProgram()).isExecutable())
        return QStringLiteral("build lumaris-helper first: ") + helperProgram();
    return {};
}

// The environment variable wins over the compiled-in folder. With neither, QDir takes the empty
// path as the working directory.
QString builtProgram(const QString &relativePath)
{
    QString dir = qEnvironmentVariable("LUMARIS_BINARY_DIR");
#ifdef LUMARIS_E2E_BINARY_DIR
    if (dir.isEmpty())
        dir = QStringLiteral(LUMARIS_E2E_BINARY_DIR);
#endif
    return QDir(dir).filePath(relativePath);
}

QString helperProgram() { return builtProgram(QStringLiteral("winhelper/lumaris-helper")); }

// Prefix "lmh" in process 4242 gives the first world the tag "lmh4242x0" and the namespaces
// "lmh4242x0s" and "lmh4242x0c". A failed step shows only in ok(), so callers must check it; the
// destructor removes whatever was made until then.
NetnsWorld::NetnsWorld(const QString &prefix)
{
    static std::atomic<int> counter{0};
    removeStaleNamespaces();
    const QString tag = QStringLiteral("%1%2x%3").arg(prefix).arg(::getpid()).arg(counter++);
    m_tag = tag;
    m_serverNs = tag + QLatin1Char('s');
    m_clientNs = tag + QLatin1Char('c');
    // Linux allows 15 characters for an interface name, and "lmh1234567x10vs" has exactly 15, so
    // there is no room for a longer prefix.
    const QString vs = tag + QStringLiteral("vs"), vc = tag + QStringLiteral("vc");
    auto ip = [](const QStringList &args) { return run(kIpTool, args, 10000).code == 0; };
    m_ok = ip({"netns", "add", m_serverNs}) && ip({"netns", "add", m_clientNs})
        && ip({"link", "add", vs, "netns", m_serverNs, "type", "veth", "peer", "name", vc, "netns", m_clientNs});
    if (!m_ok)
        return;
    // The client namespace gets its own resolver file, so the helper's DNS
    // changes never reach the machine's.
    QDir().mkpath(QStringLiteral("/etc/netns/") + m_clientNs);
    // "ip netns exec" mounts the files of this folder over those in /etc for the program it
    // starts, so the file must exist before the helper is started.
    writeWholeFile(clientResolvConf(), "nameserver 10.231.0.53\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup);
    for (const auto &[ns, dev, addr] : {std::tuple{m_serverNs, vs, serverIp()}, std::tuple{m_clientNs, vc, clientIp()}}) {
        m_ok = m_ok && execIn(ns, kIpTool, {"link", "set", "lo", "up"}).code == 0
            && execIn(ns, kIpTool, {"addr", "add", addr + "/24", "dev", dev}).code == 0
            && execIn(ns, kIpTool, {"link", "set", dev, "up"}).code == 0;
    }
}

// Programs end before their namespaces are deleted, and the temporary folder goes last, with the
// members, when the logs in it are no longer being written. Clearing m_processes destroys the
// objects behind the pointers startIn returned.
NetnsWorld::~NetnsWorld()
{
    for (auto &p : m_processes) {
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(3000);
        }
    }
    m_processes.clear();
    for (const QString &ns : m_extraNs)
        removeNamespace(ns);
    removeNamespace(m_clientNs);
    removeNamespace(m_serverNs);
}

// The letter must be a small one for removeStaleNamespaces to find the namespace later, and
// neither "s" nor "c", which the world itself uses.
QString NetnsWorld::addNamespace(QChar letter)
{
    const QString ns = m_tag + letter;
    if (run(kIpTool, {QStringLiteral("netns"), QStringLiteral("add"), ns}, 10000).code != 0)
        return {};
    // Noted before the loopback step, so the namespace is removed with the world even when that
    // step fails.
    m_extraNs << ns;
    if (execIn(ns, kIpTool, {"link", "set", "lo", "up"}).code != 0)
        return {};
    return ns;
}

QString NetnsWorld::clientResolvConf() const { return QStringLiteral("/etc/netns/%1/resolv.conf").arg(m_clientNs); }

Ran NetnsWorld::execIn(const QString &ns, const QString &program, const QStringList &args, int timeoutMs)
{
    return run(kIpTool, QStringList{"netns", "exec", ns, program} + args, timeoutMs);
}

// A socket stays in the namespace its thread was in when the socket was created. Each side is
// therefore created in its own scope, and the exchange then runs from the home namespace.
// "address" must be a literal IP address: it needs no lookup, so connectToHost creates the socket
// at once, still inside the scope.
bool NetnsWorld::tcpReaches(const QString &listenNs, const QString &address, const QString &fromNs, int timeoutMs)
{
    QTcpServer listener;
    {
        EnterNamespace inside(listenNs);
        if (!inside.ok() || !listener.listen(QHostAddress(address), 0))
            return false;
    }
    QTcpSocket client;
    {
        EnterNamespace inside(fromNs);
        if (!inside.ok())
            return false;
        client.connectToHost(address, listener.serverPort());
    }
    QElapsedTimer t;
    t.start();
    QTcpSocket *peer = nullptr;
    QByteArray atServer, atClient;
    while (t.elapsed() < timeoutMs) {
        pumpEvents(10);
        if (!peer && (peer = listener.nextPendingConnection()))
            peer->write("pong");
        // The "sent" mark limits this to one ping. atServer stays empty until the ping arrives,
        // and a second write in the meantime would make it "pingping", which never equals "ping".
        if (client.state() == QAbstractSocket::ConnectedState && atServer.isEmpty() && client.bytesToWrite() == 0
            && !client.property("sent").toBool()) {
            client.write("ping");
            client.setProperty("sent", true);
        }
        if (peer)
            atServer += peer->readAll();
        atClient += client.readAll();
        if (atServer == "ping" && atClient == "pong")
            return true;
    }
    return false;
}

// Never returns null, even when the start failed; callers see that from the state NotRunning. The
// vector holds unique_ptrs, so its growth does not move a QProcess and earlier pointers stay good
// until the world ends.
QProcess *NetnsWorld::startIn(const QString &ns, const QString &program, const QStringList &args,
                              const std::optional<QProcessEnvironment> &env)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::MergedChannels);
    if (env)
        p->setProcessEnvironment(*env);
    p->start(kIpTool, QStringList{"netns", "exec", ns, program} + args);
    p->waitForStarted(5000);
    m_processes.push_back(std::move(p));
    return m_processes.back().get();
}

// setns moves only the calling thread, so the object must be destroyed on the thread that made it.
// The way back is opened first; if that fails, the switch is not tried and ok() is false.
EnterNamespace::EnterNamespace(const QString &ns)
{
    m_home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(QFile::encodeName(QStringLiteral("/var/run/netns/") + ns).constData(), O_RDONLY | O_CLOEXEC);
    m_ok = m_home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0)
        ::close(target);
}

EnterNamespace::~EnterNamespace()
{
    if (m_home >= 0) {
        ::setns(m_home, CLONE_NEWNET);
        ::close(m_home);
    }
}

// Members are initialised in the order the struct declares them, so "certificates" must stay
// declared before "server" and "client", which it issues.
TestPki::TestPki(const QString &dir)
    : certificates(dir), server(certificates.issueServer(QStringLiteral("server"))),
      client(certificates.issueClient(QStringLiteral("client")))
{
    ok = certificates.isValid() && server.isValid() && client.isValid();
}

// Starts openvpn without waiting for it; waitReady() does that. Two servers in one world must
// differ in protocol or port, or they share a folder such as "server-udp-1194" with its
// configuration and log.
OpenVPNServer::OpenVPNServer(NetnsWorld &world, const TestPki &pki, ServerOptions o)
{
    const QString base = QDir(world.dir()).filePath(QStringLiteral("server-%1-%2").arg(o.proto).arg(o.port));
    QDir().mkpath(base);
    m_log = base + QStringLiteral("/server.log");
    QByteArray conf = "dev tun\n"
                      "proto " + QByteArray(o.proto == QStringLiteral("tcp") ? "tcp-server" : "udp") + "\n"
                      "local " + (o.local.isEmpty() ? world.serverIp() : o.local).toUtf8() + "\n"
                      "port " + QByteArray::number(o.port) + "\n"
                      "ca " + pki.certificates.caFile().toUtf8() + "\n"
                      "cert " + pki.server.certFile.toUtf8() + "\n"
                      "key " + pki.server.keyFile.toUtf8() + "\n"
                      // EC keys: ECDHE only, no finite-field parameters.
                      "dh none\n"
                      "server " + o.subnet.toUtf8() + " 255.255.255.0\n"
                      "topology subnet\n"
                      "keepalive 2 10\n"
                      "data-ciphers AES-256-GCM:AES-128-GCM\n"
                      "verb 3\n";
    // OpenVPN passes the file's path as the first argument and lets the client in on exit status
    // 0; "script-security 2" is what allows it to run such a script. User and password stand in
    // single quotes in the shell text, so neither may contain one.
    if (!o.user.isEmpty()) {
        // The check script reads the file OpenVPN hands it: user, then password.
        const QString script = base + QStringLiteral("/check-password.sh");
        writeWholeFile(script,
                  "#!/bin/sh\n"
                  "user=$(sed -n 1p \"$1\")\n"
                  "pass=$(sed -n 2p \"$1\")\n"
                  "[ \"$user\" = '" + o.user.toUtf8() + "' ] && [ \"$pass\" = '" + o.password.toUtf8() + "' ]\n",
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        conf += "script-security 2\nauth-user-pass-verify " + script.toUtf8() + " via-file\n";
    }
    for (const QString &line : o.extra)
        conf += line.toUtf8() + "\n";
    // The "server" option gives the server the first address of its network: "a.b.c.0" becomes
    // "a.b.c.1". This fits the fixed /24 mask written above.
    m_tunnelIp = o.subnet.section(QLatin1Char('.'), 0, 2) + QStringLiteral(".1");
    writeWholeFile(base + QStringLiteral("/server.conf"), conf);
    m_process = world.startIn(world.serverNs(), kOpenVPN, {"--config", base + "/server.conf", "--log", m_log});
}

// The log is read before the process state, so a server that got ready and then ended still counts
// as ready, while one that ended earlier gives false without waiting out the time.
bool OpenVPNServer::waitReady(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (log().contains(QStringLiteral("Initialization Sequence Completed")))
            return true;
        if (m_process->state() == QProcess::NotRunning)
            return false;
        pumpEvents(20);
    }
    return false;
}

QString OpenVPNServer::log() const { return QString::fromUtf8(readWholeFile(m_log)); }

// Qt notices the end of a process in the event loop or in a waitFor call, so without either this
// may still say true for a dead server.
bool OpenVPNServer::running() const { return m_process && m_process->state() != QProcess::NotRunning; }

void OpenVPNServer::kill()
{
    // "ip netns exec" replaces itself with openvpn, so this is the server.
    if (!running())
        return;
    m_process->kill();
    m_process->waitForFinished(5000);
}

QString clientProfile(const NetnsWorld &world, const TestPki &pki, const ServerOptions &o, const QStringList &extra)
{
    QString p = QStringLiteral("client\n"
                               "dev tun\n"
                               "proto %1\n"
                               "remote %2 %3\n"
                               "nobind\n"
                               "remote-cert-tls server\n"
                               "data-ciphers AES-256-GCM:AES-128-GCM\n"
                               "connect-retry 1\n"
                               "verb 3\n")
                    .arg(o.proto == QStringLiteral("tcp") ? QStringLiteral("tcp-client") : QStringLiteral("udp"))
                    .arg(o.local.isEmpty() ? world.serverIp() : o.local)
                    .arg(o.port);
    if (!o.user.isEmpty())
        p += QStringLiteral("auth-user-pass\n");
    // Each closing tag follows its PEM text directly, so the text must end in a newline for the
    // tag to start its own line.
    p += QStringLiteral("<ca>\n") + QString::fromUtf8(pki.certificates.caPem()) + QStringLiteral("</ca>\n<cert>\n")
        + QString::fromUtf8(pki.client.certPem()) + QStringLiteral("</cert>\n<key>\n") + QString::fromUtf8(pki.client.keyPem())
        + QStringLiteral("</key>\n");
    for (const QString &l : extra)
        p += l + QLatin1Char('\n');
    return p;
}

// Helpers of one world share the data folder, so one started after kill() finds what the earlier
// one left there.
HelperProcess::HelperProcess(NetnsWorld &world, const QStringList &extraArgs, int port, bool dev, const QString &systemBus)
    : m_port(port)
{
    m_dataDir = QDir(world.dir()).filePath(QStringLiteral("helper-data"));
    // The environment handed to startIn replaces the whole one, so this starts from the test's own
    // and changes only the bus address.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
               systemBus.isEmpty() ? QStringLiteral("unix:path=") + QDir(world.dir()).filePath(QStringLiteral("no-system-bus")) : systemBus);
    QStringList args{"run", "-port", QString::number(port), "-data-dir", m_dataDir, "-resolv-conf", world.clientResolvConf()};
    if (dev)
        args.insert(1, QStringLiteral("-dev"));
    m_process = world.startIn(world.clientNs(), helperProgram(), args + extraArgs, env);
}

bool HelperProcess::waitListening(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (log().contains(QStringLiteral("msg=\"helper listening\"")))
            return true;
        if (m_process->state() == QProcess::NotRunning)
            return false;
        pumpEvents(20);
    }
    return false;
}

bool HelperProcess::waitLog(const QString &text, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (log().contains(text))
            return true;
        pumpEvents(20);
    }
    return false;
}

// Counts over the whole log since the helper's start, not since the call: to wait for one more
// line when two are there already, ask for 3.
bool HelperProcess::waitLogCount(const QString &text, int count, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (log().count(text) >= count)
            return true;
        pumpEvents(20);
    }
    return false;
}

void HelperProcess::kill()
{
    // "ip netns exec" replaced itself with the helper: this is the helper.
    m_process->kill();
    m_process->waitForFinished(5000);
    log();
}

// readAll() hands out each byte once, so the pieces are collected in m_log, which is why a const
// method changes it.
QString HelperProcess::log() const
{
    m_log += m_process->readAll();
    return QString::fromUtf8(m_log);
}

// The socket has to be created while the thread is inside "ns"; later traffic works from any
// namespace. A failed connection shows only in connected().
AppClient::AppClient(const QString &ns, int port)
{
    EnterNamespace inside(ns);
    m_socket = std::make_unique<QTcpSocket>();
    m_socket->connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    m_socket->waitForConnected(5000);
}

bool AppClient::connected() const { return m_socket->state() == QAbstractSocket::ConnectedState; }

void AppClient::send(const proto::Request &request) { sendLine(proto::encodeRequest(request)); }

void AppClient::sendLine(const QByteArray &line)
{
    m_socket->write(line.endsWith('\n') ? line : line + '\n');
    m_socket->flush();
}

// A read may end in the middle of a line: after "a", a newline and "b", the line "a" is decoded
// and "b" waits in m_buffer for the next round. Lines that decodeEvent does not accept are
// dropped.
void AppClient::pump()
{
    pumpEvents(10);
    m_buffer += m_socket->readAll();
    qsizetype nl;
    while ((nl = m_buffer.indexOf('\n')) >= 0) {
        if (auto e = proto::decodeEvent(m_buffer.left(nl)))
            m_events.push_back(*e);
        m_buffer.remove(0, nl + 1);
    }
}

// m_taken moves past every event examined, matching or not, so waiting for a late event first uses
// up the earlier ones; they remain only in events(). The time is checked after the events, so even
// a timeout of 0 gets one full look.
std::optional<proto::Event> AppClient::waitFor(const std::function<bool(const proto::Event &)> &match, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        pump();
        while (m_taken < m_events.size()) {
            const proto::Event &e = m_events[m_taken++];
            if (match(e))
                return e;
        }
        if (t.elapsed() > timeoutMs)
            return std::nullopt;
    }
}

// Shares m_taken with the other waits, so stages must be awaited in the order in which they
// arrive.
std::optional<proto::Event> AppClient::waitForStage(const QString &stage, int timeoutMs)
{
    return waitFor([&](const proto::Event &e) { return e.type == QStringLiteral("stage") && e.stage == stage; }, timeoutMs);
}

std::optional<proto::Event> AppClient::waitForResult(int timeoutMs)
{
    return waitFor([](const proto::Event &e) { return e.type == QStringLiteral("result"); }, timeoutMs);
}

bool AppClient::waitClosed(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        pump();
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            return true;
    }
    return false;
}

void AppClient::close() { m_socket->abort(); }

proto::Request startRequest(const QString &profile, const QString &name, const QString &user, const QString &password)
{
    proto::Request r;
    r.op = QStringLiteral("start");
    r.profile = profile;
    r.name = name;
    r.username = user;
    r.password = password;
    return r;
}

proto::Request opRequest(const QString &op)
{
    proto::Request r;
    r.op = op;
    return r;
}

} // namespace lumaris::helper::e2e
