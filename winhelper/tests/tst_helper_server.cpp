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
#include <QTemporaryDir>
#include <QTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace lumaris;
using namespace lumaris::helper;

namespace {

const QString kProfile = QStringLiteral("client\ndev tun\nremote 192.0.2.7 1194\n");

class AllowAll final : public server::Authorizer {
public:
    QCoro::Task<QString> allow(const server::AppSocket &) override { co_return QStringLiteral("/usr/lib/lumaris/lumaris"); }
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
                 server::DiagnoseFn diagnose = {})
    {
        tunnel::Config cfg;
        cfg.clock = clock;
        cfg.openVPN = QStringLiteral("/usr/sbin/openvpn");
        cfg.runDir = dir.filePath("run");
        cfg.launch = ovpn.launcher();
        cfg.killSwitch = ks;
        auto log = std::make_shared<StructuredLog>([this](const QByteArray &l) { logText += QString::fromUtf8(l); });
        cfg.logger = log;
        mgr = std::make_unique<tunnel::Manager>(cfg);
        srv = std::make_unique<server::Server>(server::Server::Options{mgr.get(), auth, "9.9.9+test", log, diagnose, clock});
        listener.setListenBacklogSize(1024); // a burst of connections waits in the system
        listener.listen(QHostAddress::LocalHost, 0);
        serving = SharedFuture<void>::fromTask(srv->serve(listener));
    }
    ~Rig()
    {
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
