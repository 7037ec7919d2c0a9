// The helper as the app meets it: `lumaris-helper run` in a network
// namespace of its own, a real OpenVPN server in another, and the protocol
// spoken over the loopback connection. Needs root (namespaces, tun devices);
// skipped only where those are missing.

#include <lumaris_e2e/netns_world.h>

#include <QFile>
#include <QTest>

using namespace lumaris::helper;
using namespace lumaris::helper::e2e;

namespace {

const QString kUser = QStringLiteral("e2e-user-7f3k");
const QString kPassword = QStringLiteral("right \"horse\" battery");

#define REQUIRE_WORLD()                                                                                                \
    do {                                                                                                               \
        if (const QString why = whyNoWorld(); !why.isEmpty())                                                          \
            QSKIP(qPrintable(why));                                                                                    \
    } while (0)

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TstHelperEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void connectsTrafficFlowsAndStops_data()
    {
        QTest::addColumn<QString>("proto");
        QTest::addColumn<bool>("withPassword");
        QTest::newRow("udp") << "udp" << false;
        QTest::newRow("tcp with password") << "tcp" << true;
    }
    void connectsTrafficFlowsAndStops()
    {
        REQUIRE_WORLD();
        QFETCH(QString, proto);
        QFETCH(bool, withPassword);
        NetnsWorld world;
        QVERIFY(world.ok());
        TestPki pki(world.dir());
        QVERIFY(pki.ok);
        ServerOptions so;
        so.proto = proto;
        if (withPassword) {
            so.user = kUser;
            so.password = kPassword;
        }
        OpenVPNServer server(world, pki, so);
        QVERIFY2(server.waitReady(), qPrintable(server.log()));
        HelperProcess helper(world, {"-trace"});
        QVERIFY2(helper.waitListening(), qPrintable(helper.log()));

        // Without a tunnel the server's tunnel address is out of reach.
        QVERIFY(!world.tcpReaches(world.serverNs(), server.tunnelIp(), world.clientNs(), 500));

        AppClient app(world.clientNs(), helper.port());
        QVERIFY(app.connected());
        const auto hello = app.waitFor([](auto &e) { return e.type == "hello"; }, 5000);
        QVERIFY(hello);
        QCOMPARE(hello->version, QStringLiteral("0.1.12+617461d"));
        QVERIFY(!hello->running);

        const QString profile = clientProfile(world, pki, so, {"dhcp-option DNS 10.232.0.1"});
        app.send(startRequest(profile, "Test server", withPassword ? kUser : QString(), withPassword ? kPassword : QString()));
        const auto starting = app.waitForStage("STARTING", 10000);
        QVERIFY(starting);
        QCOMPARE(starting->detail, QStringLiteral("Test server"));
        const auto result = app.waitForResult();
        QVERIFY(result);
        QVERIFY2(result->ok, qPrintable(result->error + "\n" + helper.log()));
        QVERIFY2(app.waitForStage("CONNECTED", 30000), qPrintable(helper.log()));

        // The tunnel really carries traffic, and the adapter got its DNS.
        QVERIFY(world.tcpReaches(world.serverNs(), server.tunnelIp(), world.clientNs()));
        QVERIFY(app.waitFor([](auto &e) { return e.type == "traffic" && e.in > 0 && e.out > 0; }, 5000));
        QVERIFY(readAll(world.clientResolvConf()).contains("nameserver 10.232.0.1"));
        const QStringList stages = [&] {
            QStringList s;
            for (const auto &e : app.events())
                if (e.type == "stage")
                    s << e.stage;
            return s;
        }();
        QVERIFY2(stages.contains("WAIT") || stages.contains("AUTH") || stages.contains("GET_CONFIG"), qPrintable(stages.join(',')));

        app.send(opRequest("stop"));
        const auto stopped = app.waitForStage("STOPPED", 40000);
        QVERIFY(stopped);
        QCOMPARE(stopped->asked, std::optional<bool>(true));
        QCOMPARE(stopped->code, std::optional<qint64>(0));
        QCOMPARE(stopped->detail, QStringLiteral("exited"));
        QVERIFY(app.waitForResult());
        QCOMPARE(readAll(world.clientResolvConf()), QByteArray("nameserver 10.231.0.53\n"));

        // Neither credential reaches the helper's log, even with the trace on.
        const QString log = helper.log();
        QVERIFY(log.contains("mgmt <<"));
        QVERIFY(!log.contains(kUser));
        QVERIFY(!log.contains("horse"));
    }

    void refusalsOfStart_data()
    {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("kind");
        QTest::newRow("credentials missing") << "nocreds" << "this profile needs a username and password" << "profile";
        QTest::newRow("openvpn refuses the profile") << "refused"
                                                     << "management: openvpn exited before connecting to management" << "profile";
    }
    void refusalsOfStart()
    {
        REQUIRE_WORLD();
        QFETCH(QString, case_);
        QFETCH(QString, error);
        QFETCH(QString, kind);
        NetnsWorld world;
        QVERIFY(world.ok());
        TestPki pki(world.dir());
        QVERIFY(pki.ok);
        HelperProcess helper(world);
        QVERIFY2(helper.waitListening(), qPrintable(helper.log()));
        AppClient app(world.clientNs(), helper.port());
        ServerOptions so;
        if (case_ == "nocreds")
            so.user = kUser;
        // An option the helper allows, with an argument openvpn refuses.
        const QString profile = clientProfile(world, pki, so, case_ == "refused" ? QStringList{"topology nonsense"} : QStringList{});
        app.send(startRequest(profile));
        const auto result = app.waitForResult();
        QVERIFY(result);
        QCOMPARE(result->error, error);
        QCOMPARE(result->kind, kind);
    }

    // A missing OpenVPN program is an error of the start, and the helper
    // goes on serving (it used to crash inside the process's own signal).
    void missingOpenvpnIsRefusedAndTheHelperLives()
    {
        REQUIRE_WORLD();
        NetnsWorld world;
        QVERIFY(world.ok());
        TestPki pki(world.dir());
        QVERIFY(pki.ok);
        HelperProcess helper(world, {"-openvpn", "/nonexistent/openvpn"});
        QVERIFY2(helper.waitListening(), qPrintable(helper.log()));
        AppClient app(world.clientNs(), helper.port());
        app.send(startRequest(clientProfile(world, pki, ServerOptions{})));
        QVERIFY(app.waitForStage("STARTING", 10000));
        const auto result = app.waitForResult();
        QVERIFY2(result, qPrintable(helper.log()));
        QVERIFY2(result->error.startsWith("start openvpn: exec: "), qPrintable(result->error));
        QCOMPARE(result->kind, QStringLiteral("other"));
        app.send(opRequest("status"));
        const auto status = app.waitFor([](auto &e) { return e.type == "hello"; }, 5000);
        QVERIFY2(status, qPrintable(helper.log()));
        QVERIFY(!status->running);
    }

    void wrongPasswordIsReportedAsAuthFailed()
    {
        REQUIRE_WORLD();
        NetnsWorld world;
        QVERIFY(world.ok());
        TestPki pki(world.dir());
        QVERIFY(pki.ok);
        ServerOptions so;
        so.user = kUser;
        so.password = kPassword;
        OpenVPNServer server(world, pki, so);
        QVERIFY2(server.waitReady(), qPrintable(server.log()));
        HelperProcess helper(world);
        QVERIFY2(helper.waitListening(), qPrintable(helper.log()));
        AppClient app(world.clientNs(), helper.port());
        app.send(startRequest(clientProfile(world, pki, so), "bad", kUser, "wrong"));
        const auto result = app.waitForResult();
        QVERIFY(result && result->ok);
        QVERIFY2(app.waitForStage("AUTH_FAILED", 30000), qPrintable(helper.log()));
        const auto stopped = app.waitForStage("STOPPED", 30000);
        QVERIFY(stopped);
        QCOMPARE(stopped->asked, std::optional<bool>(false));
    }

    void newerAppTakesOverAndTheTunnelEndsWithTheApp()
    {
        REQUIRE_WORLD();
        NetnsWorld world;
        QVERIFY(world.ok());
        TestPki pki(world.dir());
        QVERIFY(pki.ok);
        ServerOptions so;
        OpenVPNServer server(world, pki, so);
        QVERIFY2(server.waitReady(), qPrintable(server.log()));
        HelperProcess helper(world);
        QVERIFY2(helper.waitListening(), qPrintable(helper.log()));

        AppClient first(world.clientNs(), helper.port());
        first.send(startRequest(clientProfile(world, pki, so)));
        QVERIFY(first.waitForResult());
        QVERIFY2(first.waitForStage("CONNECTED", 30000), qPrintable(helper.log()));

        AppClient second(world.clientNs(), helper.port());
        const auto hello = second.waitFor([](auto &e) { return e.type == "hello"; }, 5000);
        QVERIFY(hello);
        QVERIFY(hello->running);
        QVERIFY(first.waitClosed());
        QVERIFY(second.waitFor([](auto &e) { return e.type == "traffic"; }, 5000));

        // The active app goes away: the tunnel goes with it.
        second.close();
        QVERIFY2(helper.waitLog("app disconnected: stopping the tunnel"), qPrintable(helper.log()));
        AppClient third(world.clientNs(), helper.port());
        QVERIFY(third.waitFor([](auto &e) { return e.type == "hello"; }, 40000));
        third.send(opRequest("status"));
        const auto status = third.waitFor([](auto &e) { return e.type == "hello"; }, 5000);
        QVERIFY(status);
        QVERIFY(!status->running);
        QVERIFY(helper.log().contains("msg=\"openvpn stopped\" detail=exited code=0 asked=false"));
    }
};

QTEST_GUILESS_MAIN(TstHelperEndToEnd)
#include "tst_helper_end_to_end.moc"
