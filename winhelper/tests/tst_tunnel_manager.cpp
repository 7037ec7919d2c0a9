// The tunnel manager against a scripted OpenVPN stand-in and recording
// collaborators: stages, credentials, connected actions, stop timing on a
// manual clock, the order of STOPPED and a newer STARTING, refusals.

#include "fakes/fake_tunnel_parts.h"

#include "common/helper_error.h"
#include "ovpnconf/profile_sanitizer.h"
#include "tunnel/manager.h"

#include <fake_clock.h>
#include <test_support.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace lumaris;
using namespace lumaris::helper;
using namespace lumaris::helper::tunnel;
using lumaris::helper::fakes::FakeOpenVPN;

namespace {

// A value that occurs in no other test text, so a search of log lines and events finds it wherever
// it leaks. The log test cuts it in two, "alice.sec" and "ret-user", to show that scrubbing works
// across pieces.
const QString kSecretUser = QStringLiteral("alice.secret-user");
// The first remote is an address and the second a name. The session test expects the last route
// flush to list just the address.
const QString kTwoRemoteProfile = QStringLiteral("client\ndev tun\nremote 192.0.2.7 1194 udp\nremote vpn.example 1194\n");
// The path after auth-user-pass does not stand in for credentials: with this profile and an empty
// user name, start is refused (see the "credentials missing" row).
const QString kAuthProfile = kTwoRemoteProfile + QStringLiteral("auth-user-pass /etc/creds.txt\n");

// plain and failingPrepare leave Config::dns unset, so the manager runs without a DNS setter; the
// other two give it one, and failingDns makes its set fail. The refusal table carries these values
// as int and casts them back.
enum Setup { plain, failingPrepare, withDns, failingDns };

// A real Manager wired to fakes. Tests feed it management lines through ovpn, move time through
// clock, and read the outcome from events, logLines and the counters of the fakes, which the rig
// and the manager share.
struct TunnelRig {
    explicit TunnelRig(Setup setup = plain)
    {
        Config cfg;
        cfg.openVPN = QStringLiteral("/usr/sbin/openvpn");
        cfg.runDir = dir.filePath(QStringLiteral("run"));
        cfg.launch = ovpn.launcher();
        cfg.killSwitch = ks;
        cfg.dnsGuard = dnsGuard;
        cfg.ipv6Guard = ipv6Guard;
        cfg.routes = routes;
        if (setup == withDns || setup == failingDns) {
            cfg.dns = dns;
            dns->failSet = setup == failingDns;
        }
        // The co_return after the throw is unreachable but needed: it makes the lambda a
        // coroutine, so the error is kept in the task and comes out where the manager awaits it,
        // not at the call of prepare.
        if (setup == failingPrepare)
            cfg.prepare = []() -> QCoro::Task<> { throw Error(QStringLiteral("no tun device")); co_return; };
        cfg.openVPNLog = dir.filePath(QStringLiteral("logs/openvpn.log"));
        // Puts the management conversation into the log as well, so the check that the user name
        // stays out of the log covers those lines too.
        cfg.traceManagement = true;
        cfg.logger = std::make_shared<StructuredLog>([this](const QByteArray &l) { logLines << QString::fromUtf8(l); }, clock);
        cfg.clock = &clock;
        mgr = std::make_unique<Manager>(cfg);
        // This path comes second in the list of programs the kill switch is asked to permit, after
        // OpenVPN's own.
        mgr->setApp(QStringLiteral("/usr/lib/lumaris/lumaris"));
        mgr->setSink([this](const proto::Event &e) { events.push_back(e); });
    }
    ~TunnelRig()
    {
        // No session may outlive the manager.
        if (mgr->running()) {
            // The stop is begun first and the process killed after it. The clock moves only when a
            // test advances it, so with a process that ignores SIGTERM the manager's own kill
            // would not come due here and the wait would run out.
            auto f = SharedFuture<void>::fromTask(mgr->stop());
            if (auto p = ovpn.last())
                p->kill();
            lumaris::testing::waitUntil([&] { return f.isReady(); });
        }
    }

    // Returns at once with the pending future, so a test can advance the clock while the start is
    // still under way. A refusal stays in the future for the caller to inspect; nothing is checked
    // here.
    SharedFuture<void> start(const QString &profile = kTwoRemoteProfile, const QString &user = {}, const QString &pass = {},
                             const QString &name = QStringLiteral("Test"))
    {
        proto::Request r;
        r.op = QStringLiteral("start");
        r.profile = profile;
        r.name = name;
        r.username = user;
        r.password = pass;
        return SharedFuture<void>::fromTask(mgr->start(r));
    }
    // For tests that need a session already talking to OpenVPN. It fails the test with the error's
    // text if the start is refused.
    void startOk(const QString &profile = kTwoRemoteProfile, const QString &user = {}, const QString &pass = {})
    {
        auto f = start(profile, user, pass);
        QVERIFY(lumaris::testing::waitUntil([&] { return f.isReady(); }));
        if (f.hasError())
            QFAIL(qPrintable(describeError(f.error())));
        // The four are the opening commands: state on, bytecount 1, log on and hold release.
        // Waiting for them means that a line a test sends next meets a session that has finished
        // its opening.
        QVERIFY(lumaris::testing::waitUntil([&] { return ovpn.last()->commands().size() >= 4; }));
    }
    QStringList stages() const
    {
        QStringList out;
        for (const auto &e : events)
            if (e.type == QStringLiteral("stage"))
                out << e.stage;
        return out;
    }
    // Searches from the newest event back, so after a reconnect it gives the latest CONNECTED.
    // Empty if the stage was not sent, which the tests also use to show that a stage has not been
    // reached yet.
    std::optional<proto::Event> lastStage(const QString &name) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->type == QStringLiteral("stage") && it->stage == name)
                return *it;
        return std::nullopt;
    }
    // The count covers the whole events list, not just what arrives from now on: to wait for the
    // CONNECTED of a reconnect, ask for 2. Clearing events starts the count again.
    bool waitStage(const QString &name, int count = 1)
    {
        return lumaris::testing::waitUntil([&] { return stages().count(name) >= count; });
    }

    // dir, clock, ovpn and the fakes are declared before mgr and so are destroyed after it. The
    // manager keeps a pointer to clock and works in dir, so keep mgr below them.
    QTemporaryDir dir;
    lumaris::testing::FakeClock clock;
    FakeOpenVPN ovpn;
    std::shared_ptr<fakes::FakeKillSwitch> ks = std::make_shared<fakes::FakeKillSwitch>();
    std::shared_ptr<fakes::FakeDNSGuard> dnsGuard = std::make_shared<fakes::FakeDNSGuard>();
    std::shared_ptr<fakes::FakeIPv6Guard> ipv6Guard = std::make_shared<fakes::FakeIPv6Guard>();
    std::shared_ptr<fakes::FakeDNSSetter> dns = std::make_shared<fakes::FakeDNSSetter>();
    std::shared_ptr<fakes::FakeRouteFlusher> routes = std::make_shared<fakes::FakeRouteFlusher>();
    std::unique_ptr<Manager> mgr;
    // Kept in the order the sink receives them. Several tests compare positions (front, at(1), the
    // first two stages), so the order is part of what is tested.
    std::vector<proto::Event> events;
    QStringList logLines;
};

} // namespace

class TstTunnelManager : public QObject {
    Q_OBJECT

private slots:
    // One session from launch to stop, with a reconnect in between. The steps build on each other:
    // command counts, guard counts and the CONNECTED count all include what came earlier in the
    // test.
    void sessionRunsFromHoldToConnectedAndStops()
    {
        TunnelRig rig;
        // The password is p, a double quote, w, a backslash, a line break and x: the characters
        // that could end or split a quoted management command.
        rig.startOk(kAuthProfile, kSecretUser, QStringLiteral("p\"w\\\nx"));
        auto *p = rig.ovpn.last();
        // The detail of STARTING is the name from the request, here the default "Test" of
        // rig.start.
        QCOMPARE(rig.events.front().stage, QStringLiteral("STARTING"));
        QCOMPARE(rig.events.front().detail, QStringLiteral("Test"));
        // The order matters. Started with --management-hold, OpenVPN waits for "hold release", so
        // state, byte count and log reports are switched on before it does anything they should
        // tell of.
        QCOMPARE(p->commands().mid(0, 4), (QStringList{"state on", "bytecount 1", "log on", "hold release"}));
        const QStringList args = p->args();
        // Entries 2 to 9 of the arguments. The port at index 4 is compared with itself, so any
        // port passes while its place between the address and --management-client is still
        // checked.
        QCOMPARE(args.mid(2, 8), (QStringList{"--management", "127.0.0.1", args[4], "--management-client", "--management-hold",
                                              "--management-query-passwords", "--verb", "3"}));
        // What a profile must never change is pinned after it.
        QCOMPARE(args.mid(10, 2), (QStringList{"--script-security", "1"}));
        // The second argument is the path of the profile copy in the run folder. It is kept here
        // because the end of the test checks that the stop removed this same file.
        const QString copy = args[1];
        QVERIFY(copy.startsWith(rig.dir.filePath("run/profile-")));
        QVERIFY(QFile::exists(copy));
        // OpenVPN reads the sanitiser's own writing of the profile, nothing else.
        {
            QFile f(copy);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(f.readAll()), ovpnconf::sanitize(kAuthProfile).text);
        }
        // The copy may hold keys from the profile, so neither the group nor other users may read
        // it.
        QCOMPARE(QFile(copy).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());

        // Credentials go to OpenVPN quoted, through management only.
        p->sendLine(">PASSWORD:Need 'Auth' username/password");
        // Six is the four opening commands plus one for the user name and one for the password.
        QVERIFY(lumaris::testing::waitUntil([&] { return p->commands().size() >= 6; }));
        // The quote and the backslash each gain a backslash in front and the line break is
        // dropped, so the password goes out as p\"w\\x within its quotes. A line break left in
        // would end the command early.
        QCOMPARE(p->commands().mid(4, 2),
                 (QStringList{"username \"Auth\" \"" + kSecretUser + "\"", "password \"Auth\" \"p\\\"w\\\\x\""}));

        p->sendLine(">STATE:1767225600,CONNECTED,SUCCESS,10.8.0.2,192.0.2.7,1194,,");
        QVERIFY(rig.waitStage("CONNECTED"));
        // The third field of the state line, SUCCESS, becomes the detail of the stage.
        QCOMPARE(rig.lastStage("CONNECTED")->detail, QStringLiteral("SUCCESS"));
        QVERIFY(lumaris::testing::waitUntil([&] { return rig.ks->active(); }));
        QCOMPARE(rig.ks->lastPermitted, (QStringList{"/usr/sbin/openvpn", "/usr/lib/lumaris/lumaris"}));
        // Read without another wait: once the kill switch is active, both guards must already have
        // been engaged.
        QCOMPARE(rig.dnsGuard->engages, 1);
        QCOMPARE(rig.ipv6Guard->engages, 1);
        QVERIFY(std::any_of(rig.events.begin(), rig.events.end(), [](auto &e) { return e.type == "killswitch" && e.ok; }));

        p->sendLine(">BYTECOUNT:12,34");
        // The message "a,b" holds a comma itself. Only the commas after the time and the flags
        // separate fields, so the expected log line is "W a,b" with the rest left whole.
        p->sendLine(">LOG:1767225600,W,a,b");
        QVERIFY(lumaris::testing::waitUntil([&] {
            return std::any_of(rig.events.begin(), rig.events.end(), [](auto &e) { return e.type == "log" && e.line == "W a,b"; });
        }));
        // Needs no wait of its own. BYTECOUNT was sent before the LOG line and lines are handled
        // in order, so the traffic event is there once the log event is. The first number is bytes
        // in, the second bytes out.
        QVERIFY(std::any_of(rig.events.begin(), rig.events.end(), [](auto &e) { return e.type == "traffic" && e.in == 12 && e.out == 34; }));

        // A reconnect's CONNECTED re-engages the guards, never the kill switch.
        p->sendLine(">STATE:1767225601,RECONNECTING,ping-restart,,");
        p->sendLine(">STATE:1767225602,CONNECTED,SUCCESS,10.8.0.2,192.0.2.7,1194,,");
        // Two, because the first CONNECTED is still in the list; with the default count this would
        // return before the reconnect was handled.
        QVERIFY(rig.waitStage("CONNECTED", 2));
        QVERIFY(lumaris::testing::waitUntil([&] { return rig.dnsGuard->engages == 2; }));
        QCOMPARE(rig.ks->engages, 1);

        // stopAsked marks the end as wanted, which shows up as asked=true in STOPPED. The fake
        // leaves by itself on SIGTERM here, hence code 0, the detail "exited" and a kill count of
        // 0.
        auto stop = SharedFuture<void>::fromTask(rig.mgr->stopAsked());
        QVERIFY(lumaris::testing::waitUntil([&] { return stop.isReady(); }));
        const auto stopped = rig.lastStage("STOPPED");
        QVERIFY(stopped);
        QCOMPARE(stopped->detail, QStringLiteral("exited"));
        QCOMPARE(stopped->code, std::optional<qint64>(0));
        QCOMPARE(stopped->asked, std::optional<bool>(true));
        QVERIFY(!rig.mgr->running());
        QVERIFY(!QFile::exists(copy));
        QCOMPARE(rig.dnsGuard->releases, 1);
        QCOMPARE(rig.ipv6Guard->releases, 1);
        QVERIFY(rig.ks->active()); // the kill switch outlives the session
        // The last flush names the server's address alone, so the host route to the server goes at
        // the end of the session.
        QCOMPARE(rig.routes->flushes.last(), QStringList{"192.0.2.7"});
        // What OpenVPN left on the device goes, before a session and after.
        QCOMPARE(rig.routes->clears, 2);
        QCOMPARE(p->killCount(), 0);

        // The user name never reaches a log line (tracing included) or an event.
        QVERIFY(rig.logLines.join("").contains("mgmt <<"));
        QVERIFY(!rig.logLines.join("").contains(kSecretUser));
        for (const auto &e : rig.events)
            QVERIFY(!proto::encodeEvent(e).contains(kSecretUser.toUtf8()));
    }

    // Nothing of a session outlives its end, however it ends: a session
    // kept alive by its own conversation kept its process, its connection
    // and its buffers, and the helper grew with every connect.
    void anEndedSessionIsFreed_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("stopped") << "stop";
        QTest::newRow("openvpn exits") << "exit";
        QTest::newRow("management fails") << "overlong line";
    }
    void anEndedSessionIsFreed()
    {
        // Each row ends the session by another way: a stop the app asks for, a process that exits
        // with 1, and a management line that grows too long.
        QFETCH(QString, end);
        TunnelRig rig;
        rig.startOk();
        auto *p = rig.ovpn.last();
        p->sendLine(">STATE:1767225600,CONNECTED,SUCCESS,10.8.0.2,192.0.2.7,1194,,");
        QVERIFY(rig.waitStage("CONNECTED"));
        // One holder while the session runs, and the last check waits for none. That check polls
        // instead of comparing once, so the session may let go of the process shortly after
        // STOPPED has been sent.
        QCOMPARE(rig.ovpn.lastHeldElsewhere(), 1L);
        if (end == "stop")
            lumaris::testing::runTask(rig.mgr->stopAsked());
        else if (end == "exit")
            p->exit(1);
        else
            p->sendRaw(QByteArray(1'048'577, 'x'));
        QVERIFY(rig.waitStage("STOPPED"));
        QVERIFY(!rig.mgr->running());
        QVERIFY(lumaris::testing::waitUntil([&] { return rig.ovpn.lastHeldElsewhere() == 0; }));
    }

    // The wait is tested to the millisecond: 29,999 ms after SIGTERM nothing has been killed, and
    // one more makes it 30,000 and brings the kill.
    void stopKillsOpenVPNThirtySecondsAfterSigterm()
    {
        TunnelRig rig;
        rig.ovpn.ignoreSigterm = true;
        rig.startOk();
        auto *p = rig.ovpn.last();
        auto stop = SharedFuture<void>::fromTask(rig.mgr->stopAsked());
        // The clock may move only after the SIGTERM command has been seen. Time advanced before it
        // would not count towards the thirty seconds.
        QVERIFY(lumaris::testing::waitUntil([&] { return p->commands().contains("signal SIGTERM"); }));
        rig.clock.advance(std::chrono::milliseconds(29'999));
        QVERIFY(!stop.isReady());
        QCOMPARE(p->killCount(), 0);
        rig.clock.advance(std::chrono::milliseconds(1));
        QVERIFY(lumaris::testing::waitUntil([&] { return stop.isReady(); }));
        QCOMPARE(p->killCount(), 1);
        const auto stopped = rig.lastStage("STOPPED");
        QCOMPARE(stopped->detail, QStringLiteral("signal: killed"));
        // A killed process has no exit status of its own, so the code is -1, the same value
        // exitCodeOf gives for an error that holds no ExitError.
        QCOMPARE(stopped->code, std::optional<qint64>(-1));
        QCOMPARE(stopped->asked, std::optional<bool>(true));
        QVERIFY(rig.logLines.join("").contains("openvpn ignored SIGTERM; killing"));
        QVERIFY(rig.logLines.join("").contains("after_sigterm_ms=30000"));
    }

    // The second start is made while the first session still runs, with no stop in between: the
    // manager ends the old session itself. That end counts as asked for.
    void stoppedOfTheOldSessionComesBeforeTheNewStarting()
    {
        TunnelRig rig;
        rig.startOk();
        // Drops the first session's events, so the first stage left in the list must be its
        // STOPPED.
        rig.events.clear();
        rig.startOk();
        QCOMPARE(rig.ovpn.launches(), 2);
        QCOMPARE(rig.stages().mid(0, 2), (QStringList{"STOPPED", "STARTING"}));
        QCOMPARE(rig.events.front().asked, std::optional<bool>(true));
    }

    // The last column follows from whether a process was running: the refusals before or at the
    // launch send no STOPPED, while a process that started and then exited does. Exit status 1 is
    // reported as the kind "profile", status 2 as "other".
    void refusals_data()
    {
        QTest::addColumn<int>("setup");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("user");
        QTest::addColumn<int>("exitAtOnce"); // -1: none; -2: the launch fails
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("stopped");

        QTest::newRow("credentials missing") << int(plain) << kAuthProfile << QString() << -1 << "profile"
                                             << "this profile needs a username and password" << false;
        QTest::newRow("sanitiser") << int(plain) << QString(kTwoRemoteProfile + "<bogus>\nx\n</bogus>\n") << QString() << -1 << "profile"
                                   << "profile refused: unsupported inline block <bogus>" << false;
        QTest::newRow("adapter") << int(failingPrepare) << kTwoRemoteProfile << QString() << -1 << "adapter" << "prepare: no tun device" << false;
        QTest::newRow("launch") << int(plain) << kTwoRemoteProfile << QString() << -2 << "other" << "start openvpn: fork/exec: no such file"
                                << false;
        QTest::newRow("exit 1 before attach") << int(plain) << kTwoRemoteProfile << QString() << 1 << "profile"
                                              << "management: openvpn exited before connecting to management" << true;
        QTest::newRow("exit 2 before attach") << int(plain) << kTwoRemoteProfile << QString() << 2 << "other"
                                              << "management: openvpn exited before connecting to management" << true;
    }
    // After the refusal no session may be left running and the run folder must hold no file. That
    // last check also passes if the folder was not made at all, as an absent folder lists as
    // empty.
    void refusals()
    {
        QFETCH(int, setup);
        QFETCH(QString, profile);
        QFETCH(QString, user);
        QFETCH(int, exitAtOnce);
        QFETCH(QString, kind);
        QFETCH(QString, error);
        QFETCH(bool, stopped);
        TunnelRig rig{Setup(setup)};
        // -1 leaves the fake's own setting alone, and -2 is not an exit status but selects the
        // failing launch set just below.
        if (exitAtOnce >= 0)
            rig.ovpn.exitAtOnce = exitAtOnce;
        rig.ovpn.failLaunch = exitAtOnce == -2;
        // The user column serves as both user name and password; it is empty in all rows, which is
        // what the row about missing credentials needs.
        auto f = rig.start(profile, user, user);
        QVERIFY(lumaris::testing::waitUntil([&] { return f.isReady(); }));
        QVERIFY(f.hasError());
        // Looks for the refusal among the causes of the error, so it is found even where other
        // errors are wrapped around it.
        const auto refusal = findCause<RefusalError>(f.error());
        QVERIFY(refusal);
        QCOMPARE(refusal->kind(), kind);
        QCOMPARE(refusal->toString(), error);
        QCOMPARE(bool(rig.lastStage("STOPPED")), stopped);
        QVERIFY(!rig.mgr->running());
        // Nothing of a refused session stays in the run folder.
        QCOMPARE(QDir(rig.dir.filePath("run")).entryList(QDir::Files), QStringList());
    }

    // The process starts but does not connect back to the management port. The limit is tested to
    // the millisecond, 9,999 and then 1, and measured from the launch, which is why the test waits
    // for the launch before it moves the clock.
    void openVPNThatNeverAttachesIsKilledAfterTenSeconds()
    {
        TunnelRig rig;
        rig.ovpn.attach = false;
        auto f = rig.start();
        QVERIFY(lumaris::testing::waitUntil([&] { return rig.ovpn.launches() == 1; }));
        rig.clock.advance(std::chrono::milliseconds(9'999));
        QVERIFY(!f.isReady());
        rig.clock.advance(std::chrono::milliseconds(1));
        QVERIFY(lumaris::testing::waitUntil([&] { return f.isReady(); }));
        const auto refusal = findCause<RefusalError>(f.error());
        QCOMPARE(refusal->kind(), QStringLiteral("other"));
        QCOMPARE(refusal->toString(), QStringLiteral("management: openvpn did not connect to management in time"));
        // The start fails with a refusal and STOPPED still goes out, because there was a process
        // to end.
        QCOMPARE(rig.lastStage("STOPPED")->detail, QStringLiteral("signal: killed"));
    }

    void failingManagementReaderEndsTheSession()
    {
        TunnelRig rig;
        rig.startOk();
        auto *p = rig.ovpn.last();
        // 1,048,577 bytes is one more than 1 MiB, sent without a line break. The reader gives up
        // on such a line, and since the manager can then no longer talk to OpenVPN it kills the
        // process instead of sending SIGTERM.
        p->sendRaw(QByteArray(1'048'577, 'x'));
        QVERIFY(rig.waitStage("STOPPED"));
        QCOMPARE(p->killCount(), 1);
        // Nobody asked for this end, so asked is false; the app can tell it apart from a stop.
        QCOMPARE(rig.lastStage("STOPPED")->asked, std::optional<bool>(false));
        QVERIFY(!rig.mgr->running());
    }

    // A profile's own DNS is set once the tunnel is up, as a push is: set
    // before, a server reachable only through the tunnel would leave OpenVPN
    // without the name of the server it is to reach. A setting that fails
    // is said in CONNECTED's detail.
    void profileDnsIsSetOnceTheTunnelIsUp_data()
    {
        QTest::addColumn<bool>("setWorks");
        QTest::addColumn<QString>("detail");
        QTest::newRow("set") << true << "SUCCESS";
        QTest::newRow("set fails") << false << "SUCCESS (tunnel DNS not set: resolver file refused)";
    }
    void profileDnsIsSetOnceTheTunnelIsUp()
    {
        QFETCH(bool, setWorks);
        QFETCH(QString, detail);
        TunnelRig rig(setWorks ? withDns : failingDns);
        rig.startOk(kTwoRemoteProfile + "dhcp-option DNS 10.8.0.1\n");
        auto *p = rig.ovpn.last();
        // The copy has to be read while the session runs, as it is removed when the session ends.
        const QString written = QString::fromUtf8([&] {
            QFile f(p->args()[1]);
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }());
        // The DNS line is taken out of what OpenVPN reads and kept by the manager, which sets the
        // server itself at CONNECTED. The --pull-filter argument makes OpenVPN ignore pushed
        // servers in favour of it.
        QVERIFY(!written.contains("dhcp-option DNS"));
        QVERIFY(p->args().contains("--pull-filter"));
        QCOMPARE(rig.dns->sets.size(), 0);
        p->sendLine(">STATE:1767225600,CONNECTED,SUCCESS,10.8.0.2,192.0.2.7,1194,,");
        QVERIFY(rig.waitStage("CONNECTED"));
        // In the failing row the list stays empty: a set that was refused is not counted, and
        // CONNECTED still arrives with the reason in its detail.
        QCOMPARE(rig.dns->sets, setWorks ? QList<QStringList>{{"10.8.0.1"}} : QList<QStringList>{});
        QCOMPARE(rig.lastStage("CONNECTED")->detail, detail);
        auto stop = SharedFuture<void>::fromTask(rig.mgr->stopAsked());
        QVERIFY(lumaris::testing::waitUntil([&] { return stop.isReady(); }));
        // One clear in both rows: a set that failed is cleared as well, since it may have got part
        // of the way.
        QCOMPARE(rig.dns->clears, 1);
    }

    // A resolver that does not answer holds up no protection: the guards and
    // the kill switch are on while the tunnel's DNS is still being set, and
    // CONNECTED is told once that is done.
    void protectionNeverWaitsForTheResolver()
    {
        TunnelRig rig(withDns);
        // With this promise in place a set stays pending until the test fulfils it, like a
        // resolver that does not answer.
        rig.dns->stall = Promise<void>();
        rig.startOk();
        auto *p = rig.ovpn.last();
        // The profile names no DNS server, so this pushed one is what gives the manager something
        // to set. Without it there would be no set to stall and CONNECTED would come at once.
        p->sendLine(">LOG:1767225600,,PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.8.0.1'");
        p->sendLine(">STATE:1767225600,CONNECTED,SUCCESS,10.8.0.2,192.0.2.7,1194,,");
        QVERIFY(lumaris::testing::waitUntil([&] { return rig.ks->active(); }));
        QCOMPARE(rig.dnsGuard->engages, 1);
        QCOMPARE(rig.ipv6Guard->engages, 1);
        // The protection is up while the set is still pending, and CONNECTED must wait for it,
        // because its detail tells how the setting went.
        QVERIFY(!rig.lastStage("CONNECTED"));
        rig.dns->stall->trySetValue();
        QVERIFY(rig.waitStage("CONNECTED"));
        QCOMPARE(rig.dns->sets, QList<QStringList>{{"10.8.0.1"}});
    }

    // The app asks for the kill switch without a tunnel (after the helper
    // came back): on, with its local-network choice, and wanted from then on.
    void blockPutsTheKillSwitchOnWithoutATunnel()
    {
        TunnelRig rig;
        lumaris::testing::runTask(rig.mgr->block(true));
        QVERIFY(rig.ks->active());
        QVERIFY(rig.ks->lastAllowLAN);
        QVERIFY(std::any_of(rig.events.begin(), rig.events.end(), [](const proto::Event &e) {
            return e.type == QStringLiteral("killswitch") && e.ok;
        }));
        // The release comes before the failing block, so the last check sees a switch that did not
        // go on, not the one that block(true) had put on.
        rig.ks->failEngage = true;
        lumaris::testing::runTask(rig.mgr->releaseKillSwitch());
        QVERIFY_THROWS_EXCEPTION(Error, lumaris::testing::runTask(rig.mgr->block(false)));
        QVERIFY(!rig.ks->active());
    }

    // DNS that the server pushes is set at CONNECTED like the profile's own
    // and cleared at the end; the profile's own wins (OpenVPN ignores the
    // pushed servers then); a session without any says so in its stage.
    void pushedDnsIsSetLikeTheProfiles_data()
    {
        QTest::addColumn<QString>("profileDns");
        QTest::addColumn<QStringList>("pushes");
        QTest::addColumn<QStringList>("servers"); // set at CONNECTED, empty: nothing
        QTest::addColumn<QStringList>("domains");
        QTest::addColumn<QString>("detail");
        // The opening of the log line in which OpenVPN reports a push. Its quote is left open, so
        // each row adds its options and the closing quote.
        const QString push = QStringLiteral(">LOG:1767225600,,PUSH: Received control message: 'PUSH_REPLY,");
        QTest::newRow("pushed only") << QString() << QStringList{push + "route 203.0.113.0 255.255.255.0,dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN corp.example,ifconfig 10.8.0.2 255.255.255.0'"}
                                     << QStringList{"10.8.0.1"} << QStringList{"corp.example"} << "SUCCESS";
        // One push split over two messages: push-continuation 2 says more follows, 1 marks the
        // last part. The servers of both are joined in order, IPv4 and IPv6 alike.
        QTest::newRow("pushed in two parts") << QString()
                                             << QStringList{push + "dhcp-option DNS 10.8.0.1,push-continuation 2'",
                                                            push + "dhcp-option DNS6 2001:db8::53,push-continuation 1'"}
                                             << QStringList{"10.8.0.1", "2001:db8::53"} << QStringList{} << "SUCCESS";
        QTest::newRow("the profile's own wins") << QStringLiteral("dhcp-option DNS 10.9.0.1\ndhcp-option DOMAIN own.example\n")
                                                << QStringList{push + "dhcp-option DNS 10.8.0.1'"} << QStringList{"10.9.0.1"}
                                                << QStringList{"own.example"} << "SUCCESS";
        // Servers and domains are chosen separately: the profile names no server, so the pushed
        // one is used, while its own search domain is kept.
        QTest::newRow("the profile's domain with pushed servers") << QStringLiteral("dhcp-option DOMAIN own.example\n")
                                                                  << QStringList{push + "dhcp-option DNS 10.8.0.1'"}
                                                                  << QStringList{"10.8.0.1"} << QStringList{"own.example"} << "SUCCESS";
        QTest::newRow("no DNS at all") << QString() << QStringList{push + "route 203.0.113.0 255.255.255.0'"} << QStringList{}
                                       << QStringList{} << "SUCCESS (no DNS server for the tunnel)";
        // A local stub may forward over the uplink (and the DNS guard lets
        // loopback through); the rest are no resolvers at all.
        QTest::newRow("hostile push") << QString()
                                      << QStringList{push + "dhcp-option DNS 127.0.0.53,dhcp-option DNS 0.0.0.0,dhcp-option DNS6 ::1,"
                                                            "dhcp-option DNS 224.0.0.251,dhcp-option DNS6 fe80::1,dhcp-option DNS 10.8.0.1'"}
                                      << QStringList{"10.8.0.1"} << QStringList{} << "SUCCESS";
        QTest::newRow("nothing usable pushed") << QString() << QStringList{push + "dhcp-option DNS 127.0.0.1,dhcp-option DNS 169.254.0.53'"}
                                               << QStringList{} << QStringList{} << "SUCCESS (no DNS server for the tunnel)";
        // The filter applies to the profile's own servers too: a loopback address is dropped and
        // the session counts as one without DNS.
        QTest::newRow("the profile's loopback server") << QStringLiteral("dhcp-option DNS 127.0.0.1\n") << QStringList{}
                                                       << QStringList{} << QStringList{} << "SUCCESS (no DNS server for the tunnel)";
    }
    void pushedDnsIsSetLikeTheProfiles()
    {
        QFETCH(QString, profileDns);
        QFETCH(QStringList, pushes);
        QFETCH(QStringList, servers);
        QFETCH(QStringList, domains);
        QFETCH(QString, detail);
        TunnelRig rig(withDns);
        rig.startOk(kTwoRemoteProfile + profileDns);
        auto *p = rig.ovpn.last();
        for (const QString &line : pushes)
            p->sendLine(line.toUtf8());
        p->sendLine(">STATE:1767225600,CONNECTED,SUCCESS,10.8.0.2,192.0.2.7,1194,,");
        QVERIFY(rig.waitStage("CONNECTED"));
        QVERIFY(lumaris::testing::waitUntil([&] { return rig.dnsGuard->engages == 1; }));
        QCOMPARE(rig.lastStage("CONNECTED")->detail, detail);
        // If nothing was set there is no last setting, and an empty TunnelDNS stands for it, so
        // rows that expect no servers compare against empty lists.
        const tunnel::TunnelDNS last = rig.dns->settings.isEmpty() ? tunnel::TunnelDNS{} : rig.dns->settings.last();
        QCOMPARE(last.servers, servers);
        QCOMPARE(last.domains, domains);
        const QString logs = rig.logLines.join("");
        // The log names the push as the source only if servers were set and the profile has no DNS
        // line. A profile with just a DOMAIN line still counts as a push; one whose own server
        // wins does not.
        const bool fromPush = !servers.isEmpty() && !profileDns.contains(QStringLiteral("dhcp-option DNS"));
        QCOMPARE(logs.contains("msg=\"tunnel DNS set\" from=\"the server's push\""), fromPush);
        QCOMPARE(logs.contains("msg=\"no DNS server for the tunnel: neither the profile nor the server names one\""), servers.isEmpty());

        auto stop = SharedFuture<void>::fromTask(rig.mgr->stopAsked());
        QVERIFY(lumaris::testing::waitUntil([&] { return stop.isReady(); }));
        // Nothing set means nothing to put back: the clear is skipped in the rows without a usable
        // server.
        QCOMPARE(rig.dns->clears, servers.isEmpty() ? 0 : 1);
    }

    // The log lines of the kill switch and the IPv6 guard name what their
    // rules let through: OpenVPN, not the app that was asked for too.
    void onLinesNameWhatTheRulesLetThrough()
    {
        TunnelRig rig;
        // Both fakes report the app as a program their rules do not let through, although the
        // manager asks for it along with OpenVPN. The log must then list OpenVPN alone.
        rig.ks->refused = {QStringLiteral("/usr/lib/lumaris/lumaris")};
        rig.ipv6Guard->refused = rig.ks->refused;
        rig.startOk();
        rig.ovpn.last()->sendLine(">STATE:1,CONNECTED,SUCCESS,,");
        QVERIFY(lumaris::testing::waitUntil([&] { return rig.mgr->killSwitchActive(); }));
        // A second wait, because the switch can be active before its line has reached the log.
        QVERIFY(lumaris::testing::waitUntil([&] { return rig.logLines.join("").contains("msg=\"kill switch on\""); }));
        const QString logs = rig.logLines.join("");
        QVERIFY2(logs.contains("msg=\"kill switch on\" permitted=[/usr/sbin/openvpn] allow_lan=false"), qPrintable(logs));
        QVERIFY2(logs.contains("msg=\"ipv6 guard on: IPv6 only through the tunnel and on the local network\" permitted=[/usr/sbin/openvpn]\n"),
                 qPrintable(logs));
    }

    void noKillSwitchReleasesItBeforeStarting()
    {
        TunnelRig rig;
        // As if an earlier session had left the kill switch on.
        rig.ks->m_active = true;
        // The request is built by hand because rig.start has no argument for noKillSwitch.
        auto f = SharedFuture<void>::fromTask(rig.mgr->start([] {
            proto::Request r;
            r.op = "start";
            r.profile = kTwoRemoteProfile;
            r.noKillSwitch = true;
            return r;
        }()));
        QVERIFY(lumaris::testing::waitUntil([&] { return f.isReady(); }));
        QVERIFY(!f.hasError());
        QCOMPARE(rig.events.at(0).type, QStringLiteral("killswitch"));
        // ok=false with an empty error means plainly off; a failure carries its text in error. The
        // app learns this before STARTING.
        QVERIFY(!rig.events.at(0).ok && rig.events.at(0).error.isEmpty());
        QCOMPARE(rig.events.at(1).stage, QStringLiteral("STARTING"));
        // Without the wish, a CONNECTED leaves the kill switch off.
        rig.ovpn.last()->sendLine(">STATE:1,CONNECTED,SUCCESS,,");
        QVERIFY(rig.waitStage("CONNECTED"));
        // The DNS guard goes on at CONNECTED too. Waiting for it means the count of 0 below is
        // read after those actions have begun, not before.
        QVERIFY(lumaris::testing::waitUntil([&] { return rig.dnsGuard->engages == 1; }));
        QCOMPARE(rig.ks->engages, 0);
    }

    // A program the kill switch could not permit stays blocked; the app
    // hears of that failure first and of the kill switch being on last,
    // which is how things stand.
    void unresolvedProgramsAreReportedAndTheKillSwitchIsOn()
    {
        TunnelRig rig;
        // Unlike a failing engage, this lets the switch go on but names a program it could not
        // find.
        rig.ks->unresolved = {QStringLiteral("program /usr/sbin/openvpn not found")};
        rig.ipv6Guard->unresolved = rig.ks->unresolved;
        rig.startOk();
        rig.ovpn.last()->sendLine(">STATE:1,CONNECTED,SUCCESS,,");
        QVERIFY(lumaris::testing::waitUntil([&] { return rig.mgr->killSwitchActive() && rig.ks->engages == 1; }));
        QVERIFY(lumaris::testing::waitUntil([&] {
            return std::any_of(rig.events.begin(), rig.events.end(), [](auto &e) { return e.type == "killswitch" && e.ok; });
        }));
        std::vector<proto::Event> ks;
        std::copy_if(rig.events.begin(), rig.events.end(), std::back_inserter(ks), [](auto &e) { return e.type == "killswitch"; });
        // Exactly two events: the first carries the error, the second says the switch is on. In
        // the other order the app would be left showing a failure while the switch blocks.
        QCOMPARE(ks.size(), size_t(2));
        QCOMPARE(ks[0].error, QStringLiteral("not permitted, blocked like all other traffic: program /usr/sbin/openvpn not found"));
        QVERIFY(ks[1].ok && ks[1].error.isEmpty());
        // The IPv6 guard has no event type of its own in this exchange, so its trouble reaches the
        // app as a log line with a prefix.
        QVERIFY(std::any_of(rig.events.begin(), rig.events.end(), [](auto &e) {
            return e.type == "log" && e.line == "IPV6 GUARD ERROR not permitted, blocked like all other traffic: program /usr/sbin/openvpn not found";
        }));
        QVERIFY(rig.logLines.join("").contains("msg=\"kill switch on without some permitted programs\""));
    }

    // A kill switch that could not be removed still blocks: it is still
    // reported as on, and no "off" event goes out.
    void aFailedReleaseLeavesTheKillSwitchReportedOn()
    {
        TunnelRig rig;
        rig.ks->m_active = true;
        rig.ks->failRelease = true;
        auto release = SharedFuture<void>::fromTask(rig.mgr->releaseKillSwitch());
        QVERIFY(lumaris::testing::waitUntil([&] { return release.isReady(); }));
        // The release reports no error to its caller; the failure shows in the log and in the
        // switch still counting as active.
        QVERIFY(!release.hasError());
        QVERIFY(rig.mgr->killSwitchActive());
        QVERIFY(std::none_of(rig.events.begin(), rig.events.end(), [](auto &e) { return e.type == "killswitch"; }));
        QVERIFY(rig.logLines.join("").contains("msg=\"kill switch release failed\" error=\"filters stay\""));
    }

    void openVPNLogIsCappedBeforeTheLaunch_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("kept");
        // The limit itself is still allowed: a log of exactly that size is kept and one byte more
        // empties it.
        QTest::newRow("at the limit") << kOpenVPNLogLimit << true;
        QTest::newRow("one byte over") << kOpenVPNLogLimit + 1 << false;
    }
    void openVPNLogIsCappedBeforeTheLaunch()
    {
        QFETCH(qint64, size);
        QFETCH(bool, kept);
        TunnelRig rig;
        const QString log = rig.dir.filePath("logs/openvpn.log");
        QVERIFY(QDir().mkpath(rig.dir.filePath("logs")));
        QFile f(log);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // resize gives the file its length without writing the content, which is enough as only
        // the size is looked at.
        QVERIFY(f.resize(size));
        f.close();
        rig.startOk();
        QCOMPARE(QFileInfo(log).size(), kept ? size : 0);
        // "line" and its line break are 5 bytes. In the kept row the file now exceeds the limit by
        // 5: the size is checked before a launch, not at each write.
        rig.ovpn.last()->print("line\n");
        QCOMPARE(QFileInfo(log).size(), (kept ? size : 0) + 5);
        // Checked just where the helper started the log afresh; a kept file still has the mode
        // this test created it with.
        if (!kept)
            QCOMPARE(QFile(log).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    }

    // OpenVPN echoes the management commands it receives into its log, the
    // user name among them: its log file is written by the helper from its
    // output, with the credentials scrubbed (also from lines that arrive in
    // pieces), and OpenVPN never gets a log file of its own.
    void openVPNLogHoldsOutputWithoutCredentials()
    {
        TunnelRig rig;
        const QString log = rig.dir.filePath("logs/openvpn.log");
        QVERIFY(QDir().mkpath(rig.dir.filePath("logs")));
        QFile old(log);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an earlier session\n");
        old.close();
        // The quote makes the escaped form differ from the plain one. OpenVPN echoes the password
        // with a backslash before the quote, so scrubbing has to know that form too.
        const QString password = QStringLiteral("pass\"word");
        rig.startOk(kAuthProfile, kSecretUser, password);
        auto *p = rig.ovpn.last();
        QVERIFY(!p->args().contains("--log-append"));
        QVERIFY(!p->args().contains("--log"));

        // Ends in the middle of the user name. The unfinished line has to be held back until its
        // rest arrives, or its first half would reach the file unscrubbed.
        p->print("2026-12-17 03:44:18 OpenVPN 2.6.14 x86_64-pc-linux-gnu\n"
                 "2026-12-17 03:44:18 MANAGEMENT: CMD 'hold release'\n"
                 "2026-12-17 03:44:18 MANAGEMENT: CMD 'username \"Auth\" \"alice.sec");
        // The last line here has no line break. It must still be written when the session ends,
        // and the expected text shows it completed with one.
        p->print("ret-user\"'\n2026-12-17 03:44:18 MANAGEMENT: CMD 'password [...]'\n"
                 "2026-12-17 03:44:19 AUTH: alice.secret-user / pass\\\"word refused\n"
                 "2026-12-17 03:44:19 SIGTERM received, sending exit notification to peer");
        auto stop = SharedFuture<void>::fromTask(rig.mgr->stopAsked());
        QVERIFY(lumaris::testing::waitUntil([&] { return stop.isReady(); }));
        // Output that arrives after STOPPED does not reach the file.
        p->print("after the end\n");

        QFile f(log);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Commands that carry credentials lose their whole text to [...], even where OpenVPN has
        // already hidden the password, while "hold release" stays readable. Elsewhere just the
        // user name and the password are replaced. The earlier session's line shows that the log
        // is appended to.
        QCOMPARE(f.readAll(), QByteArray("an earlier session\n"
                                         "2026-12-17 03:44:18 OpenVPN 2.6.14 x86_64-pc-linux-gnu\n"
                                         "2026-12-17 03:44:18 MANAGEMENT: CMD 'hold release'\n"
                                         "2026-12-17 03:44:18 MANAGEMENT: CMD '[...]'\n"
                                         "2026-12-17 03:44:18 MANAGEMENT: CMD '[...]'\n"
                                         "2026-12-17 03:44:19 AUTH: <redacted> / <redacted> refused\n"
                                         "2026-12-17 03:44:19 SIGTERM received, sending exit notification to peer\n"));
    }

    // Codes up to 65535 are written in decimal and from 65536 in lower-case hex: 65536 becomes
    // 0x10000. The column is 64 bits wide because 0xC0000005 does not fit a signed 32-bit int.
    void exitStatusTexts_data()
    {
        QTest::addColumn<qint64>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("1") << qint64(1) << "exit status 1";
        QTest::newRow("65535") << qint64(65535) << "exit status 65535";
        QTest::newRow("65536") << qint64(65536) << "exit status 0x10000";
        QTest::newRow("access violation") << qint64(0xC0000005) << "exit status 0xc0000005";
    }
    void exitStatusTexts()
    {
        QFETCH(qint64, code);
        QFETCH(QString, text);
        QCOMPARE(ExitError(code).toString(), text);
        QCOMPARE(exitCodeOf(std::make_exception_ptr(ExitError(code))), code);
        // The status is found through a wrapping error as well. No error at all means 0, and an
        // error without a status gives -1.
        QCOMPARE(exitCodeOf(std::make_exception_ptr(WrappedError("x", std::make_exception_ptr(ExitError(code))))), code);
        QCOMPARE(exitCodeOf(nullptr), qint64(0));
        QCOMPARE(exitCodeOf(std::make_exception_ptr(Error("signal: killed"))), qint64(-1));
    }

    void randomHexIsLowerCaseHex()
    {
        const QString a = randomHex(8);
        // The argument counts bytes, and each gives two digits: 8 bytes make 16 characters. Two
        // draws could be equal by chance, but at 64 bits that is one case in 2 to the power of 64.
        QCOMPARE(a.size(), 16);
        QVERIFY(QRegularExpression("^[0-9a-f]{16}$").match(a).hasMatch());
        QVERIFY(a != randomHex(8));
    }
};

QTEST_GUILESS_MAIN(TstTunnelManager)
#include "tst_tunnel_manager.moc"
