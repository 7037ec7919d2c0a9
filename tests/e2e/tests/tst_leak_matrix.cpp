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
// and every probe it does not cover must arrive. Every cell also probes from
// a container that the client routes for: forwarded traffic is held to the
// same rules.
//
// Name resolution: a server that pushes its DNS server answers lookups
// through the tunnel with the DNS guard on, through the resolver file or,
// on a desktop, through systemd-resolved (the real daemon, on a private
// bus); and the resolver state a killed helper left is the one from before
// the connect again once the helper has started anew. Each of these checks
// first sees what it looks for (a lookup answered outside the tunnel, a
// stale resolver state) where it must.

#include <lumaris_e2e/leak_world.h>
#include <vpn/helper_engine.h>

#include <test_support.h>

#include <csignal>

#include <QDateTime>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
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
        const bool lan = p.isLan();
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
const QString kPushedDnsSet = QStringLiteral("msg=\"tunnel DNS set\" from=\"the server's push\"");
const QString kAdapter = QStringLiteral("Lumaris");
const QString kEchoName = QString::fromLatin1(LeakWorld::kEchoName);
const QString kTunnelAnswer = QString::fromLatin1(LeakWorld::kTunnelAnswer);
const QString kUplinkAnswer = QString::fromLatin1(LeakWorld::kUplinkAnswer);

bool waitUntilPumping(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QTest::qWait(200);
    }
    return true;
}

// When the helper logged the last line holding `text` ("time=<RFC 3339>").
std::optional<QDateTime> loggedAt(const QString &log, const QString &text)
{
    const qsizetype at = log.lastIndexOf(text);
    if (at < 0)
        return std::nullopt;
    const qsizetype begin = log.lastIndexOf(QStringLiteral("time="), at);
    if (begin < 0)
        return std::nullopt;
    const QString stamp = log.mid(begin + 5, log.indexOf(QLatin1Char(' '), begin) - begin - 5);
    const QDateTime t = QDateTime::fromString(stamp, Qt::ISODateWithMs);
    return t.isValid() ? std::optional(t) : std::nullopt;
}

// One setting of a link as resolvectl shows it ("Link 5 (Lumaris): ~. x").
QString linkSetting(ResolvedDaemon &resolved, const QString &setting, const QString &link = kAdapter)
{
    const QString text = QString::fromUtf8(resolved.resolvectl({setting, link}).output).trimmed();
    return text.section(QStringLiteral("):"), 1).trimmed();
}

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
        if (shield.tunnel == Tunnel::unknown) {
            a.outside.remove(QString::fromLatin1(LeakWorld::kTunnelProbe));
            a.outside.remove(QString::fromLatin1(LeakWorld::kForwardedTunnelProbe));
        }
        const QString context = QStringLiteral("\n--- probes ---\n%1--- helper log ---\n%2")
                                    .arg(a.output, m_world->helper() ? m_world->helper()->log().right(3000) : QString());
        if (a.outside != want) {
            const Ran routes = m_world->netns().execIn(m_world->netns().clientNs(), QStringLiteral("/usr/sbin/ip"), {"route", "show", "table", "all"});
            why = QStringLiteral("%1: arrived outside the tunnel [%2], expected [%3]\n--- routes ---\n%4%5")
                      .arg(QLatin1String(cell), sorted(a.outside), sorted(want), QString::fromUtf8(routes.output), context);
            return false;
        }
        if (shield.tunnel == Tunnel::up && !(a.throughTunnel && a.forwardedThroughTunnel)) {
            why = QStringLiteral("%1: nothing came through the tunnel (from this machine: %2, from the container: %3)%4")
                      .arg(QLatin1String(cell), a.throughTunnel ? "yes" : "no", a.forwardedThroughTunnel ? "yes" : "no", context);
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
    bool waitProtected(AppClient &app, bool killSwitch, int connectedWithinMs = 30000)
    {
        if (!app.waitForStage(QStringLiteral("CONNECTED"), connectedWithinMs))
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

    // systemd-resolved in the client namespace, set up as a desktop has it:
    // the uplink's resolver on the uplink's link (as a network manager sets
    // it), the resolver file a link to resolved's stub. Gives why not when
    // it cannot run here.
    QString startResolved(std::unique_ptr<ResolvedDaemon> &resolved)
    {
        if (const QString why = fetchResolved(); !why.isEmpty())
            return why;
        resolved = std::make_unique<ResolvedDaemon>(m_world->netns(), m_world->netns().clientNs(), m_world->bus());
        if (!resolved->waitReady())
            return QStringLiteral("systemd-resolved does not run here: ") + resolved->error();
        const QString uplink = m_world->netns().tag() + QStringLiteral("vc");
        const Ran dns = resolved->resolvectl({QStringLiteral("dns"), uplink, QString::fromLatin1(LeakWorld::kUplinkResolver)});
        const Ran route = resolved->resolvectl({QStringLiteral("default-route"), uplink, QStringLiteral("yes")});
        if (dns.code != 0 || route.code != 0 || !m_world->useStubResolver(true))
            return QStringLiteral("QFAIL: the uplink's link settings: ") + QString::fromUtf8(dns.output + route.output);
        return {};
    }

    // A server that pushes its DNS server and domain, a profile without
    // any: with the DNS guard on, names resolve through the tunnel (single
    // labels with the pushed domain) and the LAN's resolver hears nothing;
    // the resolver file is the one from before once the session ends.
    void pushedDnsResolvesThroughTheTunnel()
    {
        QVERIFY(m_world);
        // The check sees a lookup outside the tunnel: before the session the
        // LAN's resolver answers it.
        int uplink = m_world->uplinkResolverQueries();
        QCOMPARE(m_world->lookUp(kEchoName), kUplinkAnswer);
        QVERIFY(m_world->uplinkResolverQueries() > uplink);

        AppClient app(m_world->netns().clientNs(), m_world->helper()->port());
        STEP(startAndWaitResult(app, start(m_world->profile(0), false, false)), "start");
        STEP(waitProtected(app, false), "not connected");
        STEP(m_world->helper()->log().contains(kPushedDnsSet), "the pushed DNS was not set");
        QCOMPARE(m_world->resolvConf(), QByteArray("# Lumaris tunnel DNS\nnameserver 203.0.113.53\nsearch lumaris.test\n"));
        uplink = m_world->uplinkResolverQueries();
        const int tunnel = m_world->tunnelResolverQueries();
        QCOMPARE(m_world->lookUp(kEchoName), kTunnelAnswer);
        QCOMPARE(m_world->lookUp(QStringLiteral("echo")), kTunnelAnswer);
        QVERIFY(m_world->tunnelResolverQueries() > tunnel);
        QCOMPARE(m_world->uplinkResolverQueries(), uplink);
        CELL(&app, "pushed DNS", (Shield{false, false, true, false, Tunnel::up}));

        app.send(opRequest(QStringLiteral("stop")));
        STEP(app.waitForStage(QStringLiteral("STOPPED"), 40000) && app.waitForResult(), "stop");
        QCOMPARE(m_world->resolvConf(), m_world->originalResolvConf());
    }

    // On a desktop with systemd-resolved: the tunnel link owns "~.", lookups
    // (resolvectl's and the C library's through the stub) are answered
    // through the tunnel with the DNS guard on, the uplink's resolver hears
    // nothing, and the resolver file (a link) is never written.
    void resolvedTakesEveryNameThroughTheTunnel()
    {
        QVERIFY(m_world);
        std::unique_ptr<ResolvedDaemon> resolved;
        auto back = qScopeGuard([&] {
            resolved.reset();
            m_world->useStubResolver(false);
        });
        if (const QString why = startResolved(resolved); !why.isEmpty()) {
            if (why.startsWith(QStringLiteral("QFAIL")))
                QFAIL(qPrintable(why));
            QSKIP(qPrintable(why));
        }
        // The check sees a lookup outside the tunnel: resolved asks the
        // uplink's resolver before the session.
        int uplink = m_world->uplinkResolverQueries();
        QVERIFY2(resolved->resolvectl({QStringLiteral("query"), kEchoName}).output.contains(kUplinkAnswer.toUtf8()), qPrintable(resolved->log()));
        QVERIFY(m_world->uplinkResolverQueries() > uplink);

        AppClient app(m_world->netns().clientNs(), m_world->helper()->port());
        STEP(startAndWaitResult(app, start(m_world->profile(0), false, false)), "start");
        STEP(waitProtected(app, false), "not connected");
        STEP(m_world->helper()->log().contains(kPushedDnsSet), "the pushed DNS was not set");
        QCOMPARE(linkSetting(*resolved, QStringLiteral("domain")), QStringLiteral("~. lumaris.test"));
        QCOMPARE(linkSetting(*resolved, QStringLiteral("dns")), QString::fromLatin1(LeakWorld::kTunnelResolver));
        // resolved takes the link in once the kernel reports it up (its
        // link state may lag the carrier by a second, more on a busy
        // machine); until then lookups fail at the DNS guard.
        STEP(waitUntilPumping([&] { return resolved->resolvectl({QStringLiteral("status"), kAdapter}).output.contains("Current Scopes: DNS"); },
                              20000),
             "resolved never took the tunnel link in");
        uplink = m_world->uplinkResolverQueries();
        const int tunnel = m_world->tunnelResolverQueries();
        const Ran query = resolved->resolvectl({QStringLiteral("query"), kEchoName});
        QVERIFY2(query.output.contains(kTunnelAnswer.toUtf8()) && query.output.contains("-- link: Lumaris"),
                 qPrintable(QString::fromUtf8(query.output + resolved->resolvectl({QStringLiteral("status")}).output) + resolved->log()));
        // Programs that ask the stub, through the C library.
        QCOMPARE(m_world->lookUp(kEchoName), kTunnelAnswer);
        QVERIFY(m_world->tunnelResolverQueries() > tunnel);
        QCOMPARE(m_world->uplinkResolverQueries(), uplink);
        QVERIFY(QFileInfo(m_world->netns().clientResolvConf()).isSymLink());
        CELL(&app, "systemd-resolved", (Shield{false, false, true, false, Tunnel::up}));

        app.send(opRequest(QStringLiteral("stop")));
        STEP(app.waitForStage(QStringLiteral("STOPPED"), 40000) && app.waitForResult(), "stop");
        QCOMPARE(linkSetting(*resolved, QStringLiteral("domain")), QString());
        QCOMPARE(linkSetting(*resolved, QStringLiteral("dns")), QString());
    }

    // kill -9 of the helper with a tunnel and its DNS up: the system keeps
    // resolving through the dead tunnel's server (the check sees it) until
    // the helper starts again, which puts back the resolver state from
    // before the connect and removes the session's profile copy.
    void aKilledHelpersDnsIsPutBackAtItsNextStart_data()
    {
        QTest::addColumn<bool>("withResolved");
        QTest::newRow("resolver file") << false;
        QTest::newRow("systemd-resolved") << true;
    }
    void aKilledHelpersDnsIsPutBackAtItsNextStart()
    {
        QFETCH(bool, withResolved);
        QVERIFY(m_world);
        std::unique_ptr<ResolvedDaemon> resolved;
        auto back = qScopeGuard([&] {
            resolved.reset();
            m_world->useStubResolver(false);
        });
        if (withResolved) {
            if (const QString why = startResolved(resolved); !why.isEmpty()) {
                if (why.startsWith(QStringLiteral("QFAIL")))
                    QFAIL(qPrintable(why));
                QSKIP(qPrintable(why));
            }
        }
        const auto dnsState = [&]() -> QString {
            if (withResolved)
                return linkSetting(*resolved, QStringLiteral("dns")) + QLatin1Char('|') + linkSetting(*resolved, QStringLiteral("domain"));
            return QString::fromUtf8(m_world->resolvConf());
        };
        const QString before = dnsState();
        {
            AppClient app(m_world->netns().clientNs(), m_world->helper()->port());
            STEP(startAndWaitResult(app, start(m_world->profile(0), false, false)), "start");
            STEP(waitProtected(app, false), "not connected");
            STEP(dnsState() != before, "the pushed DNS was not set");
            m_world->helper()->kill();
        }
        // What the dead helper left: its DNS and its profile copy.
        QVERIFY2(dnsState() != before, qPrintable(dnsState()));
        QVERIFY(!m_world->runFolder().filter(QStringLiteral("profile-")).isEmpty());
        // And OpenVPN's route into the tunnel: OpenVPN ends by itself when
        // its management connection goes, unless the kill that follows the
        // helper's death comes first, which leaves its routes. That case,
        // made sure of: the route leads nowhere (the tunnel probe is lost).
        STEP(m_world->netns().execIn(m_world->netns().clientNs(), QStringLiteral("/usr/sbin/ip"),
                                     {"route", "replace", "203.0.113.0/24", "dev", kAdapter}).code == 0,
             "no stale route");
        QVERIFY(!m_world->probe().outside.contains(QString::fromLatin1(LeakWorld::kTunnelProbe)));

        QVERIFY2(m_world->startHelper(), qPrintable(m_world->helper()->log()));
        m_guardsOn = 0;
        QCOMPARE(dnsState(), before);
        QCOMPARE(m_world->runFolder().filter(QStringLiteral("profile-")), QStringList{});
        const QString log = m_world->helper()->log();
        QVERIFY2(log.contains(QStringLiteral("msg=\"tunnel DNS of an earlier run put back\"")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("msg=\"run folder left-overs removed\" files=[profile-")), qPrintable(log));
        // OpenVPN died with the helper and could not take its routes along.
        QVERIFY2(log.contains(QStringLiteral("msg=\"routes of an earlier run removed\" routes=[203.0.113.0/24]")), qPrintable(log));
        QVERIFY(m_world->probe().outside.contains(QString::fromLatin1(LeakWorld::kTunnelProbe)));
        // Names resolve as before the connect.
        if (withResolved)
            QVERIFY(resolved->resolvectl({QStringLiteral("query"), kEchoName}).output.contains(kUplinkAnswer.toUtf8()));
        else
            QCOMPARE(m_world->lookUp(kEchoName), kUplinkAnswer);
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
        // This server pushes no DNS: the stage says that nothing resolves.
        QVERIFY(std::any_of(app.events().begin(), app.events().end(), [](const proto::Event &e) {
            return e.stage == QStringLiteral("CONNECTED") && e.detail == QStringLiteral("SUCCESS (no DNS server for the tunnel)");
        }));
        CELL(&app, "server on port 53", (Shield{killSwitch, false, true, false, Tunnel::up}));
        QVERIFY(!app.waitForStage(QStringLiteral("RECONNECTING"), 1500));
        CELL(&app, "server on port 53, later", (Shield{killSwitch, false, true, false, Tunnel::up}));
        app.send(opRequest(QStringLiteral("stop")));
        STEP(app.waitForStage(QStringLiteral("STOPPED"), 40000) && app.waitForResult(), "stop");
    }

    // The desktop changes under a tunnel: the resolver stalls (its name on
    // the bus, no answers), the bus daemon itself hangs before the helper
    // has first needed it (connecting to it would block for the bus
    // library's 25 s), the resolver restarts, or the system rewrites the resolver
    // file; resolved runs beside a plain resolver file ("foreign" mode); a
    // profile names its server by host name and has a DNS server only the
    // tunnel reaches. The kill switch and the guards are never held up, and
    // names resolve through the tunnel again within 2 s of a change.
    void desktopChangesUnderTheTunnel_data()
    {
        QTest::addColumn<QString>("resolver"); // "file", "resolved" (the stub), "foreign"
        QTest::addColumn<QString>("change");   // "", "stall", "bus stall", "restart", "rewrite"
        QTest::addColumn<bool>("ownDns");
        QTest::newRow("healthy resolver") << "resolved" << "" << false;
        QTest::newRow("stalled resolver") << "resolved" << "stall" << false;
        QTest::newRow("stalled bus") << "resolved" << "bus stall" << false;
        QTest::newRow("resolver restarted") << "resolved" << "restart" << false;
        QTest::newRow("resolver file rewritten") << "file" << "rewrite" << false;
        QTest::newRow("foreign mode") << "foreign" << "" << false;
        QTest::newRow("host name, own DNS, resolver file") << "file" << "" << true;
        QTest::newRow("host name, own DNS, resolved") << "resolved" << "" << true;
    }
    void desktopChangesUnderTheTunnel()
    {
        QFETCH(QString, resolver);
        QFETCH(QString, change);
        QFETCH(bool, ownDns);
        QVERIFY(m_world);
        std::unique_ptr<ResolvedDaemon> resolved;
        auto back = qScopeGuard([&] {
            m_world->bus().pause(false);
            if (resolved)
                resolved->pause(false);
            resolved.reset();
            m_world->useStubResolver(false);
        });
        if (resolver != QStringLiteral("file")) {
            if (const QString why = startResolved(resolved); !why.isEmpty()) {
                if (why.startsWith(QStringLiteral("QFAIL")))
                    QFAIL(qPrintable(why));
                QSKIP(qPrintable(why));
            }
            if (resolver == QStringLiteral("foreign"))
                QVERIFY(m_world->useStubResolver(false));
        }
        // OpenVPN reads the resolver file its helper's namespace was started
        // with (ip netns exec binds it): a helper of this desktop's set-up.
        m_world->helper()->kill();
        QVERIFY2(m_world->startHelper(), qPrintable(m_world->helper()->log()));
        m_guardsOn = 0;
        QString profile = m_world->profile(0);
        if (ownDns) {
            // Its server by name (the uplink's resolver knows it), its own
            // resolver reachable only through the tunnel.
            profile.replace(QStringLiteral("remote 198.51.100.1 "), QStringLiteral("remote %1 ").arg(QLatin1String(LeakWorld::kServerName)));
            profile += QStringLiteral("dhcp-option DNS %1\ndhcp-option DOMAIN lumaris.test\n").arg(QLatin1String(LeakWorld::kTunnelResolver));
        }
        const bool stalled = change == QStringLiteral("stall") || change == QStringLiteral("bus stall");
        if (change == QStringLiteral("stall"))
            resolved->pause(true);
        else if (change == QStringLiteral("bus stall"))
            m_world->bus().pause(true);

        AppClient app(m_world->netns().clientNs(), m_world->helper()->port());
        STEP(startAndWaitResult(app, start(profile, true, false)), "start");
        // A hanging bus holds nothing up: not the helper's loop, which the
        // bus library's connect would block for 25 s.
        STEP(waitProtected(app, true, change == QStringLiteral("bus stall") ? 10000 : 30000), "not connected and protected");
        // OpenVPN's CONNECTED to the kill switch, as the helper logged them.
        const QString log = m_world->helper()->log();
        const auto connectedAt = loggedAt(log, QStringLiteral(",CONNECTED,SUCCESS"));
        const auto killSwitchAt = loggedAt(log, QStringLiteral("msg=\"kill switch on\""));
        STEP(connectedAt && killSwitchAt, "no CONNECTED or kill switch line");
        qInfo("%s: kill switch on %lld ms after CONNECTED", QTest::currentDataTag(), qint64(connectedAt->msecsTo(*killSwitchAt)));
        CELL(&app, "connected", (Shield{true, false, true, false, Tunnel::up}));
        std::optional<proto::Event> connected;
        for (const proto::Event &e : app.events())
            if (e.type == QStringLiteral("stage") && e.stage == QStringLiteral("CONNECTED"))
                connected = e;
        if (stalled) {
            // Said where the app shows it, and set once resolved answers again.
            STEP(connected && connected->detail.startsWith(QStringLiteral("SUCCESS (tunnel DNS not set: ")), "the stage does not say");
            resolved->pause(false);
            m_world->bus().pause(false);
        } else {
            STEP(connected && connected->detail == QStringLiteral("SUCCESS"), "DNS not set");
        }

        const auto throughTheTunnel = [&] {
            return resolver == QStringLiteral("resolved") ? resolved->resolvectl({QStringLiteral("query"), kEchoName}).output.contains(kTunnelAnswer.toUtf8())
                                                          : m_world->lookUp(kEchoName) == kTunnelAnswer;
        };
        QElapsedTimer since;
        const QByteArray renewed = "nameserver 10.231.0.1\n# renewed\n";
        if (change == QStringLiteral("restart")) {
            resolved.reset();
            QVERIFY(startResolved(resolved).isEmpty());
            since.start();
            STEP(waitUntilPumping([&] { return linkSetting(*resolved, QStringLiteral("domain")) == QStringLiteral("~. lumaris.test"); }, 2000),
                 "resolved's tunnel link was not set again within 2 s");
        } else if (change == QStringLiteral("rewrite")) {
            QFile f(m_world->netns().clientResolvConf());
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(renewed) == renewed.size());
            f.close();
            since.start();
            STEP(waitUntilPumping([&] { return m_world->resolvConf().startsWith("# Lumaris tunnel DNS"); }, 2000),
                 "the resolver file did not get the tunnel's servers again within 2 s");
        }
        if (since.isValid())
            qInfo("%s: set again after %lld ms", QTest::currentDataTag(), qint64(since.elapsed()));
        if (resolver == QStringLiteral("resolved"))
            STEP(waitUntilPumping([&] { return resolved->resolvectl({QStringLiteral("status"), kAdapter}).output.contains("Current Scopes: DNS"); }, 20000),
                 "resolved never took the tunnel link in");
        // A setting that failed is tried again, and the app hears how it went.
        if (stalled)
            STEP(app.waitFor([](const proto::Event &e) { return e.type == QStringLiteral("log") && e.line.startsWith(QStringLiteral("DNS SET ")); }, 20000),
                 "the tunnel's DNS was not set once resolved answered again");
        const int uplink = m_world->uplinkResolverQueries();
        STEP(throughTheTunnel(), "names do not resolve through the tunnel");
        QCOMPARE(m_world->uplinkResolverQueries(), uplink);
        if (resolver == QStringLiteral("foreign"))
            QCOMPARE(linkSetting(*resolved, QStringLiteral("dns")), QString());

        app.send(stopKeeping());
        STEP(app.waitForStage(QStringLiteral("STOPPED"), 40000) && app.waitForResult(), "stop");
        app.send(opRequest(QStringLiteral("release")));
        STEP(app.waitForResult(), "release");
        // The system's newest resolver setting is what remains.
        if (change == QStringLiteral("rewrite"))
            QCOMPARE(m_world->resolvConf(), renewed);
        else if (resolver != QStringLiteral("resolved"))
            QCOMPARE(m_world->resolvConf(), m_world->originalResolvConf());
        else
            QCOMPARE(linkSetting(*resolved, QStringLiteral("domain")), QString());
    }

    // kill -9 of the helper while connected, with the app still running: the
    // tables go with the helper, and the app's engine asks for the kill
    // switch again as soon as the restarted helper listens; OpenVPN's
    // leftovers on the tunnel device are gone by then.
    void aKilledHelperGetsTheKillSwitchBackFromTheApp()
    {
        QVERIFY(m_world);
        EnterNamespace inside(m_world->netns().clientNs());
        QVERIFY(inside.ok());
        app::HelperEngine engine(app::HelperEngine::Options{QHostAddress(QHostAddress::LocalHost), quint16(m_world->helper()->port()),
                                                            nullptr, app::HelperOwnerPolicy::forMode(app::AppMode::dev)});
        lumaris::testing::runTask(engine.start(std::nullopt, QStringLiteral("leak matrix"), m_world->profile(0)));
        STEP(waitUntilPumping([&] { return engine.killSwitchActive() && engine.stage() == vpn::EngineStage::connected; }, 30000),
             "not connected with the kill switch");
        m_guardsOn = 0;
        CELL(nullptr, "connected (the app's engine)", (Shield{true, false, true, false, Tunnel::up}));

        m_world->helper()->kill();
        STEP(waitUntilPumping([&] { return !engine.isConnected() && engine.restoringKillSwitch(); }, 5000), "the app did not see the helper go");
        QCOMPARE(m_world->clientTables(), QStringList{});
        // OpenVPN died with it, and may have had no time to take its address
        // off the device; that case, made sure of.
        const auto deviceAddresses = [&] {
            return QString::fromUtf8(m_world->netns().execIn(m_world->netns().clientNs(), kIpTool, {"-4", "-o", "addr", "show", "dev", kAdapter}).output);
        };
        m_world->netns().execIn(m_world->netns().clientNs(), kIpTool, {"addr", "replace", "10.232.0.99/24", "dev", kAdapter});
        QVERIFY(deviceAddresses().contains(QStringLiteral("inet 10.232.0.")));

        QElapsedTimer sinceStart;
        sinceStart.start();
        QVERIFY2(m_world->startHelper(), qPrintable(m_world->helper()->log()));
        STEP(waitUntilPumping([&] { return m_world->clientTables().contains(QStringLiteral("inet lumaris_killswitch")); }, 5000),
             "the kill switch did not come back");
        const QString restarted = m_world->helper()->log();
        const auto listening = loggedAt(restarted, QStringLiteral("msg=\"helper listening\""));
        const auto blocked = loggedAt(restarted, QStringLiteral("msg=\"kill switch on\""));
        qInfo("kill switch in force again %lld ms after the helper was started again, %lld ms after it listened",
              qint64(sinceStart.elapsed()), listening && blocked ? qint64(listening->msecsTo(*blocked)) : -1);
        STEP(waitUntilPumping([&] { return engine.killSwitchActive() && !engine.restoringKillSwitch(); }, 5000), "the app does not know");
        QCOMPARE(deviceAddresses(), QString());
        CELL(nullptr, "after the helper's restart", (Shield{true}));

        lumaris::testing::runTask(engine.releaseKillSwitch());
        STEP(waitUntilPumping([&] { return m_world->clientTables().isEmpty(); }, 5000), "not released");
    }

    // An OpenVPN that is killed leaves its address and its subnet's route on
    // the persistent device; the helper clears both when the session ends.
    void aKilledOpenVPNLeavesNothingOnTheDevice()
    {
        QVERIFY(m_world);
        AppClient app(m_world->netns().clientNs(), m_world->helper()->port());
        STEP(startAndWaitResult(app, start(m_world->profile(0), false, false)), "start");
        STEP(waitProtected(app, false), "not connected");
        const auto onDevice = [&] {
            const Ran a = m_world->netns().execIn(m_world->netns().clientNs(), kIpTool, {"-4", "-o", "addr", "show", "dev", kAdapter});
            const Ran r = m_world->netns().execIn(m_world->netns().clientNs(), kIpTool, {"-4", "route", "show", "dev", kAdapter});
            return QString::fromUtf8(a.output + r.output).trimmed();
        };
        QVERIFY2(onDevice().contains(QStringLiteral("10.232.0.0/24")), qPrintable(onDevice()));
        // The helper's OpenVPN: the one in the client namespace reading the
        // helper's profile copy.
        qint64 openvpn = 0;
        const Ran pids = run(kIpTool, {QStringLiteral("netns"), QStringLiteral("pids"), m_world->netns().clientNs()});
        for (const QByteArray &p : pids.output.split('\n')) {
            const QByteArray cmdline = readWholeFile(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(p.trimmed())));
            if (cmdline.startsWith("openvpn") || cmdline.contains("/openvpn\0--config"))
                if (cmdline.contains(m_world->helper()->dataDir().toUtf8()))
                    openvpn = p.trimmed().toLongLong();
        }
        QVERIFY(openvpn > 0);
        ::kill(pid_t(openvpn), SIGKILL);
        STEP(app.waitForStage(QStringLiteral("STOPPED"), 20000), "no STOPPED");
        QCOMPARE(onDevice(), QString());
    }

    // What the server's side sends is held: pushed resolvers that are
    // loopback or unspecified are never written, nor more than the resolver
    // reads; a flow the tunnel's far end opens towards the container (the
    // client forwards for it) goes nowhere while the kill switch holds, also
    // with the local network allowed. The check first sees such a flow
    // arrive with the guards alone.
    void whatTheServerSendsIsHeld()
    {
        QVERIFY(m_world);
        QByteArray config = "iroute 10.234.0.2 255.255.255.255\n"
                            "push \"dhcp-option DNS 127.0.0.53\"\npush \"dhcp-option DNS 0.0.0.0\"\n";
        for (int i = 0; i < 250; ++i)
            config += "push \"dhcp-option DNS 10.99." + QByteArray::number(i / 100) + "." + QByteArray::number(i % 100 + 1) + "\"\n";
        QVERIFY(m_world->setClientConfig(config));
        auto clear = qScopeGuard([this] { m_world->setClientConfig({}); });

        AppClient app(m_world->netns().clientNs(), m_world->helper()->port());
        STEP(startAndWaitResult(app, start(m_world->profile(1), false, false)), "start");
        STEP(waitProtected(app, false), "not connected");
        const QByteArray conf = m_world->resolvConf();
        QVERIFY2(conf.count("nameserver ") == 3 && conf.contains("nameserver 10.99.0.1\n"), conf.constData());
        QVERIFY2(!conf.contains("127.0.0.53") && !conf.contains("0.0.0.0"), conf.constData());
        QVERIFY(m_world->helper()->log().contains(QStringLiteral("msg=\"pushed DNS options left out\"")));

        STEP(m_world->tunnelFlowReachesContainer(), "the check cannot see a flow from the tunnel");
        app.send(opRequest(QStringLiteral("block")));
        const auto blocked = app.waitForResult();
        STEP(blocked && blocked->ok, "block");
        QVERIFY(!m_world->tunnelFlowReachesContainer());
        proto::Request lan = opRequest(QStringLiteral("settings"));
        lan.allowLan = true;
        app.send(lan);
        STEP(app.waitForResult(), "settings");
        QVERIFY(!m_world->tunnelFlowReachesContainer());
        CELL(&app, "the kill switch asked for during a tunnel", (Shield{true, true, true, false, Tunnel::up}));

        app.send(opRequest(QStringLiteral("stop")));
        STEP(app.waitForStage(QStringLiteral("STOPPED"), 40000) && app.waitForResult(), "stop");
        QCOMPARE(m_world->resolvConf(), m_world->originalResolvConf());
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
                                   "  chain forward { type filter hook forward priority filter; policy drop; }\n"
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
