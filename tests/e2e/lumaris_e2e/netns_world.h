#pragma once
// The basic end-to-end world, shared by the helper's tests and the main-road
// world: two network namespaces joined by a veth pair (a server side and a
// client side where the helper runs), a throw-away CA with server and client
// certificates made by `openssl`, real OpenVPN servers in the server
// namespace, the helper started with "run" in the client namespace, and an
// app stand-in that speaks the protocol from inside that namespace.
// Everything is torn down by destructors, also when a test fails; namespaces
// left by a crashed test process are removed by the next world (they carry
// the creating process id in their names).

#include "proto/event.h"
#include "proto/request.h"

#include <test_certificates.h>

#include <QByteArray>
#include <QFileDevice>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace lumaris::helper::e2e {

struct Ran {
    int code = -1;
    QByteArray output; // standard output and error
};

// Runs a program to its end (argument list, no shell).
Ran run(const QString &program, const QStringList &args, int timeoutMs = 30000);

// The tools every world runs.
extern const QString kIpTool;
extern const QString kNftTool;
// `data` written whole to `path`, which then gets `perms`; false when any of it failed.
bool writeWholeFile(const QString &path, const QByteArray &data,
                    QFileDevice::Permissions perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner);
// The file's bytes, empty when it cannot be read.
QByteArray readWholeFile(const QString &path);
// Runs the event loop for up to `ms` milliseconds.
void pumpEvents(int ms = 10);

// Empty when this machine can build network namespaces and run OpenVPN
// (root, `ip`, `openvpn`, `openssl`, /dev/net/tun); else why not.
QString whyNoWorld();

// The program of this build at that path below the build folder
// ($LUMARIS_BINARY_DIR, else the folder this library was built in).
QString builtProgram(const QString &relativePath);
// The helper program of this build.
QString helperProgram();

class NetnsWorld {
public:
    // `prefix` (three lower-case letters) starts every namespace name.
    explicit NetnsWorld(const QString &prefix = QStringLiteral("lmh"));
    ~NetnsWorld();
    NetnsWorld(const NetnsWorld &) = delete;
    NetnsWorld &operator=(const NetnsWorld &) = delete;

    bool ok() const { return m_ok; }
    const QString &serverNs() const { return m_serverNs; }
    const QString &clientNs() const { return m_clientNs; }
    // What every name of this world starts with (also veth names).
    const QString &tag() const { return m_tag; }
    // One more namespace of this world, "<tag><letter>", loopback up; removed
    // with the world. Empty on failure.
    QString addNamespace(QChar letter);
    QString serverIp() const { return QStringLiteral("10.231.0.1"); }
    QString clientIp() const { return QStringLiteral("10.231.0.2"); }
    // The client namespace's own resolver file (what the helper writes).
    QString clientResolvConf() const;
    // A folder that lives as long as the world.
    QString dir() const { return m_dir.path(); }

    // Runs a program to its end inside a namespace.
    Ran execIn(const QString &ns, const QString &program, const QStringList &args, int timeoutMs = 30000);
    // Whether a TCP connection from `fromNs` reaches `address` (listened on
    // in `listenNs`) and carries bytes both ways.
    bool tcpReaches(const QString &listenNs, const QString &address, const QString &fromNs, int timeoutMs = 5000);
    // Starts a program inside a namespace; the world kills it at the end.
    // `env` replaces the environment when it is given.
    QProcess *startIn(const QString &ns, const QString &program, const QStringList &args,
                      const std::optional<QProcessEnvironment> &env = std::nullopt);

private:
    QString m_tag;
    QStringList m_extraNs;
    QString m_serverNs;
    QString m_clientNs;
    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    bool m_ok = false;
};

// While alive, sockets made by this thread live in the namespace.
class EnterNamespace {
public:
    explicit EnterNamespace(const QString &ns);
    ~EnterNamespace();
    bool ok() const { return m_ok; }

private:
    int m_home = -1;
    bool m_ok = false;
};

// A throw-away CA in `dir` with one server and one client certificate
// ("ca.pem", "server.pem"/"server.key", "client.pem"/"client.key").
struct TestPki {
    explicit TestPki(const QString &dir);
    lumaris::testing::TestCertificates certificates;
    lumaris::testing::IssuedCertificate server;
    lumaris::testing::IssuedCertificate client;
    bool ok = false;
};

struct ServerOptions {
    QString proto = QStringLiteral("udp"); // "udp" or "tcp"
    int port = 1194;
    // With a user name, clients must also pass a password check by script.
    QString user;
    QString password;
    // The address the server listens on; empty: the world's server address.
    QString local;
    // The tunnel's network (a /24).
    QString subnet = QStringLiteral("10.232.0.0");
    // More lines for the server's configuration ("push ...").
    QStringList extra;
};

// A real OpenVPN server in the world's server namespace; tunnel 10.232.0.0/24.
class OpenVPNServer {
public:
    OpenVPNServer(NetnsWorld &world, const TestPki &pki, ServerOptions options);
    // Waits for "Initialization Sequence Completed".
    bool waitReady(int timeoutMs = 15000);
    QString log() const;
    // The server's own address in the tunnel (".1" of the subnet).
    QString tunnelIp() const { return m_tunnelIp; }
    bool running() const;
    // Kills the server at once (a dead or crashed server).
    void kill();

private:
    QString m_log;
    QString m_tunnelIp;
    QProcess *m_process = nullptr;
};

// A client profile for that server, with inline material; `extra` lines are
// appended.
QString clientProfile(const NetnsWorld &world, const TestPki &pki, const ServerOptions &options, const QStringList &extra = {});

// `lumaris-helper run -dev` in the client namespace, with its data folder in
// the world's folder and the namespace's own resolver file; without `dev`
// the helper admits only its installed app ("-app" among the arguments). Its
// system bus is `systemBus` ("unix:path=..."), by default none: the machine's
// bus and its systemd-resolved see other links under the same numbers.
class HelperProcess {
public:
    HelperProcess(NetnsWorld &world, const QStringList &extraArgs = {}, int port = 47811, bool dev = true,
                  const QString &systemBus = {});
    // Waits for the "helper listening" line.
    bool waitListening(int timeoutMs = 10000);
    // Waits until the helper has logged a line containing the text.
    bool waitLog(const QString &text, int timeoutMs = 10000);
    // Waits until the helper has logged the text at least `count` times.
    bool waitLogCount(const QString &text, int count, int timeoutMs = 10000);
    // What the helper logged (standard error) so far.
    QString log() const;
    int port() const { return m_port; }
    QString dataDir() const { return m_dataDir; }
    // Ends the helper with SIGKILL, as a crash would, and waits for its end.
    void kill();

private:
    QProcess *m_process = nullptr;
    int m_port;
    QString m_dataDir;
    mutable QByteArray m_log;
};

// The app's side of the connection, made from inside the client namespace.
class AppClient {
public:
    AppClient(const QString &ns, int port);
    bool connected() const;
    void send(const proto::Request &request);
    void sendLine(const QByteArray &line);
    // The first event from now on (earlier ones included when not yet taken)
    // that matches, within the time; the events before it are taken too.
    std::optional<proto::Event> waitFor(const std::function<bool(const proto::Event &)> &match, int timeoutMs = 20000);
    std::optional<proto::Event> waitForStage(const QString &stage, int timeoutMs = 20000);
    std::optional<proto::Event> waitForResult(int timeoutMs = 40000);
    // Every event received so far.
    const std::vector<proto::Event> &events() const { return m_events; }
    // The helper closed the connection.
    bool waitClosed(int timeoutMs = 10000);
    void close();

private:
    void pump();

    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_buffer;
    std::vector<proto::Event> m_events;
    size_t m_taken = 0;
};

proto::Request startRequest(const QString &profile, const QString &name = QStringLiteral("e2e"),
                            const QString &user = {}, const QString &password = {});
proto::Request opRequest(const QString &op);

} // namespace lumaris::helper::e2e
