// The helper as the app meets it: `lumaris-helper run` in a network
// namespace of its own, a real OpenVPN server in another, and the protocol
// spoken over the loopback connection. Needs root (namespaces, tun devices);
// skipped only where those are missing.

#include <lumaris_e2e/netns_world.h>

#include <test_support.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace lumaris::helper;
using namespace lumaris::helper::e2e;
using lumaris::testing::readFileBytes;

namespace {

const QString kUser = QStringLiteral("e2e-user-7f3k");
const QString kPassword = QStringLiteral("right \"horse\" battery");

#define REQUIRE_WORLD()                                                                                                \
    do {                                                                                                               \
        if (const QString why = whyNoWorld(); !why.isEmpty())                                                          \
            QSKIP(qPrintable(why));                                                                                    \
    } while (0)

bool writeText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// An installed app for the helper's normal mode: a file of root's that every
// user may run (a copy of bash, which runs a peer script: connect, print the
// first line the helper sends, if any), and a copy of it at another path.
struct InstalledApp {
    InstalledApp() : dir(QDir::tempPath() + QStringLiteral("/lumaris-app-XXXXXX"))
    {
        ok = dir.isValid() && QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7755))
            && QDir().mkpath(dir.filePath("app")) && QDir().mkpath(dir.filePath("other"))
            && QFile::copy("/bin/bash", program()) && QFile::copy("/bin/bash", copy())
            && writeText(peer(), "exec 3<>/dev/tcp/127.0.0.1/$1 || exit 3\nIFS= read -r -t 5 line <&3\nprintf '%s\\n' \"$line\"\n");
    }
    QString program() const { return dir.filePath("app/lumaris"); }
    QString copy() const { return dir.filePath("other/lumaris"); }
    QString peer() const { return dir.filePath("peer.sh"); }
    QTemporaryDir dir;
    bool ok = false;
};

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
        QVERIFY(readFileBytes(world.clientResolvConf()).contains("nameserver 10.232.0.1"));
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
        QCOMPARE(readFileBytes(world.clientResolvConf()), QByteArray("nameserver 10.231.0.53\n"));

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

    // The helper in normal mode admits its installed app and nothing that
    // merely looks like it: not a user's own program mounted at the app's
    // path in namespaces of their own, not a copy of the app, not the app in
    // the hands of a user outside the app group. The app is greeted before
    // and after.
    void onlyTheInstalledAppOfAdmittedUsersIsServed()
    {
        REQUIRE_WORLD();
        NetnsWorld world;
        QVERIFY(world.ok());
        InstalledApp app;
        QVERIFY(app.ok);
        // nobody is a member of the group here, daemon is not.
        HelperProcess helper(world, {"-app", app.program(), "-app-group", "nogroup"}, 47811, false);
        QVERIFY2(helper.waitListening(), qPrintable(helper.log()));
        const QString port = QString::number(helper.port());
        const QStringList as = {"setpriv", "--reuid=%1", "--regid=%1", "--clear-groups", "--"};
        const auto asUser = [&](const QString &user) {
            QStringList a = as;
            a[1] = a[1].arg(user);
            a[2] = a[2].arg(user == "nobody" ? QStringLiteral("nogroup") : user);
            return a;
        };
        const QString overlay = QStringLiteral("mount --bind /bin/bash \"$0\" && exec \"$0\" \"$1\" \"$2\"");
        const auto greeted = [&](const QStringList &command) {
            const Ran r = world.execIn(world.clientNs(), command.first(), command.mid(1));
            return r.output.contains("\"type\":\"hello\"");
        };

        QVERIFY2(greeted({app.program(), app.peer(), port}), qPrintable(helper.log()));
        const Ran takeover = world.execIn(world.clientNs(), "setpriv",
                                          asUser("nobody").mid(1) + QStringList{"unshare", "-Urm", "/bin/sh", "-c", overlay,
                                                                                app.program(), app.peer(), port});
        if (takeover.output.contains("unshare:"))
            QSKIP(qPrintable("this machine does not let users make namespaces: " + QString::fromUtf8(takeover.output)));
        QVERIFY2(!takeover.output.contains("hello"), takeover.output.constData());
        QVERIFY2(helper.waitLog("is in another user namespace"), qPrintable(helper.log()));
        QVERIFY(!greeted({app.copy(), app.peer(), port}));
        QVERIFY2(helper.waitLog("other/lumaris) is not the Lumaris app"), qPrintable(helper.log()));
        QVERIFY(!greeted(asUser("daemon") + QStringList{app.program(), app.peer(), port}));
        QVERIFY2(helper.waitLog("user daemon (uid 1) is not root and not in the group nogroup"), qPrintable(helper.log()));
        QVERIFY2(greeted(asUser("nobody") + QStringList{app.program(), app.peer(), port}), qPrintable(helper.log()));
        QVERIFY2(greeted({app.program(), app.peer(), port}), qPrintable(helper.log()));
    }

    // A connect that fails at once (its server's name does not resolve)
    // makes OpenVPN restart: the helper spaces out the restarts instead of
    // releasing each hold at once, so that 45 s of it stay a handful of
    // restarts and a small log.
    void fastFailingConnectRestartsRarely()
    {
        REQUIRE_WORLD();
        NetnsWorld world;
        QVERIFY(world.ok());
        TestPki pki(world.dir());
        QVERIFY(pki.ok);
        // Lookups fail at once: nothing answers on the resolver's port.
        QVERIFY(writeText(world.clientResolvConf(), "nameserver 127.0.0.1\n"));
        HelperProcess helper(world);
        QVERIFY2(helper.waitListening(), qPrintable(helper.log()));
        const QString openvpnLog = QDir(helper.dataDir()).filePath("logs/openvpn.log");
        const qint64 logBefore = QFileInfo(openvpnLog).size();

        AppClient app(world.clientNs(), helper.port());
        ServerOptions so;
        so.local = QStringLiteral("no-such-host.invalid");
        app.send(startRequest(clientProfile(world, pki, so)));
        const auto result = app.waitForResult();
        QVERIFY2(result && result->ok, qPrintable(helper.log()));
        // The app's own-profile deadline.
        QVERIFY(!app.waitForStage("CONNECTED", 45000));
        int restarts = 0;
        for (const auto &e : app.events())
            restarts += e.type == "stage" && e.stage == "RECONNECTING";
        const qint64 grown = QFileInfo(openvpnLog).size() - logBefore;
        app.send(opRequest("stop"));
        QVERIFY(app.waitForStage("STOPPED", 40000));

        qInfo("%d restarts in 45 s, openvpn.log grew by %lld bytes", restarts, grown);
        QVERIFY2(restarts >= 2, qPrintable(helper.log())); // it did fail and restart
        QVERIFY2(restarts <= 10, qPrintable(QString::number(restarts)));
        QVERIFY2(grown <= 64 * 1024, qPrintable(QString::number(grown)));
    }

    // A system bus that takes connections and never answers (a wedged bus
    // daemon). Connecting to a bus is one blocking call; the helper serves
    // all the same, and gives up on that bus after a second as on a resolved
    // that is not there. Here its start asks the bus first, to put back
    // resolved settings that an earlier run left.
    void aBusThatNeverAnswersHoldsNothingUp()
    {
        REQUIRE_WORLD();
        NetnsWorld world;
        QVERIFY(world.ok());
        // Listening and never accepting: a connect succeeds, then hears nothing.
        const QByteArray busPath = QFile::encodeName(QDir(world.dir()).filePath("wedged-bus"));
        const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(bus >= 0);
        auto closeBus = qScopeGuard([bus] { ::close(bus); });
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, busPath.constData(), sizeof address.sun_path - 1);
        QVERIFY(::bind(bus, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 && ::listen(bus, 8) == 0);
        const QString runDir = QDir(world.dir()).filePath("helper-data/run");
        QVERIFY(QDir().mkpath(runDir));
        QVERIFY(writeText(QDir(runDir).filePath("resolved.link"), "7\n"));

        HelperProcess helper(world, {}, 47811, true, QStringLiteral("unix:path=") + QFile::decodeName(busPath));
        QVERIFY2(helper.waitListening(5000), qPrintable(helper.log()));
        QVERIFY2(helper.log().contains("settings of link 7 left: systemd-resolved is not on the system bus"), qPrintable(helper.log()));
        // The connect still hangs, and the app is served.
        AppClient app(world.clientNs(), helper.port());
        app.send(opRequest("status"));
        QVERIFY2(app.waitFor([](auto &e) { return e.type == "hello"; }, 5000), qPrintable(helper.log()));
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
