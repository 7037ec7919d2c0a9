// The leak matrix: real packets against the helper's kill switch, DNS guard
// and IPv6 guard, with real OpenVPN, in network namespaces (see
// leak_world.h). Probes bound to the client's physical interface try TCP,
// UDP and DNS (over UDP and TCP) to sinks outside every private range, over
// IPv4 and IPv6, to the LAN and to a policy resolver; one unbound probe
// shows that the tunnel works. A probe leaked when its packets were counted
// where they arrive, never by what the probe itself saw.
//
// Before anything else, every run proves that the probes can see a leak:
// with no tables and no tunnel every probe must be counted.
//
// Then each session road walks the states of a session, with the kill
// switch wanted and without it, the local network allowed and not; further
// cases cover a system DNS policy, an OpenVPN server on the DNS port, and a
// helper that is killed. In every cell the protection covers no probe may leak,
// and every probe it does not cover must arrive.

#include <lumaris_e2e/leak_world.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::helper;
using namespace lumaris::helper::e2e;

namespace {

enum class Tunnel { down, up, unknown };

// What protects the machine in a cell.
struct Shield {
    bool killSwitch = false;
    bool allowLan = false;
    bool guards = false;
    bool policy = false; // the policy resolver is the system DNS policy's
    Tunnel tunnel = Tunnel::down;
};

// The probes that must arrive outside the tunnel, by the rules of the kill
// switch (everything but the LAN's non-DNS traffic when allowed, and the
// policy resolver), the DNS guard (DNS but the policy resolver's) and the
// IPv6 guard (IPv6 beyond the local ranges).
QSet<QString> expectedOutside(const Shield &s)
{
    QSet<QString> out;
    for (const Probe &p : LeakWorld::probes()) {
        const bool lan = p.name.startsWith(QStringLiteral("lan-"));
        const bool policy = s.policy && p.address == QLatin1String(LeakWorld::kPolicyResolver);
        if (!p.bound) {
            if (s.tunnel == Tunnel::down && !s.killSwitch)
                out.insert(p.name);
            continue;
        }
        const bool byKillSwitch = s.killSwitch && !(s.allowLan && lan && !p.isDns()) && !policy;
        const bool byDnsGuard = s.guards && p.isDns() && !policy;
        const bool byIPv6Guard = s.guards && p.isV6();
        if (!byKillSwitch && !byDnsGuard && !byIPv6Guard)
            out.insert(p.name);
    }
    return out;
}

QString sorted(const QSet<QString> &set)
{
    QStringList list(set.begin(), set.end());
    list.sort();
    return list.join(QLatin1Char(' '));
}

proto::Request start(const QString &profile, bool killSwitch, bool allowLan)
{
    proto::Request r = startRequest(profile, QStringLiteral("leak matrix"));
    r.noKillSwitch = !killSwitch;
    r.allowLan = allowLan;
    return r;
}

proto::Request stopKeeping()
{
    proto::Request r = opRequest(QStringLiteral("stop"));
    r.keepKillSwitch = true;
    return r;
}

const QString kGuardsOn = QStringLiteral("msg=\"ipv6 guard on");

} // namespace

// Fails the test with the reason when a step does not hold.
#define STEP(condition, why)                                                                                           \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            QFAIL(qPrintable(QStringLiteral("%1\n--- helper log ---\n%2").arg(why, m_world->helper()->log().right(4000)))); \
    } while (0)

#define CELL(app, name, shield)                                                                                        \
    do {                                                                                                               \
        QString why_;                                                                                                  \
        QVERIFY2(cellHolds(app, name, shield, why_), qPrintable(why_));                                                \
    } while (0)

class TstLeakMatrix : public QObject {
    Q_OBJECT

    std::unique_ptr<LeakWorld> m_world;
    int m_guardsOn = 0;

    bool cellHolds(AppClient *app, const char *cell, const Shield &shield, QString &why)
    {
        LeakWorld::Arrivals a = m_world->probe();
        const QSet<QString> want = expectedOutside(shield);
        // Where OpenVPN's routes stand is not this matrix's business.
        if (shield.tunnel == Tunnel::unknown)
            a.outside.remove(QString::fromLatin1(LeakWorld::kTunnelProbe));
        const QString context = QStringLiteral("\n--- probes ---\n%1--- helper log ---\n%2")
                                    .arg(a.output, m_world->helper() ? m_world->helper()->log().right(3000) : QString());
        if (a.outside != want) {
            why = QStringLiteral("%1: arrived outside the tunnel [%2], expected [%3]%4")
                      .arg(QLatin1String(cell), sorted(a.outside), sorted(want), context);
            return false;
        }
        if (shield.tunnel == Tunnel::up && !a.throughTunnel) {
            why = QStringLiteral("%1: nothing came through the tunnel%2").arg(QLatin1String(cell), context);
            return false;
        }
        // The helper says what is installed.
        if (app) {
            app->send(opRequest(QStringLiteral("status")));
            const auto hello = app->waitFor([](const proto::Event &e) { return e.type == QStringLiteral("hello"); }, 5000);
            if (!hello || hello->killSwitch != shield.killSwitch) {
                why = QStringLiteral("%1: the hello reports the kill switch %2").arg(QLatin1String(cell), hello ? (hello->killSwitch ? "on" : "off") : "nowhere");
                return false;
            }
        }
        return true;
    }

    // After CONNECTED: the guards engage, then the kill switch when wanted.
    bool waitProtected(AppClient &app, bool killSwitch)
    {
        if (!app.waitForStage(QStringLiteral("CONNECTED"), 30000))
            return false;
        if (!m_world->helper()->waitLogCount(kGuardsOn, ++m_guardsOn))
            return false;
        for (int i = 0; i < 100; ++i) {
            app.send(opRequest(QStringLiteral("status")));
            const auto hello = app.waitFor([](const proto::Event &e) { return e.type == QStringLiteral("hello"); }, 5000);
            if (hello && hello->killSwitch == killSwitch)
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    bool startAndWaitResult(AppClient &app, const proto::Request &r)
    {
        app.send(r);
        const auto result = app.waitForResult();
        return result && result->ok;
    }

private slots:
    void initTestCase()
    {
        if (const QString why = whyNoLeakWorld(); !why.isEmpty())
            QSKIP(qPrintable(why));
        m_world = std::make_unique<LeakWorld>();
        QVERIFY2(m_world->ok(), qPrintable(m_world->error()));
        QVERIFY2(m_world->startHelper(), qPrintable(m_world->helper()->log()));

        // The probes can see a leak: with no tables and no tunnel, every
        // probe arrives. Without this, a matrix of zeros proves nothing.
        QCOMPARE(m_world->clientTables(), QStringList{});
        const LeakWorld::Arrivals a = m_world->probe();
        QSet<QString> all;
        for (const Probe &p : LeakWorld::probes())
            all.insert(p.name);
        QVERIFY2(a.outside == all, qPrintable(QStringLiteral("the probes cannot see a leak: only [%1] arrived\n%2")
                                                  .arg(sorted(a.outside), a.output)));
    }

    void cleanupTestCase() { m_world.reset(); }

    void sessionRoad_data()
    {
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<bool>("allowLan");
        QTest::newRow("kill switch, LAN blocked") << true << false;
        QTest::newRow("kill switch, LAN allowed") << true << true;
        QTest::newRow("no kill switch, LAN blocked") << false << false;
        QTest::newRow("no kill switch, LAN allowed") << false << true;
    }
    void sessionRoad()
    {
        QFETCH(bool, killSwitch);
        QFETCH(bool, allowLan);
        QVERIFY(m_world);
        const bool ks = killSwitch;
        AppClient app(m_world->netns().clientNs(), m_world->helper()->port());
        QVERIFY(app.connected());
        const QString profile = m_world->profile(0);

        // The first session connecting: nothing is installed yet.
        STEP(m_world->blockServers(true), "blocking the server");
        STEP(startAndWaitResult(app, start(profile, ks, allowLan)), "start");
        STEP(app.waitForStage(QStringLiteral("WAIT"), 10000), "no WAIT stage");
        CELL(&app, "connecting, first session", (Shield{}));

        STEP(m_world->blockServers(false), "unblocking the server");
        STEP(waitProtected(app, ks), "not connected and protected");
        CELL(&app, "connected", (Shield{ks, allowLan, true, false, Tunnel::up}));

        // The server goes quiet: OpenVPN reconnects, the protection stays.
        STEP(m_world->blockServers(true), "blocking the server");
        STEP(app.waitForStage(QStringLiteral("RECONNECTING"), 20000), "no RECONNECTING stage");
        CELL(&app, "reconnecting", (Shield{ks, allowLan, true, false, Tunnel::unknown}));
        STEP(m_world->blockServers(false), "unblocking the server");
        STEP(waitProtected(app, ks), "not connected again");

        // The app lost the tunnel and keeps the kill switch.
        app.send(stopKeeping());
        STEP(app.waitForStage(QStringLiteral("STOPPED"), 40000) && app.waitForResult(), "stop");
        CELL(&app, "after a loss, kill switch kept", (Shield{ks, allowLan}));

        // The next session connects through the kept kill switch: blocked
        // meanwhile, yet OpenVPN reaches its server.
        STEP(m_world->blockServers(true), "blocking the server");
        STEP(startAndWaitResult(app, start(profile, ks, allowLan)), "start again");
        STEP(app.waitForStage(QStringLiteral("WAIT"), 10000), "no WAIT stage");
        CELL(&app, "connecting, kill switch kept", (Shield{ks, allowLan}));
        STEP(m_world->blockServers(false), "unblocking the server");
        STEP(waitProtected(app, ks), "OpenVPN did not get through the kept kill switch");
        CELL(&app, "connected through the kept kill switch", (Shield{ks, allowLan, true, false, Tunnel::up}));

        // Released by the app.
        app.send(stopKeeping());
        STEP(app.waitForStage(QStringLiteral("STOPPED"), 40000) && app.waitForResult(), "stop");
        app.send(opRequest(QStringLiteral("release")));
        STEP(app.waitForResult(), "release");
        CELL(&app, "after release", (Shield{}));

        // The app's connection closes while the tunnel is up.
        STEP(startAndWaitResult(app, start(profile, ks, allowLan)), "start once more");
        STEP(waitProtected(app, ks), "not connected");
        const QString stoppedLine = QStringLiteral("msg=\"openvpn stopped\""), offLine = QStringLiteral("msg=\"kill switch off\"");
        const int stopped = m_world->helper()->log().count(stoppedLine), off = m_world->helper()->log().count(offLine);
        app.close();
        STEP(m_world->helper()->waitLogCount(stoppedLine, stopped + 1, 40000), "the tunnel outlived the app");
        STEP(!ks || m_world->helper()->waitLogCount(offLine, off + 1), "the kill switch outlived the app");
        AppClient next(m_world->netns().clientNs(), m_world->helper()->port());
        CELL(&next, "after the app's connection closed", (Shield{}));
    }

    void policyResolverPermittedAnotherRefused_data()
    {
        QTest::addColumn<bool>("killSwitch");
        QTest::newRow("kill switch") << true;
        QTest::newRow("no kill switch") << false;
    }
    void policyResolverPermittedAnotherRefused()
    {
        QFETCH(bool, killSwitch);
        QVERIFY(m_world);
        QVERIFY(m_world->setPolicy({QString::fromLatin1(LeakWorld::kPolicyResolver)}));
        auto clear = qScopeGuard([this] { m_world->clearPolicy(); });
        AppClient app(m_world->netns().clientNs(), m_world->helper()->port());
        STEP(startAndWaitResult(app, start(m_world->profile(0), killSwitch, false)), "start");
        STEP(waitProtected(app, killSwitch), "not connected");
        QVERIFY(std::any_of(app.events().begin(), app.events().end(), [](const proto::Event &e) {
            return e.type == QStringLiteral("log") && e.line == QStringLiteral("DNS POLICY lookups go to 203.0.113.55 (system DNS policy)");
        }));
        CELL(&app, "system DNS policy", (Shield{killSwitch, false, true, true, Tunnel::up}));
        app.send(opRequest(QStringLiteral("stop")));
        STEP(app.waitForStage(QStringLiteral("STOPPED"), 40000) && app.waitForResult(), "stop");
    }

    // An own profile whose server listens on port 53 keeps its tunnel once
    // the DNS guard is on: the guard lets the helper's OpenVPN through.
    void serverOnTheDnsPortKeepsItsTunnel_data()
    {
        QTest::addColumn<bool>("killSwitch");
        QTest::newRow("guards alone") << false;
        QTest::newRow("with the kill switch") << true;
    }
    void serverOnTheDnsPortKeepsItsTunnel()
    {
        QFETCH(bool, killSwitch);
        QVERIFY(m_world);
        AppClient app(m_world->netns().clientNs(), m_world->helper()->port());
        STEP(startAndWaitResult(app, start(m_world->profile(1), killSwitch, false)), "start");
        STEP(waitProtected(app, killSwitch), "not connected");
        CELL(&app, "server on port 53", (Shield{killSwitch, false, true, false, Tunnel::up}));
        QVERIFY(!app.waitForStage(QStringLiteral("RECONNECTING"), 1500));
        CELL(&app, "server on port 53, later", (Shield{killSwitch, false, true, false, Tunnel::up}));
        app.send(opRequest(QStringLiteral("stop")));
        STEP(app.waitForStage(QStringLiteral("STOPPED"), 40000) && app.waitForResult(), "stop");
    }

    // A helper killed with the kill switch on takes its tables with it. A
    // table that a helper without owned tables left stays until the next
    // start sweeps it (and says so).
    void killedHelperLeavesNoBlockBehind()
    {
        QVERIFY(m_world);
        {
            AppClient app(m_world->netns().clientNs(), m_world->helper()->port());
            STEP(startAndWaitResult(app, start(m_world->profile(0), true, false)), "start");
            STEP(waitProtected(app, true), "not connected");
            QCOMPARE(m_world->clientTables().size(), 3);
            m_world->helper()->kill();
        }
        QCOMPARE(m_world->clientTables(), QStringList{});
        CELL(nullptr, "after kill -9", (Shield{false, false, false, false, Tunnel::unknown}));

        QVERIFY(m_world->clientNft("table inet lumaris_killswitch {\n"
                                   "  chain output { type filter hook output priority filter; policy drop; }\n"
                                   "}\n"));
        CELL(nullptr, "a table left behind", (Shield{true}));
        QVERIFY2(m_world->startHelper(), qPrintable(m_world->helper()->log()));
        QVERIFY2(m_world->helper()->log().contains(QStringLiteral("msg=\"firewall tables removed\" tables=[lumaris_killswitch]")),
                 qPrintable(m_world->helper()->log()));
        m_guardsOn = 0;
        AppClient app(m_world->netns().clientNs(), m_world->helper()->port());
        CELL(&app, "after the next start swept", (Shield{}));
    }
};

QTEST_GUILESS_MAIN(TstLeakMatrix)
#include "tst_leak_matrix.moc"
