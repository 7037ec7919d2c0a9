// The loopback server with real sockets: greeting, request order, the app
// authoriser, take-over by a newer connection and the wind-down when the
// active app goes away.

#include "fakes/fake_tunnel_parts.h"

#include "server/server.h"
#include "tunnel/manager.h"

#include <test_support.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace lumaris;
using namespace lumaris::helper;

namespace {

const QString kProfile = QStringLiteral("client\ndev tun\nremote 192.0.2.7 1194\n");

class AllowAll final : public server::Authorizer {
public:
    QString allow(const QTcpSocket &) override { return QStringLiteral("/usr/lib/lumaris/lumaris"); }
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
    explicit Rig(std::shared_ptr<server::Authorizer> auth = std::make_shared<AllowAll>())
    {
        tunnel::Config cfg;
        cfg.openVPN = QStringLiteral("/usr/sbin/openvpn");
        cfg.runDir = dir.filePath("run");
        cfg.launch = ovpn.launcher();
        cfg.killSwitch = ks;
        auto log = std::make_shared<StructuredLog>([this](const QByteArray &l) { logText += QString::fromUtf8(l); });
        cfg.logger = log;
        mgr = std::make_unique<tunnel::Manager>(cfg);
        srv = std::make_unique<server::Server>(server::Server::Options{mgr.get(), auth, "9.9.9+test", log, {}});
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
    QTcpServer listener;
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
};

QTEST_GUILESS_MAIN(TstHelperServer)
#include "tst_helper_server.moc"
