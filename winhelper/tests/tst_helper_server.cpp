// The loopback server with real sockets: greeting, request order, the app
// authoriser, take-over by a newer connection and the wind-down when the
// active app goes away.

#include "fakes/fake_tunnel_parts.h"

#include "proto/line_reader.h"
#include "server/app_socket.h"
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
        srv = std::make_unique<server::Server>(server::Server::Options{mgr.get(), auth, "9.9.9+test", log, diagnose});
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

    void authoriserComparesTheProgramImage_data()
    {
        QTest::addColumn<bool>("allowed");
        QTest::newRow("this program, with a redundant element") << true;
        QTest::newRow("another program") << false;
    }
    void authoriserComparesTheProgramImage()
    {
        QFETCH(bool, allowed);
        const QString self = QFile::symLinkTarget("/proc/self/exe");
        const QString listed = allowed ? QFileInfo(self).path() + "/./" + QFileInfo(self).fileName() : self + "-other";
        Rig rig(std::make_shared<server::ProcessAuthorizer>(QStringList{listed}, false));
        Peer app(rig.port());
        if (allowed) {
            QVERIFY(app.waitFor(isType("hello")));
        } else {
            QVERIFY(app.waitClosed());
            QVERIFY(app.buffer.isEmpty()); // a refused peer hears nothing
            QVERIFY(rig.logText.contains("msg=\"refused app connection\""));
            QVERIFY(rig.logText.contains("is not the Lumaris app"));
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
    }

    // A burst of connections from another user costs a few passes over the
    // system's descriptors, not one each, and the app that connects behind
    // the burst is greeted and answered.
    void burstOfForeignConnectionsIsCheckedInFewPasses()
    {
        constexpr int kBurst = 300;
        const QString self = QFile::symLinkTarget("/proc/self/exe");
        auto auth = std::make_shared<server::ProcessAuthorizer>(QStringList{self}, false);
        Rig rig(auth);

        // Another user's shell opens the connections and keeps them.
        QProcess other;
        other.setProgram("/bin/bash");
        other.setArguments({"-c", QStringLiteral("for i in $(seq %1); do exec {fd}<>/dev/tcp/127.0.0.1/%2 || exit 1; done; "
                                                 "echo ready; sleep 60").arg(kBurst).arg(rig.port())});
        const bool root = ::geteuid() == 0;
        if (root) {
            other.setChildProcessModifier([] {
                const gid_t nobody = 65534;
                if (::setgroups(1, &nobody) != 0 || ::setgid(nobody) != 0 || ::setuid(65534) != 0)
                    ::_exit(99);
            });
        }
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
        QVERIFY(lumaris::testing::waitUntil([&] { return rig.logText.count("refused app connection") == kBurst; }, 20000));
        QVERIFY2(auth->lookups() <= 2 * kBurst / server::kMaxUncheckedConnections + 2, qPrintable(QString::number(auth->lookups())));
        if (root)
            QVERIFY(rig.logText.contains("is not the Lumaris app"));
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
