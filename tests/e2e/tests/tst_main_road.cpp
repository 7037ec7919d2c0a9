// The system's main job without a UI, in a world of network namespaces: the
// stand-in API hands out real OpenVPN servers, `lumaris-helper run` brings
// their tunnels up, and the VPN controller is driven as the screens drive
// it: connect a country, disconnect, connect past a dead server, lose the
// tunnel, and take over a tunnel after the app side restarts from its
// metrics file. Each run and session is checked as the metrics recorded and
// classified it, in the file too. The first two
// cases check the world itself (each server's own exit, by IP literal and by
// host name through the tunnel), so a fault there is not taken for one of
// the app. Needs root; skipped only where namespaces or OpenVPN are missing.

#include <lumaris_e2e/app_side.h>
#include <lumaris_e2e/main_road_world.h>

#include <metrics/metrics_store.h>

#include <lumaris_api/api_client.h>
#include <lumaris_vpn/ip_check.h>

#include <test_support.h>

#include <QTemporaryDir>
#include <QTest>

using namespace lumaris;
using namespace lumaris::helper::e2e;
using lumaris::testing::runTask;
using lumaris::app::CauseEnd;
using lumaris::app::CauseState;
using lumaris::app::ConnectRun;
using lumaris::app::RunId;
using lumaris::app::SessionCause;
using lumaris::app::SessionEnd;
using lumaris::app::VpnPhase;
using lumaris::vpn::AttemptOutcome;
using lumaris::vpn::ConnectorPhase;
using lumaris::vpn::enumName;
using lumaris::vpn::IpCheckMode;
using lumaris::vpn::runIpCheck;

namespace {

// Runs a test body; an escaping exception would end the process before the
// world is taken down.
#define GUARDED(body)                                                                                                  \
    do {                                                                                                               \
        try {                                                                                                          \
            body;                                                                                                      \
        } catch (const std::exception &e) {                                                                            \
            QFAIL(e.what());                                                                                           \
        }                                                                                                              \
    } while (0)

// Restarts a server that a test killed, also when the test fails.
struct ServerBack {
    MainRoadWorld &world;
    int index;
    ~ServerBack()
    {
        if (!world.server(index).process || !world.server(index).process->running())
            world.startServer(index);
    }
};

QString outcomes(const vpn::RunResult &result)
{
    QStringList list;
    for (const auto &a : result.attempts)
        list << a.candidate.proto + QStringLiteral("://") + a.candidate.endpoint + QLatin1Char(' ') + enumName(a.outcome);
    return list.join(QStringLiteral(", "));
}

// The run as "metrics.json" holds it.
std::optional<ConnectRun> storedRun(const QString &folder, const RunId &id)
{
    app::MetricsFileStore store(folder + QStringLiteral("/metrics.json"));
    for (const ConnectRun &run : runTask(store.load()))
        if (run.id == id)
            return run;
    return std::nullopt;
}

} // namespace

class TstMainRoad : public QObject {
    Q_OBJECT

    std::unique_ptr<MainRoadWorld> m_world;
    std::unique_ptr<ClientSide> m_client;
    // The app's data folder: the metrics file outlives each app side.
    QTemporaryDir m_data;

    // Waits, serving the world, until the condition holds.
    bool waitFor(const std::function<bool()> &condition, int timeoutMs)
    {
        return lumaris::testing::waitUntil(condition, timeoutMs);
    }
    // Waits until the run's session end is classified, and gives the run.
    std::optional<ConnectRun> classified(AppSide &app, const RunId &id)
    {
        waitFor([&] {
            const auto run = app.metrics.find(id);
            return run && run->session && run->session->causeState == CauseState::done;
        }, 10000);
        return app.metrics.find(id);
    }
    std::unique_ptr<AppSide> startApp()
    {
        auto app = std::make_unique<AppSide>(*m_world, m_data.path());
        runTask(app->startUp());
        return app;
    }

    void eachServerLeavesFromItsExit();
    void connectCountry();
    void connectPastADeadServer();
    void loseTheTunnel();
    void adoptAfterRestart();

private slots:
    void initTestCase()
    {
        if (const QString why = whyNoMainRoadWorld(); !why.isEmpty())
            QSKIP(qPrintable(why));
        // From here on this test process is the app side.
        const QString failed = startMainRoad(m_world, m_client);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }

    void cleanupTestCase()
    {
        m_client.reset();
        m_world.reset();
    }

    void outsideTheTunnelTheClientShowsItsOwnAddress()
    {
        QVERIFY(m_world);
        const auto baseline = runTask(runIpCheck(m_world->endpoints(), 8s, IpCheckMode::literal));
        QCOMPARE(baseline.ip, std::optional<QString>(QString::fromLatin1(MainRoadWorld::kClientPublicIp)));
        // The echo names resolve only through a tunnel.
        const auto byName = runTask(runIpCheck(m_world->endpoints(), 2s, IpCheckMode::hostname));
        QVERIFY2(!byName.ip, qPrintable(byName.toString()));
    }

    void eachServerOfTheApiLeavesFromItsExit() { GUARDED(eachServerLeavesFromItsExit()); }

    // The screens' road, through the VPN controller.
    void countryConnectIsConfirmedAndDisconnects() { GUARDED(connectCountry()); }
    void aDeadServerMovesTheQueueOn() { GUARDED(connectPastADeadServer()); }
    void aLostTunnelFinishesKeepingTheKillSwitch() { GUARDED(loseTheTunnel()); }
    void aRestartedAppTakesOverTheTunnel() { GUARDED(adoptAfterRestart()); }
};

void TstMainRoad::eachServerLeavesFromItsExit()
{
    QVERIFY(m_world);
    auto http = std::make_shared<HttpClient>();
    api::ApiClient client(api::BaseServerList({QUrl(m_world->apiBaseUrl())}), standinTransport(http));
    const api::ServerCatalog catalog = runTask(client.fetchConfig());

    for (int i = 0; i < 2; ++i) {
        const ExitServer &server = m_world->server(i);
        const auto next = runTask(client.nextServer(catalog.session, QString::fromLatin1(MainRoadWorld::kCountry)));
        QVERIFY(next);
        QCOMPARE(api::vpnProtoName(next->server.proto) + QStringLiteral("://") + next->server.endpoint, server.endpointText());

        AppClient app(m_world->netns().clientNs(), m_world->helper()->port());
        QVERIFY(app.connected());
        app.send(startRequest(next->profile, server.city));
        const auto result = app.waitForResult();
        QVERIFY2(result, qPrintable(m_world->helper()->log()));
        QVERIFY2(result->ok, qPrintable(result->error));
        QVERIFY2(app.waitForStage(QStringLiteral("CONNECTED"), 30000), qPrintable(m_world->helper()->log()));

        const int dnsBefore = m_world->dnsQueries();
        const auto literal = runTask(runIpCheck(m_world->endpoints(), 8s, IpCheckMode::literal));
        QCOMPARE(literal.ip, std::optional<QString>(server.exitIp));
        const auto byName = runTask(runIpCheck(m_world->endpoints(), 8s, IpCheckMode::hostname));
        QVERIFY2(byName.ip == std::optional<QString>(server.exitIp), qPrintable(byName.toString()));
        QVERIFY(m_world->dnsQueries() > dnsBefore);

        app.send(opRequest(QStringLiteral("stop")));
        QVERIFY(app.waitForStage(QStringLiteral("STOPPED"), 40000));
        app.close();
    }
}

void TstMainRoad::connectCountry()
{
    QVERIFY(m_world);
    const ExitServer &server = m_world->server(0);
    const auto side = startApp();
    AppSide &app = *side;
    const auto result = runTask(app.connectCountry());
    QVERIFY(result);
    QVERIFY2(result->phase == ConnectorPhase::connected,
             qPrintable(outcomes(*result) + QLatin1Char(' ') + result->detail.value_or(QString())));
    QCOMPARE(app.controller->phase(), VpnPhase::connected);
    QCOMPARE(app.phases, (QStringList{QStringLiteral("connecting"), QStringLiteral("connected")}));
    for (const char *phase : {"baseline", "attempting", "verifying", "connected"})
        QVERIFY2(app.runPhases.contains(QLatin1String(phase)), qPrintable(app.runPhases.join(',')));

    // One attempt, working, and proved: the server's own exit, not the
    // client's address, by IP literal and by host name.
    QCOMPARE(result->attempts.size(), size_t(1));
    const vpn::ConnectAttempt &a = result->attempts.front();
    QCOMPARE(a.candidate.proto + QStringLiteral("://") + a.candidate.endpoint, server.endpointText());
    QCOMPARE(a.outcome, AttemptOutcome::working);
    QVERIFY(a.verify);
    QCOMPARE(a.verify->verdict, vpn::VerifyVerdict::confirmed);
    QCOMPARE(a.exitIp, std::optional<QString>(server.exitIp));
    QCOMPARE(a.baselineIp, std::optional<QString>(QString::fromLatin1(MainRoadWorld::kClientPublicIp)));
    QVERIFY(a.verify->literalOk);
    QCOMPARE(a.dnsOk, std::optional<bool>(true));
    QCOMPARE(app.controller->verifiedExitIp(), std::optional<QString>(server.exitIp));

    // The metrics hold the run with its attempt and an open session, in the file too.
    const RunId id = *app.controller->runId();
    const auto run = app.metrics.find(id);
    QVERIFY(run);
    QCOMPARE(run->country, QString::fromLatin1(MainRoadWorld::kCountry));
    QCOMPARE(run->result, std::optional<QString>(QStringLiteral("connected")));
    QCOMPARE(run->attempts.size(), qsizetype(1));
    QCOMPARE(run->attempts.front().outcome, QStringLiteral("working"));
    QCOMPARE(run->attempts.front().server, server.endpointText());
    QCOMPARE(run->attempts.front().verify, std::optional<QString>(QStringLiteral("confirmed")));
    QVERIFY(run->attempts.front().connectedMs);
    QVERIFY(run->session && run->session->isOpen());
    QCOMPARE(run->session->server, server.endpointText());
    runTask(app.metrics.saved().task());
    const auto stored = storedRun(m_data.path(), id);
    QVERIFY(stored && stored->session && stored->session->isOpen());
    QCOMPARE(stored->attempts, run->attempts);

    runTask(app.controller->disconnect());
    QCOMPARE(app.controller->phase(), VpnPhase::idle);
    // A user's disconnect: ended by the user, classified at once as the app's own end.
    const auto ended = classified(app, id);
    QVERIFY(ended && ended->session);
    QCOMPARE(ended->session->end, std::optional<SessionEnd>(SessionEnd::user));
    QCOMPARE(ended->session->end2, std::optional<CauseEnd>(CauseEnd::user));
    QCOMPARE(ended->session->cause, std::optional<SessionCause>(SessionCause::app));
    runTask(app.metrics.saved().task());
    QCOMPARE(storedRun(m_data.path(), id)->session, ended->session);
    // Outside the tunnel again.
    const auto after = runTask(runIpCheck(m_world->endpoints(), 8s, IpCheckMode::literal));
    QCOMPARE(after.ip, std::optional<QString>(QString::fromLatin1(MainRoadWorld::kClientPublicIp)));
}

void TstMainRoad::connectPastADeadServer()
{
    QVERIFY(m_world);
    ServerBack back{*m_world, 0};
    m_world->killServer(0);
    const auto side = startApp();
    AppSide &app = *side;
    const auto result = runTask(app.connectCountry());
    QVERIFY(result);
    QVERIFY2(result->phase == ConnectorPhase::connected,
             qPrintable(outcomes(*result) + QLatin1Char(' ') + result->detail.value_or(QString())));
    // The dead server fails its probe or its attempt; the run goes on to the
    // live one, whose exit is confirmed.
    for (const vpn::ConnectAttempt &a : result->attempts)
        if (a.candidate.proto + QStringLiteral("://") + a.candidate.endpoint == m_world->server(0).endpointText())
            QVERIFY(a.outcome != AttemptOutcome::working);
    const vpn::ConnectAttempt &live = *result->attempt;
    QCOMPARE(live.candidate.proto + QStringLiteral("://") + live.candidate.endpoint, m_world->server(1).endpointText());
    QCOMPARE(live.outcome, AttemptOutcome::working);
    QCOMPARE(live.exitIp, std::optional<QString>(m_world->server(1).exitIp));
    QCOMPARE(app.controller->verifiedExitIp(), std::optional<QString>(m_world->server(1).exitIp));
    // The recorded attempts tell the same story, the live server last.
    const auto run = app.metrics.find(*app.controller->runId());
    QVERIFY(run);
    QCOMPARE(run->attempts.size(), qsizetype(result->attempts.size()));
    QCOMPARE(run->attempts.last().server, m_world->server(1).endpointText());
    QCOMPARE(run->attempts.last().outcome, QStringLiteral("working"));
    QCOMPARE(run->session->server, m_world->server(1).endpointText());
    runTask(app.controller->disconnect());
    QCOMPARE(app.controller->phase(), VpnPhase::idle);
}

void TstMainRoad::loseTheTunnel()
{
    QVERIFY(m_world);
    const auto side = startApp();
    AppSide &app = *side;
    const auto result = runTask(app.connectCountry());
    QVERIFY(result && result->phase == ConnectorPhase::connected);
    // The queue orders the servers by their probes: find the one in use.
    const QString used = result->attempt->candidate.proto + QStringLiteral("://") + result->attempt->candidate.endpoint;
    const int index = m_world->server(0).endpointText() == used ? 0 : 1;
    QCOMPARE(m_world->server(index).endpointText(), used);
    ServerBack back{*m_world, index};
    QVERIFY2(waitFor([&] { return app.killSwitch.killSwitchActive(); }, 5000), "the helper reports no kill switch");

    m_world->killServer(index);
    QVERIFY2(waitFor([&] { return app.controller->phase() == VpnPhase::finished; }, 120000),
             qPrintable(app.controller->phaseName() + QLatin1Char('\n') + m_world->helper()->log().right(3000)));
    QVERIFY(app.controller->lostStage());
    // A loss: ended as lost and classified with a cause of the loss kind,
    // which the controller shows.
    const RunId id = *app.controller->runId();
    const auto lost = classified(app, id);
    QVERIFY(lost && lost->session);
    QCOMPARE(lost->session->end, std::optional<SessionEnd>(SessionEnd::lost));
    QVERIFY2(lost->session->end2 == std::optional<CauseEnd>(CauseEnd::lost),
             qPrintable(QString::fromStdString(lost->session->toJson().dump())));
    QVERIFY(lost->session->cause);
    QCOMPARE(app.controller->lostCause(), lost->session->cause);
    QVERIFY(lost->session->lossContext);
    // The kill switch stays until the user dismisses the result, and it
    // blocks: the public-IP check outside the tunnel gets nowhere.
    QVERIFY(app.killSwitch.killSwitchActive());
    QVERIFY(app.controller->killSwitchBlocking());
    const auto blocked = runTask(runIpCheck(m_world->endpoints(), 3s, IpCheckMode::literal));
    QVERIFY2(!blocked.ip, qPrintable(blocked.toString()));
    app.controller->dismiss();
    QCOMPARE(app.controller->phase(), VpnPhase::idle);
    QVERIFY2(waitFor([&] { return !app.killSwitch.killSwitchActive(); }, 10000), "the kill switch stayed on");
    const auto open = runTask(runIpCheck(m_world->endpoints(), 8s, IpCheckMode::literal));
    QCOMPARE(open.ip, std::optional<QString>(QString::fromLatin1(MainRoadWorld::kClientPublicIp)));
}

void TstMainRoad::adoptAfterRestart()
{
    QVERIFY(m_world);
    auto first = startApp();
    const auto result = runTask(first->connectCountry());
    QVERIFY(result && result->phase == ConnectorPhase::connected);
    const std::optional<QString> exit = result->attempt->exitIp;
    QVERIFY(exit);
    const RunId id = *first->controller->runId();
    runTask(first->metrics.saved().task());

    // The app restarts: the old app side stops listening (its process is on
    // its way out), the new one reads the metrics file and its connection
    // takes over from the old one (the helper keeps the tunnel), then the
    // old one is gone.
    first->controller.reset();
    // First a start without the file: it finds no open session and adopts
    // nothing, so it is the file that carries the session across.
    QTemporaryDir blankData;
    auto blank = std::make_unique<AppSide>(*m_world, blankData.path());
    runTask(blank->startUp());
    QVERIFY(waitFor([&] { return !first->engine.isConnected(); }, 10000));
    first.reset();
    QVERIFY(app::isActiveStage(blank->engine.stage()));
    QVERIFY(!blank->controller->adoptRunningTunnel());
    blank->controller.reset();
    auto second = startApp();
    QVERIFY(waitFor([&] { return !blank->engine.isConnected(); }, 10000));
    blank.reset();

    // The helper's hello said a tunnel runs: the newest run's session stayed open.
    QVERIFY(second->metrics.openRun());
    QCOMPARE(second->metrics.openRun()->id, id);
    QVERIFY(second->controller->adoptRunningTunnel());
    QCOMPARE(second->controller->runId(), std::optional<RunId>(id));
    QVERIFY(second->controller->adopted());
    QCOMPARE(second->controller->phase(), VpnPhase::connected);
    QVERIFY2(waitFor([&] { return second->controller->adoptedVerified(); }, 20000),
             qPrintable(second->controller->adoptedExitIp().value_or(QStringLiteral("no exit"))));
    QCOMPARE(second->controller->adoptedExitIp(), exit);

    runTask(second->controller->disconnect());
    QCOMPARE(second->controller->phase(), VpnPhase::idle);
    // The session that began before the restart ends as the user's.
    const auto ended = classified(*second, id);
    QCOMPARE(ended->session->end, std::optional<SessionEnd>(SessionEnd::user));
    QCOMPARE(ended->session->cause, std::optional<SessionCause>(SessionCause::app));
}

QTEST_GUILESS_MAIN(TstMainRoad)
#include "tst_main_road.moc"
