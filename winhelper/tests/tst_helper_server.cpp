// The loopback server with real sockets: greeting, request order, the app
// authoriser, take-over by a newer connection and the wind-down when the
// active app goes away.

#include "fakes/fake_tunnel_parts.h"

#include "proto/line_reader.h"
#include "server/app_socket.h"
#include "server/process_authorizer.h"
#include "server/server.h"
#include "tunnel/manager.h"

#include <fake_clock.h>
#include <test_support.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace lumaris;
using namespace lumaris::helper;

namespace {

const QString kProfile = QStringLiteral("client\ndev tun\nremote 192.0.2.7 1194\n");

// How a subordinate-id flood ended (the child's exit code).
enum FloodEnd { floodRefused = 0, floodNoConnect = 2, floodAnswered = 3, floodNoNamespace = 4, floodNoId = 5 };

// The child of a fork: as nobody, in a user and mount namespace of its own
// whose ids 0 .. ids-1 the parent maps (after the byte on `ready`, before the
// byte on `go`), connects once as each of them, and waits for the helper to
// close each connection without a word. Only system calls: it runs in the
// fork of a process with threads.
int floodFromSubordinateIds(int ready, int go, quint16 port, int ids)
{
    const gid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0)
        return floodNoNamespace;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return floodNoNamespace;
    char byte = 1;
    if (::write(ready, &byte, 1) != 1 || ::read(go, &byte, 1) != 1)
        return floodNoNamespace;
    for (int id = 0; id < ids; ++id) {
        // A socket belongs to the file-system id of its maker.
        ::setfsuid(uid_t(id));
        if (::setfsuid(uid_t(-1)) != id)
            return floodNoId;
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
            return floodNoConnect;
        const ssize_t n = ::read(s, &byte, 1);
        ::close(s);
        if (n > 0)
            return floodAnswered;
    }
    return floodRefused;
}

// The refusals a log counts, over its throttled lines.
int refusalsCounted(const QString &log)
{
    static const QRegularExpression counted(QStringLiteral("msg=\"refused app connection[^\n]*count=(\\d+)"));
    int sum = 0;
    for (auto it = counted.globalMatch(log); it.hasNext();)
        sum += it.next().captured(1).toInt();
    return sum;
}

// Admits every peer as the installed app of `user` (this process's own by
// default): the next connection's user is set before it connects.
class AllowAll final : public server::Authorizer {
public:
    QCoro::Task<server::AppPeer> allow(const server::AppSocket &) override
    {
        co_return server::AppPeer{QStringLiteral("/usr/lib/lumaris/lumaris"), user};
    }
    std::optional<quint32> user = quint32(::geteuid());
};

struct Peer {
    explicit Peer(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.waitForConnected(3000);
    }
    void send(const QByteArray &line)
    {
        socket.write(line + "\n");
        socket.flush();
    }
    // Events received until the predicate holds (or the time is up).
    std::optional<proto::Event> waitFor(std::function<bool(const proto::Event &)> match, int ms = 5000)
    {
        std::optional<proto::Event> found;
        lumaris::testing::waitUntil(
            [&] {
                buffer += socket.readAll();
                qsizetype nl;
                while (!found && (nl = buffer.indexOf('\n')) >= 0) {
                    auto e = proto::decodeEvent(buffer.left(nl));
                    buffer.remove(0, nl + 1);
                    if (e) {
                        events.push_back(*e);
                        if (match(*e))
                            found = e;
                    }
                }
                return found.has_value();
            },
            ms);
        return found;
    }
    bool waitClosed(int ms = 5000)
    {
        return lumaris::testing::waitUntil(
            [&] {
                buffer += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            ms);
    }
    QTcpSocket socket;
    QByteArray buffer;
    std::vector<proto::Event> events;
};

auto isType(const char *t)
{
    return [t](const proto::Event &e) { return e.type == QLatin1String(t); };
}

struct Rig {
    explicit Rig(std::shared_ptr<server::Authorizer> auth = std::make_shared<AllowAll>(), Clock *clock = nullptr,
                 server::DiagnoseFn diagnose = {}, std::shared_ptr<server::SubordinateIds> owners = {})
    {
        tunnel::Config cfg;
        cfg.clock = clock;
        cfg.openVPN = QStringLiteral("/usr/sbin/openvpn");
        cfg.runDir = dir.filePath("run");
        cfg.launch = ovpn.launcher();
        cfg.killSwitch = ks;
        // A start waits here while `preparing` is held.
        cfg.prepare = [this]() -> QCoro::Task<> {
            if (preparing)
                co_await preparing->future();
        };
        auto log = std::make_shared<StructuredLog>([this](const QByteArray &l) { logText += QString::fromUtf8(l); });
        cfg.logger = log;
        mgr = std::make_unique<tunnel::Manager>(cfg);
        srv = std::make_unique<server::Server>(
            server::Server::Options{mgr.get(), auth, "9.9.9+test", log, diagnose, clock, std::move(owners)});
        listener.setListenBacklogSize(1024); // a burst of connections waits in the system
        listener.listen(QHostAddress::LocalHost, 0);
        serving = SharedFuture<void>::fromTask(srv->serve(listener));
    }
    ~Rig()
    {
        if (preparing)
            preparing->trySetValue();
        if (mgr->running()) {
            auto f = SharedFuture<void>::fromTask(mgr->stop());
            lumaris::testing::waitUntil([&] { return f.isReady(); });
        }
        srv->close();
        lumaris::testing::waitUntil([&] { return serving.isReady() && srv->connections() == 0; });
    }
    quint16 port() const { return listener.serverPort(); }

    QTemporaryDir dir;
    fakes::FakeOpenVPN ovpn;
    std::optional<Promise<void>> preparing;
    std::shared_ptr<fakes::FakeKillSwitch> ks = std::make_shared<fakes::FakeKillSwitch>();
    std::unique_ptr<tunnel::Manager> mgr;
    std::unique_ptr<server::Server> srv;
    server::AppListener listener;
    SharedFuture<void> serving;
    QString logText;
};

} // namespace

class TstHelperServer : public QObject {
    Q_OBJECT

private slots:
    void greetsAndAnswersInOrder()
    {
        Rig rig;
        Peer app(rig.port());
        const auto hello = app.waitFor(isType("hello"));
        QVERIFY(hello);
        QCOMPARE(hello->version, QStringLiteral("9.9.9+test"));
        app.send(R"({"op":"status"})");
        app.send(R"({"op":"Start"})");
        app.send(R"({"op":"release"})");
        const auto unknown = app.waitFor(isType("result"));
        QVERIFY(unknown);
        QCOMPARE(unknown->error, QStringLiteral("unknown op Start"));
        QCOMPARE(app.events.size(), size_t(3)); // hello, hello (status), result
        QCOMPARE(app.events[1].type, QStringLiteral("hello"));
        QVERIFY(app.waitFor([](auto &e) { return e.type == "result" && e.ok; }));

        // A line that is no request ends the connection without an answer.
        app.send("");
        QVERIFY(app.waitClosed());
        QVERIFY(rig.logText.contains("msg=\"app connection\" error=\"request is not JSON\""));
    }

    // The installed app is a file of root's (a copy of bash here, which runs
    // a small peer script); each case is a real process that connects.
    void authoriserAdmitsTheInstalledAppOfAdmittedUsersOnly_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("refusal"); // empty: admitted
        QTest::newRow("the installed app, run by root") << "root" << "" << "";
        QTest::newRow("the installed app, run by a user outside the group")
            << "nobody" << "" << "user nobody (uid 65534) is not root and not in the group lumaris";
        QTest::newRow("the installed app, run by a member of the group") << "nobody" << "nogroup" << "";
        QTest::newRow("a copy of the app at another path") << "copy" << "" << "is not the Lumaris app";
        QTest::newRow("another program mounted over the app's path") << "overlay" << "" << "is not the Lumaris app";
        QTest::newRow("a user's own namespaces with their program at the app's path")
            << "takeover" << "nogroup" << "is in another user namespace";
        QTest::newRow("an installed app that others may write") << "writable" << "" << "is not root's alone";
    }
    void authoriserAdmitsTheInstalledAppOfAdmittedUsersOnly()
    {
        QFETCH(QString, how);
        QFETCH(QString, group);
        QFETCH(QString, refusal);
        if (::geteuid() != 0)
            QSKIP("needs root: the peers run as other users and in namespaces of their own");
        // Root's folder that everyone may enter (QTemporaryDir makes its own 0700).
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/lumaris-auth-XXXXXX"));
        QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7755)));
        const QString app = dir.filePath("app/lumaris");
        const QString copy = dir.filePath("other/lumaris");
        const QString peer = dir.filePath("peer.sh");
        QVERIFY(QDir().mkpath(dir.filePath("app")) && QDir().mkpath(dir.filePath("other")));
        QVERIFY(QFile::copy("/bin/bash", app) && QFile::copy("/bin/bash", copy));
        QFile script(peer);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("exec 3<>/dev/tcp/127.0.0.1/$1 || exit 3\nIFS= read -r -t 5 line <&3\nprintf '%s\\n' \"$line\"\n");
        script.close();
        if (how == "writable")
            QVERIFY(QFile::setPermissions(app, QFileDevice::Permissions(0x7777)));

        server::ProcessAuthorizer::Options options;
        options.apps = {app};
        if (!group.isEmpty())
            options.group = group;
        Rig rig(std::make_shared<server::ProcessAuthorizer>(options));
        const QString port = QString::number(rig.port());
        const QStringList asNobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        const QString overlay = QStringLiteral("mount --bind /bin/bash \"$0\" && exec \"$0\" \"$1\" \"$2\"");
        QStringList command;
        if (how == "root" || how == "writable")
            command = {app, peer, port};
        else if (how == "nobody")
            command = asNobody + QStringList{app, peer, port};
        else if (how == "copy")
            command = {copy, peer, port};
        else if (how == "overlay")
            command = {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", overlay, app, peer, port};
        else if (how == "takeover")
            command = asNobody + QStringList{"unshare", "-Urm", "/bin/sh", "-c", overlay, app, peer, port};

        QProcess p;
        p.start(command.first(), command.mid(1));
        QVERIFY(p.waitForStarted(5000));
        QVERIFY(lumaris::testing::waitUntil([&] { return p.state() == QProcess::NotRunning; }, 15000));
        const QByteArray out = p.readAllStandardOutput();
        const QByteArray err = p.readAllStandardError();
        if (how == "takeover" && err.contains("unshare"))
            QSKIP(qPrintable("this machine does not let users make namespaces: " + QString::fromUtf8(err)));
        if (refusal.isEmpty()) {
            QVERIFY2(out.contains("\"type\":\"hello\""), qPrintable(out + err + rig.logText));
        } else {
            // A refused peer hears nothing, and the refusal says why.
            QVERIFY2(out.trimmed().isEmpty(), out.constData());
            QVERIFY(lumaris::testing::waitUntil([&] { return rig.logText.contains("refused app connection"); }));
            QVERIFY2(rig.logText.contains(refusal), qPrintable(rig.logText + err));
        }
    }

    void newerConnectionTakesOverAndTheLastOneWindsDown()
    {
        Rig rig;
        Peer first(rig.port());
        QVERIFY(first.waitFor(isType("hello")));
        first.send(proto::encodeRequest([] {
            proto::Request r;
            r.op = "start";
            r.profile = kProfile;
            r.name = "one";
            return r;
        }()));
        QVERIFY(first.waitFor([](auto &e) { return e.type == "result" && e.ok; }));
        rig.ks->m_active = true; // as if a CONNECTED had engaged it

        Peer second(rig.port());
        const auto hello = second.waitFor(isType("hello"));
        QVERIFY(hello);
        QVERIFY(hello->running);
        QVERIFY(hello->killSwitch);
        QVERIFY(first.waitClosed());
        QVERIFY(rig.mgr->running()); // a take-over leaves the tunnel alone

        rig.ovpn.last()->sendLine(">STATE:1,CONNECTED,SUCCESS,,");
        QVERIFY(second.waitFor([](auto &e) { return e.type == "stage" && e.stage == "CONNECTED"; }));

        second.socket.abort();
        QVERIFY(lumaris::testing::waitUntil([&] { return !rig.mgr->running() && !rig.ks->active(); }));
        QVERIFY(rig.ovpn.last()->commands().contains("signal SIGTERM"));
        QVERIFY(rig.logText.contains("msg=\"app disconnected: stopping the tunnel\""));
        QVERIFY(rig.logText.contains("asked=false"));
    }

    void killSwitchGoesWithTheAppEvenWithoutTunnel()
    {
        Rig rig;
        rig.ks->m_active = true;
        {
            Peer app(rig.port());
            QVERIFY(app.waitFor(isType("hello")));
            app.send(R"({"op":"stop","keep_kill_switch":true})");
            QVERIFY(app.waitFor(isType("result")));
            QVERIFY(rig.ks->active());
        }
        QVERIFY(lumaris::testing::waitUntil([&] { return !rig.ks->active(); }));
        // The kill switch an app asks for without a tunnel (it found the
        // helper again after the helper ended) goes with that app too.
        {
            Peer app(rig.port());
            QVERIFY(app.waitFor(isType("hello")));
            app.send(R"({"op":"block","allow_lan":true})");
            const auto result = app.waitFor(isType("result"));
            QVERIFY(result && result->ok);
            QVERIFY(rig.ks->active() && rig.ks->lastAllowLAN);
        }
        QVERIFY(lumaris::testing::waitUntil([&] { return !rig.ks->active(); }));
    }

    // Users of one machine: a newer connection takes over from the same
    // user's (the app started again), from anyone's while nothing of theirs
    // is up, and root's always. Any other is told that the VPN is in use and
    // closed, and the first user keeps the tunnel, the kill switch and the
    // connection.
    void takeOverBetweenUsers_data()
    {
        QTest::addColumn<quint32>("first");
        QTest::addColumn<quint32>("second");
        QTest::addColumn<QString>("up"); // "tunnel", "kill switch", "start" or "nothing"
        QTest::addColumn<bool>("takesOver");
        QTest::newRow("the same user's app again, tunnel up") << 1000u << 1000u << "tunnel" << true;
        QTest::newRow("another user, tunnel up") << 1000u << 1001u << "tunnel" << false;
        QTest::newRow("another user, the kill switch kept after a loss") << 1000u << 1001u << "kill switch" << false;
        QTest::newRow("another user, while a start is prepared") << 1000u << 1001u << "start" << false;
        QTest::newRow("another user, nothing up") << 1000u << 1001u << "nothing" << true;
        QTest::newRow("root, over another user's tunnel") << 1000u << 0u << "tunnel" << true;
        QTest::newRow("a user, over root's tunnel") << 0u << 1000u << "tunnel" << false;
    }
    void takeOverBetweenUsers()
    {
        QFETCH(quint32, first);
        QFETCH(quint32, second);
        QFETCH(QString, up);
        QFETCH(bool, takesOver);
        auto auth = std::make_shared<AllowAll>();
        Rig rig(auth);
        auth->user = first;
        Peer one(rig.port());
        QVERIFY(one.waitFor(isType("hello")));
        const auto started = [](const proto::Event &e) { return e.type == "result" && e.ok; };
        if (up == "start")
            rig.preparing.emplace();
        if (up == "tunnel" || up == "start")
            one.send(R"({"op":"start","profile":"client\nremote 192.0.2.7 1194\n","name":"one"})");
        if (up == "tunnel")
            QVERIFY(one.waitFor(started));
        if (up == "start")
            QVERIFY(lumaris::testing::waitUntil([&] { return rig.logText.contains("msg=start"); }));
        if (up == "tunnel" || up == "kill switch")
            rig.ks->m_active = true;

        auth->user = second;
        Peer two(rig.port());
        if (takesOver) {
            QVERIFY(two.waitFor(isType("hello")));
            QVERIFY(one.waitClosed());
        } else {
            const auto refused = two.waitFor(isType("result"));
            QVERIFY(refused);
            QCOMPARE(refused->error, QString::fromLatin1(server::kInUseError));
            QCOMPARE(refused->kind, QString::fromLatin1(server::kInUseKind));
            QVERIFY(two.waitClosed());
            QCOMPARE(two.events.size(), size_t(1));
            QVERIFY2(rig.logText.contains("refused app connection"), qPrintable(rig.logText));
            // The first app is still the one served (its start first).
            if (up == "start") {
                rig.preparing->trySetValue();
                QVERIFY(one.waitFor(started));
            }
            one.send(R"({"op":"status"})");
            QVERIFY(one.waitFor(isType("hello")));
        }
        // Nothing that was up went down.
        QCOMPARE(rig.mgr->running(), up == "tunnel" || (up == "start" && !takesOver));
        QCOMPARE(rig.ks->active(), up == "tunnel" || up == "kill switch");
    }

    // A burst of connections from another user is refused on the kernel's
    // word about each socket's user, without a pass over the system's
    // descriptors, and written to the log once per window with a count; the
    // app that connects behind the burst is greeted and answered.
    void burstOfForeignConnectionsIsRefusedCheaplyAndLoggedOnce()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to connect as another user");
        constexpr int kBurst = 300;
        lumaris::testing::FakeClock clock;
        server::ProcessAuthorizer::Options options;
        options.apps = {QFile::symLinkTarget("/proc/self/exe")};
        auto auth = std::make_shared<server::ProcessAuthorizer>(options);
        Rig rig(auth, &clock);

        // Another user's shell opens the connections and keeps them.
        QProcess other;
        other.setProgram("/bin/bash");
        other.setArguments({"-c", QStringLiteral("for i in $(seq %1); do exec {fd}<>/dev/tcp/127.0.0.1/%2 || exit 1; done; "
                                                 "echo ready; sleep 60").arg(kBurst).arg(rig.port())});
        other.setChildProcessModifier([] {
            const gid_t nobody = 65534;
            if (::setgroups(1, &nobody) != 0 || ::setgid(nobody) != 0 || ::setuid(65534) != 0)
                ::_exit(99);
        });
        other.start();
        auto stopOther = qScopeGuard([&] {
            other.kill();
            other.waitForFinished(3000);
        });
        // The event loop does not run meanwhile: the whole burst waits in the system.
        QVERIFY2(other.waitForReadyRead(20000) && other.readAll().contains("ready"), other.readAllStandardError().constData());
        Peer app(rig.port());

        QVERIFY(app.waitFor(isType("hello"), 20000));
        app.send(R"({"op":"status"})");
        QVERIFY(app.waitFor(isType("hello")));
        QCOMPARE(auth->lookups(), 1); // the app's own
        QCOMPARE(rig.logText.count("refused app connection"), 1);
        QVERIFY(rig.logText.contains("user nobody (uid 65534) is not root and not in the group lumaris"));
        QVERIFY(rig.logText.contains("count=1"));
        clock.advance(server::kRefusalLogWindow);
        QCOMPARE(rig.logText.count("refused app connection"), 2);
        QVERIFY2(rig.logText.contains(QStringLiteral("count=%1").arg(kBurst - 1)), qPrintable(rig.logText));
    }

    // A user who maps her subordinate ids into a namespace of her own and
    // connects once as each of 3,000 of them is still one user: her
    // refusals take one line per window. Ids of no user's range are held to
    // the limit of lines that all users share. Either way every refusal is
    // counted and the log grows by little.
    void subordinateIdsAreRefusedAsTheirOwner_data()
    {
        QTest::addColumn<bool>("listed"); // the ids are in nobody's range of the subordinate id file
        QTest::newRow("a user's subordinate ids") << true;
        QTest::newRow("ids of no user's range") << false;
    }
    void subordinateIdsAreRefusedAsTheirOwner()
    {
        QFETCH(bool, listed);
        if (::geteuid() != 0)
            QSKIP("needs root to map another user's namespace");
        constexpr int kIds = 3000;
        constexpr int kFirstId = 300000;
        QTemporaryDir dir;
        const QString subuid = dir.filePath("subuid");
        QFile file(subuid);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("root:100000:65536\nnobody:%1:65536\n").arg(listed ? kFirstId : 500000).toUtf8());
        file.close();
        lumaris::testing::FakeClock clock;
        server::ProcessAuthorizer::Options options;
        options.apps = {QFile::symLinkTarget("/proc/self/exe")};
        options.clock = &clock;
        Rig rig(std::make_shared<server::ProcessAuthorizer>(options), &clock, {},
                std::make_shared<server::SubordinateIds>(subuid));

        int ready[2], go[2];
        QVERIFY(::pipe2(ready, O_CLOEXEC) == 0 && ::pipe2(go, O_CLOEXEC) == 0);
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(floodFromSubordinateIds(ready[1], go[0], rig.port(), kIds));
        ::close(ready[1]);
        ::close(go[0]);
        int status = -1;
        auto reap = qScopeGuard([&] {
            ::close(go[1]);
            if (status < 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
            }
            ::close(ready[0]);
        });
        char byte = 0;
        if (::read(ready[0], &byte, 1) == 1) {
            QFile map(QStringLiteral("/proc/%1/uid_map").arg(child));
            QVERIFY(map.open(QIODevice::WriteOnly));
            QVERIFY(map.write(QStringLiteral("0 %1 %2\n").arg(kFirstId).arg(kIds).toUtf8()) > 0);
            map.close();
            QCOMPARE(::write(go[1], &byte, 1), 1);
        }
        QVERIFY(lumaris::testing::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 180000));
        QVERIFY(WIFEXITED(status));
        if (WEXITSTATUS(status) == floodNoNamespace)
            QSKIP("this machine does not let users make namespaces");
        QCOMPARE(WEXITSTATUS(status), int(floodRefused));

        const int linesAtOnce = int(rig.logText.count(QStringLiteral("msg=\"refused app connection")));
        clock.advance(server::kRefusalLogWindow);
        clock.advance(server::kRefusalLogWindow);
        QCOMPARE(refusalsCounted(rig.logText), kIds);
        if (listed) {
            QCOMPARE(linesAtOnce, 1);
            QVERIFY2(rig.logText.contains(QStringLiteral("owner=\"uid 65534\"")), qPrintable(rig.logText));
        } else {
            QCOMPARE(linesAtOnce, server::kMaxRefusalLines);
        }
        const qsizetype grown = rig.logText.toUtf8().size();
        qInfo("%d refused connections from as many ids wrote %lld bytes", kIds, qlonglong(grown));
        QVERIFY2(grown <= 64 * 1024, qPrintable(QString::number(grown)));
    }

    // The newest app is greeted at once, also while the tunnel of the app
    // before it is still stopping; its requests are answered after that stop.
    void helloDoesNotWaitForTheOldTunnelToStop()
    {
        lumaris::testing::FakeClock clock;
        Rig rig(std::make_shared<AllowAll>(), &clock);
        rig.ovpn.ignoreSigterm = true;
        rig.ks->m_active = true;
        {
            Peer first(rig.port());
            QVERIFY(first.waitFor(isType("hello")));
            first.send(R"({"op":"start","profile":"client\nremote 192.0.2.7 1194\n","name":"one"})");
            QVERIFY(first.waitFor([](auto &e) { return e.type == "result" && e.ok; }));
        }
        QVERIFY(lumaris::testing::waitUntil([&] { return rig.ovpn.last()->commands().contains("signal SIGTERM"); }));

        Peer second(rig.port());
        const auto hello = second.waitFor(isType("hello"), 2000);
        QVERIFY(hello);
        QVERIFY(hello->running); // still stopping
        second.send(R"({"op":"status"})");
        QVERIFY(!second.waitFor(isType("hello"), 200));

        clock.advance(tunnel::kStopKillAfter); // OpenVPN ignored SIGTERM: it is killed now
        const auto status = second.waitFor(isType("hello"));
        QVERIFY(status);
        QVERIFY(!status->running);
        QVERIFY(!rig.ks->active());
        // The old tunnel's end and the kill switch's release came before the answer.
        QVERIFY(std::any_of(second.events.begin(), second.events.end(),
                            [](auto &e) { return e.type == "stage" && e.stage == "STOPPED" && e.asked == false; }));
        QVERIFY(std::any_of(second.events.begin(), second.events.end(), [](auto &e) { return e.type == "killswitch"; }));
    }

    // A request that ends the stream (no line feed, or a half-closed
    // connection) is answered before the helper closes.
    void lastRequestIsAnsweredBeforeTheClose_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("last line without line feed") << QByteArray(R"({"op":"release"})");
        QTest::newRow("full line, then half-closed") << QByteArray("{\"op\":\"release\"}\n");
    }
    void lastRequestIsAnsweredBeforeTheClose()
    {
        QFETCH(QByteArray, bytes);
        Rig rig;
        Peer app(rig.port());
        QVERIFY(app.waitFor(isType("hello")));
        app.socket.write(bytes);
        QVERIFY(app.socket.waitForBytesWritten(2000));
        QCOMPARE(::shutdown(int(app.socket.socketDescriptor()), SHUT_WR), 0);
        QVERIFY(app.waitClosed());
        app.waitFor(isType("result"), 0);
        QVERIFY(std::any_of(app.events.begin(), app.events.end(), [](auto &e) { return e.type == "result" && e.ok; }));
    }

    // An app that sends requests and never reads the answers: the helper
    // stops taking requests while answers pile up, and loses none of them
    // once the app reads again.
    // Answers and events are single short lines, sent at once rather than
    // held back until the app acknowledges the previous one.
    void appConnectionIsLowDelay()
    {
        server::AppListener listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        QTcpSocket app;
        app.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QVERIFY(app.waitForConnected(2000));
        std::unique_ptr<server::AppSocket> connection;
        QVERIFY(lumaris::testing::waitUntil([&] {
            connection.reset(listener.nextAppConnection());
            return connection != nullptr;
        }));
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        QCOMPARE(::getsockopt(int(connection->socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        QVERIFY(noDelay != 0);
    }

    void appThatNeverReadsIsNotReadEither()
    {
        // Answers of about 1 KiB to requests of 18 bytes.
        int diagnosed = 0;
        proto::Diagnosis big;
        for (int i = 0; i < 20; ++i)
            big.vpnAdapters.append({QStringLiteral("adapter %1 ").arg(i) + QString(30, u'x'), QStringLiteral("other_vpn")});
        Rig rig(std::make_shared<AllowAll>(), nullptr, [&]() -> QCoro::Task<proto::Diagnosis> {
            ++diagnosed;
            co_return std::as_const(big);
        });
        Peer app(rig.port());
        QVERIFY(app.waitFor(isType("hello")));
        app.socket.setReadBufferSize(65536); // this app takes no more than that from the system
        constexpr int kRequests = 20000; // 20 MiB of answers
        app.socket.write(QByteArray(R"({"op":"diagnose"})" "\n").repeated(kRequests));
        // Until the helper has stopped taking requests for a while.
        int seen = -1, still = 0;
        QVERIFY(lumaris::testing::waitUntil([&] {
            still = diagnosed == seen ? still + 1 : 0;
            seen = diagnosed;
            return still >= 30;
        }, 20000));
        QVERIFY2(diagnosed < kRequests / 2, qPrintable(QString::number(diagnosed)));

        int answers = 0;
        QByteArray buffer;
        QVERIFY(lumaris::testing::waitUntil([&] {
            buffer += app.socket.readAll();
            const qsizetype complete = buffer.lastIndexOf('\n') + 1;
            answers += int(buffer.first(complete).count("\"type\":\"diagnosis\""));
            buffer.remove(0, complete);
            return answers >= kRequests;
        }, 60000));
        QCOMPARE(answers, kRequests);
        QCOMPARE(diagnosed, kRequests);
    }

    void closedConnectionEndsItsReaderWithBytesUnread()
    {
        // A connection closed by us (a newer app took over) while part of a
        // request sat in its buffer: the reader must see the end, not spin
        // on bytes that can no longer be read.
        server::AppListener listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        QTcpSocket app;
        app.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QVERIFY(app.waitForConnected(3000));
        server::AppSocket *socket = nullptr;
        QVERIFY(lumaris::testing::waitUntil([&] { return (socket = listener.nextAppConnection()) != nullptr; }));
        std::unique_ptr<server::AppSocket> owned(socket);
        app.write("{\"op\":\"sta");
        app.flush();
        QVERIFY(lumaris::testing::waitUntil([&] { return socket->bytesAvailable() > 0; }));
        socket->abort();
        QCOMPARE(socket->bytesAvailable(), 0);
        proto::LineReader reader(socket, [](QByteArrayView data, bool atEnd) { return proto::splitLines(data, atEnd); }, 1024);
        const auto result = lumaris::testing::runTask(reader.next(), 3000);
        QCOMPARE(int(result.status), int(proto::LineReader::Status::end));
    }
};

QTEST_GUILESS_MAIN(TstHelperServer)
#include "tst_helper_server.moc"
