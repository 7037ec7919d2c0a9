// The gates of the composition root against a stand-in on loopback: a fresh
// start asks consent before any API call (the stand-in sees none), consent
// starts the base search, the version check and the country list once; a
// server block and a mandatory update refuse connects.

#include "../tests/fakes/standin_world.h"

#include <core/block_state.h>
#include <app/composition_root.h>
#include <core/consent.h>
#include <core/preferences.h>
#include <core/translations.h>
#include <core/update_checker.h>
#include <session/countries_model.h>
#include <vpn/vpn_controller.h>

#include <test_support.h>

#include <QQmlApplicationEngine>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::api;
using namespace lumaris::app;
using namespace lumaris::standin;
using namespace lumaris::standin::testing;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

namespace {

const QString kConsentV5 = QStringLiteral(R"({"version":5,"accepted_at":"2026-01-01T00:00:00.000Z"})");

struct ComposedApp {
    QTemporaryDir home;
    StartupState state;

    QString preferencesFile() const { return home.filePath(QStringLiteral("preferences.ini")); }

    void store(const QString &key, const QString &value)
    {
        runTask([](QString file, QString key, QString value) -> QCoro::Task<> {
            const std::unique_ptr<Preferences> preferences = co_await openPreferences(file);
            co_await preferences->setString(key, value);
        }(preferencesFile(), key, value));
    }

    void compose(const QList<QUrl> &baseServers)
    {
        state.engine = std::make_unique<QQmlApplicationEngine>();
        state.translations = std::make_unique<Translations>();
        runTask(state.translations->initialise(QLocale(QStringLiteral("en"))));
        ComposeOptions options;
        options.preferencesFile = preferencesFile();
        options.baseServers = baseServers;
        options.helper.port = deadUrl().port();
        runTask(composeApp(state, std::move(options)));
    }
};

int requests(const StandinWorld &world)
{
    return world.servers[0]->stats()["requests"].get<int>();
}

int calls(const StandinWorld &world, const char *path)
{
    const Json paths = world.servers[0]->stats()["paths"];
    return paths.contains(path) ? paths[path].get<int>() : 0;
}

} // namespace

class TestConsentGate : public QObject {
    Q_OBJECT

private slots:
    void freshStartAsksConsentBeforeAnyCall();
    void storedBlockRefusesConnectsUntilLifted();
    void mandatoryUpdateRefusesConnects();
};

void TestConsentGate::freshStartAsksConsentBeforeAnyCall()
{
    StandinWorld world(1);
    ComposedApp app;
    // An outdated consent counts as none.
    app.store(QStringLiteral("consent"), QStringLiteral(R"({"version":4,"accepted_at":"2025-01-01T00:00:00.000Z"})"));
    app.compose(world.urls);
    QVERIFY(app.state.window);
    Consent &consent = *app.state.consent;
    QVERIFY(!consent.accepted());

    // The stand-in can see calls: it is the app that makes none.
    QTest::qWait(700);
    QCOMPARE(requests(world), 0);
    QVERIFY(!app.state.countries->started());
    QVERIFY(app.state.consentGate);

    runTask(consent.accept({ConsentItem::termsAndPrivacy, ConsentItem::adult, ConsentItem::updates}));
    QVERIFY(!app.state.consentGate); // it fired and went
    QVERIFY(waitUntil([&] { return calls(world, "/v1/config") >= 1; }));
    QVERIFY(app.state.countries->started());
    // The first version check comes 3 s after consent.
    QVERIFY(waitUntil([&] { return calls(world, "/v1/client/version") == 1; }, 10000));
    QVERIFY(waitUntil([&] { return app.state.updates->checkedAt().has_value(); }));
    QCOMPARE(app.state.updates->status(), UpdateStatus::recent);

    // Later consent changes start nothing more.
    const int configCalls = calls(world, "/v1/config");
    runTask(consent.reset());
    runTask(consent.accept({ConsentItem::termsAndPrivacy, ConsentItem::adult, ConsentItem::updates}));
    QTest::qWait(300);
    QCOMPARE(calls(world, "/v1/config"), configCalls);
    QCOMPARE(calls(world, "/v1/client/version"), 1);
}

void TestConsentGate::storedBlockRefusesConnectsUntilLifted()
{
    StandinWorld world(1);
    world.servers[0]->setFaults(Faults::fromJson(Json::parse(R"({"block":{"status":451},"path":"/v1/config"})")));
    ComposedApp app;
    app.store(QStringLiteral("consent"), kConsentV5);
    app.store(QStringLiteral("block"), QStringLiteral(R"({"scope":"region","since":"2026-01-02T00:00:00.000Z"})"));
    LogCapture log;
    app.compose(world.urls);
    BlockState &block = *app.state.blockState;
    VpnController &vpn = *app.state.vpn;

    // Restored at start: held, no disconnect, and the list's first fetch
    // confirms it.
    QVERIFY(block.notice());
    QVERIFY(app.state.wasBlocked);
    QVERIFY(waitUntil([&] { return calls(world, "/v1/config") >= 1 && app.state.countries->phase() != CountriesPhase::loading; }));
    QVERIFY(block.notice());
    QCOMPARE(block.notice()->since, parseIso8601(QStringLiteral("2026-01-02T00:00:00.000Z")).value());
    QVERIFY(!vpn.mayStart(QStringLiteral("DE")));
    QVERIFY(log.messages(QStringLiteral("app.vpn")).contains(QStringLiteral("connect DE blocked: update mandatory")));

    // A fetch that succeeds lifts it, and connects are allowed again.
    world.servers[0]->setFaults(Faults{});
    runTask(app.state.countries->refresh());
    QVERIFY(!block.notice());
    QVERIFY(!app.state.wasBlocked);
    QVERIFY(vpn.mayStart(QStringLiteral("DE")));
}

void TestConsentGate::mandatoryUpdateRefusesConnects()
{
    StandinWorld world(1);
    ComposedApp app;
    app.store(QStringLiteral("update.last"),
              QStringLiteral(R"({"status":"mandatory","current":"0.1.12","latest":"0.2.0","tolerated":"0.2.0","minimum":"0.2.0","check_interval_s":3600})"));
    app.compose(world.urls);
    QCOMPARE(app.state.updates->status(), UpdateStatus::mandatory);
    QVERIFY(!app.state.vpn->mayStart(QStringLiteral("DE")));
    // The debug tools' simulation works the same way.
    app.state.updates->setSimulated(UpdateStatus::recent);
    QVERIFY(app.state.vpn->mayStart(QStringLiteral("DE")));
    // No consent here: still nothing asked of the API.
    QCOMPARE(requests(world), 0);
}

QTEST_MAIN(TestConsentGate)
#include "tst_consent_gate.moc"
