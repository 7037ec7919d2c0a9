// The composition root's wiring of the helper engine: the kill-switch and
// local-network settings are read at start and written back when the user
// changes them, and only when the helper answered; and of the metrics: a
// tunnel the helper still runs is taken over from the metrics file of the
// previous start, a session it no longer runs is closed and classified.

#include "fakes/fake_helper_server.h"

#include "app/composition_root.h"
#include "core/consent.h"
#include "core/flavor.h"
#include "core/preferences.h"
#include "core/translations.h"
#include "debug/debug_tools.h"
#include "metrics/loss_watcher.h"
#include "metrics/metrics_recorder.h"
#include "metrics/telemetry_queue.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/dns_policy_check.h"
#include "profiles/incoming_imports.h"
#include "profiles/profile_store.h"
#include "support/support_tickets.h"
#include "ui/app_root.h"
#include "vpn/helper_kill_switch.h"
#include "vpn/vpn_controller.h"

#include <test_support.h>

#include <QQmlApplicationEngine>
#include <QTcpServer>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeHelperServer;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

namespace {

const QString kKillSwitch = QStringLiteral("kill_switch");
const QString kKillSwitchLan = QStringLiteral("kill_switch_lan");

// A loopback port on which nothing listens.
quint16 deadPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

Json resultOk() { return Json{{"type", "result"}, {"ok", true}}; }

// The frame steps done by hand, then the composition root with the API on a
// dead loopback port and the helper on `helperPort`.
struct ComposedApp {
    QTemporaryDir home;
    StartupState state;

    // As the app quits: the quit path, then the record frees the services.
    ~ComposedApp() { runTask(shutDownApp(state)); }

    QString preferencesFile() const { return home.filePath(QStringLiteral("preferences.ini")); }
    QString supportFolder() const { return home.filePath(QStringLiteral("support")); }

    void store(const QString &key, const std::optional<QString> &value)
    {
        if (!value)
            return;
        runTask([](QString file, QString key, QString value) -> QCoro::Task<> {
            const std::unique_ptr<Preferences> preferences = co_await openPreferences(file);
            co_await preferences->setString(key, value);
        }(preferencesFile(), key, *value));
    }

    void compose(quint16 helperPort, std::optional<QString> supportFolder = std::nullopt, std::optional<QUrl> api = std::nullopt)
    {
        state.supportFolder = std::move(supportFolder);
        state.engine = std::make_unique<QQmlApplicationEngine>();
        state.translations = std::make_unique<Translations>();
        runTask(state.translations->initialise(QLocale(QStringLiteral("en"))));
        ComposeOptions options;
        options.preferencesFile = preferencesFile();
        options.baseServers = QList<QUrl>{api.value_or(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(deadPort())))};
        options.helper.port = helperPort;
        // The adopted tunnel's exit check asks a dead loopback port, never the internet.
        vpn::IpCheckEndpoints nowhere;
        nowhere.literal = {QStringLiteral("http://127.0.0.1:%1/").arg(deadPort())};
        nowhere.hostname = nowhere.literal;
        options.ipCheckEndpoints = nowhere;
        runTask(composeApp(state, std::move(options)));
    }
};

} // namespace

class TestCompositionRoot : public QObject {
    Q_OBJECT

private slots:
    void killSwitchSettingsReachTheEngine_data();
    void killSwitchSettingsReachTheEngine();
    void withoutHelperTheSettingsStayAlone();
    void theSessionOfTheLastStart_data();
    void theSessionOfTheLastStart();
    void profilesSupportAndDiagnosticsAreWired();
    void quittingKeepsTheLastChangeAndEndsTheFetch();
    void debugSettingsRestoredBeforeTheRootView();
};

namespace {

// The metrics file an earlier start left: its newest run's session open.
RunId leaveAnOpenSession(const QString &folder)
{
    QDir().mkpath(folder);
    ConnectRun run;
    run.id = RunId{QStringLiteral("00112233aabbccdd")};
    run.country = QStringLiteral("DE");
    run.startedAt = Instant::systemNow() - 700s;
    run.appVersion = QStringLiteral("0.1.12");
    run.os = QStringLiteral("win");
    run.result = QStringLiteral("connected");
    AttemptRecord attempt;
    attempt.server = QStringLiteral("udp://127.0.1.1:1194");
    attempt.hash = QStringLiteral("de1");
    attempt.outcome = QStringLiteral("working");
    attempt.country = QStringLiteral("DE");
    run.attempts = {attempt};
    SessionRecord session;
    session.server = attempt.server;
    session.startedAt = run.startedAt + 3s;
    session.lastSeenAt = Instant::systemNow() - 20s;
    run.session = session;
    MetricsFileStore store(folder + QStringLiteral("/metrics.json"));
    runTask(store.save({run}));
    return run.id;
}

} // namespace

void TestCompositionRoot::theSessionOfTheLastStart_data()
{
    QTest::addColumn<bool>("running");
    QTest::newRow("the helper still runs the tunnel") << true;
    QTest::newRow("the tunnel is gone") << false;
}

void TestCompositionRoot::theSessionOfTheLastStart()
{
    QFETCH(bool, running);
    FakeHelperServer helper;
    helper.hello = Json{{"type", "hello"}, {"version", "0.9.1+fake"}, {"running", running}};
    helper.script = [](const Json &) { return std::optional(std::vector<Json>{resultOk()}); };
    ComposedApp app;
    const RunId id = leaveAnOpenSession(app.supportFolder());
    app.compose(helper.port(), app.supportFolder());

    VpnController &vpn = *app.state.vpn;
    MetricsRecorder &metrics = *app.state.metrics;
    const ConnectRun run = *metrics.find(id);
    if (running) {
        QVERIFY(vpn.adopted());
        QCOMPARE(vpn.phase(), VpnPhase::connected);
        QCOMPARE(vpn.runId(), std::optional(id));
        QVERIFY(run.session->isOpen());
    } else {
        QVERIFY(!vpn.adopted());
        QCOMPARE(vpn.phase(), VpnPhase::idle);
        // Closed as the app's end where it was last seen, and classified at start.
        QCOMPARE(run.session->end, std::optional(SessionEnd::appClosed));
        QCOMPARE(run.session->endedAt, std::optional(run.session->lastSeenAt));
        QCOMPARE(run.session->cause, std::optional(SessionCause::unknown));
        QCOMPARE(run.session->seen, std::optional(SeenWhen::later));
        runTask(metrics.saved().task());
        MetricsFileStore stored(app.supportFolder() + QStringLiteral("/metrics.json"));
        QCOMPARE(runTask(stored.load()).first().session, run.session);
    }
    // Nothing is queued before the user's consent, though the queue exists.
    QVERIFY(app.state.telemetry);
    QVERIFY(app.state.telemetryQueue->entries().empty());
}

void TestCompositionRoot::killSwitchSettingsReachTheEngine_data()
{
    QTest::addColumn<std::optional<QString>>("killSwitch");
    QTest::addColumn<std::optional<QString>>("lan");
    QTest::addColumn<bool>("wanted");
    QTest::addColumn<bool>("allowLan");
    using Text = std::optional<QString>;
    QTest::newRow("absent: wished, LAN blocked") << Text() << Text() << true << false;
    QTest::newRow("off, allow") << Text(QStringLiteral("off")) << Text(QStringLiteral("allow")) << false << true;
    QTest::newRow("on, block") << Text(QStringLiteral("on")) << Text(QStringLiteral("block")) << true << false;
    QTest::newRow("unknown texts") << Text(QStringLiteral("OFF")) << Text(QStringLiteral("yes")) << true << false;
}

void TestCompositionRoot::killSwitchSettingsReachTheEngine()
{
    QFETCH(std::optional<QString>, killSwitch);
    QFETCH(std::optional<QString>, lan);
    QFETCH(bool, wanted);
    QFETCH(bool, allowLan);

    FakeHelperServer helper;
    helper.script = [](const Json &) { return std::optional(std::vector<Json>{resultOk()}); };
    ComposedApp app;
    app.store(kKillSwitch, killSwitch);
    app.store(kKillSwitchLan, lan);
    app.compose(helper.port());

    QVERIFY(app.state.helperEngine);
    HelperEngine &engine = *app.state.helperEngine;
    VpnController &vpn = *app.state.vpn;
    QVERIFY(vpn.available());
    QCOMPARE(vpn.killSwitch(), static_cast<KillSwitchControl *>(app.state.killSwitch.get()));
    QCOMPARE(engine.killSwitchWanted(), wanted);
    QCOMPARE(engine.allowLan(), allowLan);
    if (allowLan) {
        QVERIFY(helper.waitForRequests(1));
        QCOMPARE(helper.requests().front(), (Json{{"op", "settings"}, {"allow_lan", true}}));
    }
    // Nothing else was asked of the helper at start.
    QTest::qWait(50);
    QCOMPARE(helper.requests().size(), size_t(allowLan ? 1 : 0));

    // The user's changes are stored as the texts the next start reads.
    vpn.setKillSwitch(!wanted);
    runTask(vpn.setAllowLan(!allowLan));
    Preferences &preferences = *app.state.preferences;
    QVERIFY(waitUntil([&] { return preferences.getString(kKillSwitch) == (wanted ? "off" : "on"); }));
    QVERIFY(waitUntil([&] { return preferences.getString(kKillSwitchLan) == (allowLan ? "block" : "allow"); }));
    QCOMPARE(engine.killSwitchWanted(), !wanted);
    QCOMPARE(engine.allowLan(), !allowLan);
}

void TestCompositionRoot::withoutHelperTheSettingsStayAlone()
{
    ComposedApp app;
    app.store(kKillSwitchLan, QStringLiteral("allow"));
    app.compose(deadPort());

    QVERIFY(!app.state.helperEngine);
    QVERIFY(!app.state.killSwitch);
    VpnController &vpn = *app.state.vpn;
    QVERIFY(!vpn.available());
    vpn.setKillSwitch(false);
    runTask(vpn.setAllowLan(false));
    QTest::qWait(20);
    QCOMPARE(app.state.preferences->getString(kKillSwitch), std::nullopt);
    QCOMPARE(app.state.preferences->getString(kKillSwitchLan), std::optional<QString>(QStringLiteral("allow")));
}

// The stored profiles are loaded before start-up goes on; diagnostics and the
// DNS-policy prompt ask the helper that answered at start.
void TestCompositionRoot::profilesSupportAndDiagnosticsAreWired()
{
    FakeHelperServer helper;
    helper.script = [](const Json &request) -> std::optional<std::vector<Json>> {
        if (request.value("op", "") != "diagnose")
            return std::vector<Json>{resultOk()};
        Json policy = Json::object();
        policy["servers"] = Json::array({"100.100.100.100"});
        policy["owner"] = "tailscale";
        Json event = Json::object();
        event["type"] = "diagnosis";
        event["diagnosis"] = Json{{"dns_policy", policy}};
        return std::vector<Json>{event};
    };
    QTemporaryDir support;
    QFile file(support.filePath(QStringLiteral("profiles.json")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"format": 1, "profiles": [{"id": "0123456789ab", "name": "Home", "ovpn": "client\nremote 192.0.2.1",
                   "added_at": "2026-01-02T03:04:05.678Z"}]})");
    file.close();
    ComposedApp app;
    app.compose(helper.port(), support.path());

    QVERIFY(app.state.profileStore && app.state.incomingImports && app.state.support);
    QCOMPARE(app.state.profileStore->count(), 1);
    QCOMPARE(app.state.profileStore->profiles().first().name, QStringLiteral("Home"));
    const auto report = runTask(app.state.dnsPolicyCheck->pendingPrompt());
    QCOMPARE(report, std::optional(DnsPolicyReport{{"100.100.100.100"}, DnsPolicyOwner::tailscale}));
    runTask(app.state.diagnostics->run());
    QStringList found;
    for (const DiagnosticFinding &f : app.state.diagnostics->findings())
        if (f.id == QLatin1String("engine") || f.id == QLatin1String("dns_policy") || f.id == QLatin1String("kill_switch"))
            found << f.id + QLatin1Char('/') + f.variant;
    QCOMPARE(found, (QStringList{"dns_policy/tailscale", "engine/ok", "kill_switch/on"}));
    QCOMPARE(app.state.support->appFacts().first(), (QPair<QString, QString>{"mode", appModeName(AppFlavor::current().mode())}));
}

void TestCompositionRoot::quittingKeepsTheLastChangeAndEndsTheFetch()
{
    FakeHelperServer helper;
    helper.script = [](const Json &) { return std::optional(std::vector<Json>{resultOk()}); };
    // An API that takes every connection and never answers: at quit, the
    // session fetch, the version check and the base probes are under way.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    int taken = 0;
    connect(&silent, &QTcpServer::newConnection, &silent, [&] {
        while (silent.hasPendingConnections()) {
            silent.nextPendingConnection()->setParent(&silent);
            ++taken;
        }
    });
    QTemporaryDir support;
    auto app = std::make_unique<ComposedApp>();
    app->compose(helper.port(), support.path(), QUrl(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort())));
    runTask(app->state.consent->accept({ConsentItem::termsAndPrivacy, ConsentItem::adult, ConsentItem::updates}));
    QVERIFY(waitUntil([&] { return taken > 0; }, 10000));

    // The last change: a counted event whose save is still two seconds off.
    app->state.telemetryQueue->count(QStringLiteral("last_change"), {});
    const QString telemetryFile = support.filePath(QStringLiteral("telemetry.json"));
    QFile before(telemetryFile);
    QVERIFY(!before.open(QIODevice::ReadOnly) || !before.readAll().contains("last_change"));

    app.reset();

    QFile after(telemetryFile);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QVERIFY(after.readAll().contains("last_change"));
    // The freed services get no late answer: the API now hangs up on
    // everything that might still wait for it, and the loop runs on.
    for (QTcpSocket *socket : silent.findChildren<QTcpSocket *>())
        socket->abort();
    silent.close();
    QTest::qWait(300);
}

// Development builds restore the stored debug settings before the root view
// exists: the API-bypass switch the transports read, and the motion setting
// the screens read once the root view is built.
void TestCompositionRoot::debugSettingsRestoredBeforeTheRootView()
{
    if (!AppFlavor::current().has(Feature::debugTools))
        QSKIP("a build without debug tools");
    ComposedApp app;
    app.store(debugPrefKey(QStringLiteral("api_bypass")), QStringLiteral("off"));
    app.store(debugPrefKey(QStringLiteral("reduce_motion")), QStringLiteral("orb"));
    app.compose(deadPort());

    QVERIFY(app.state.debugTools);
    QVERIFY(!app.state.apiBypass);
    QCOMPARE(app.state.appRoot->ui()->motion()->setting(), QStringLiteral("orb"));
    QVERIFY(app.state.appRoot->hasDebugTools());
    QVERIFY(app.state.appRoot->routeNames().contains(QStringLiteral("/debug")));
    // Changed from the screen or the automation server later, the switch follows.
    QVERIFY(runTask(app.state.debugTools->set(QStringLiteral("api_bypass"), QStringLiteral("on"))));
    QVERIFY(app.state.apiBypass);
    QVERIFY(runTask(app.state.debugTools->set(QStringLiteral("reduce_motion"), QStringLiteral("off"))));
    QCOMPARE(app.state.appRoot->ui()->motion()->setting(), QStringLiteral("off"));

    QStringList labels;
    for (const auto &[label, value] : app.state.appRoot->identityReport())
        labels << label;
    QCOMPARE(labels, (QStringList{"version", "identity", "base servers", "fleet key", "device id", "consent",
                                  "base server", "automation"}));
    QCOMPARE(app.state.appRoot->identityReport().at(5).second, QStringLiteral("not accepted"));
}

QTEST_MAIN(TestCompositionRoot)
#include "tst_composition_root.moc"
