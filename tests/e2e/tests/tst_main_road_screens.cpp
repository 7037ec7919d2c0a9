// The main road through the screens, in a real window, in the world of
// network namespaces: the stand-in API hands out real OpenVPN servers and
// `lumaris-helper run` brings their tunnels up. A person's road: consent,
// the country list from the API, a tap on DE, the connected view with the
// verified exit, disconnect, and the home screen with the own address again.
// Needs root; skipped only where namespaces or OpenVPN are missing.

#include <lumaris_e2e/app_side.h>
#include <lumaris_e2e/main_road_world.h>

#include <app/app_entry.h>
#include <core/preferences.h>
#include <countries/country_list_prefs.h>
#include <profiles/incoming_imports.h>
#include <profiles/profile_store.h>
#include <session/countries_model.h>
#include <session/session_manager.h>
#include <session/session_store.h>
#include <ui/app_root.h>
#include <ui/interim_services.h>
#include <ui/profile_flows.h>
#include <ui/service_views.h>
#include <ui/vpn_screen.h>
#include <vpn/server_supply.h>

#include <test_support.h>
#include <window_harness.h>

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

using namespace lumaris;
using namespace lumaris::helper::e2e;
using lumaris::testing::findShown;
using lumaris::testing::textOf;
using lumaris::testing::waitUntil;

namespace {

constexpr int kConnectMs = 120000;

// The screens over the world's API and helper, wired as the composition
// root wires them (own profiles kept in memory), with the services not
// built yet as the app's stand-ins.
struct ScreensOnTheRoad {
    std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>();
    api::ApiClient client;
    app::SessionManager sessions;
    app::SessionServerSupply supply{sessions};
    app::CountriesModel countries{sessions};
    QTemporaryDir data;
    AppSide vpn;
    app::ControllerScreenSource screenSource;
    app::MemoryPreferences preferences;
    app::CountryListPrefs listPrefs{preferences};
    app::SessionConsent consent;
    app::NoBlock block;
    app::NoUpdateVerdict updates;
    app::FixedBaseServers base{1};
    app::ProfileStore profileStore{std::make_shared<app::ProfileMemoryRepository>()};
    app::IncomingImports incomingImports{{}};
    app::OwnProfilesView profiles{profileStore};
    app::ProfileImportFlows flows{profileStore};
    app::IncomingFilesView incoming{incomingImports};
    app::DnsPolicyCheck dnsCheck{{}, preferences}; // no helper engine asked: no prompt
    app::DnsPolicyPromptView dnsPolicy{dnsCheck};
    app::DesktopLinkOpener links;
    lumaris::testing::KeyTranslator translator;
    std::unique_ptr<app::AppRoot> root;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;

    explicit ScreensOnTheRoad(MainRoadWorld &world)
        : client(api::BaseServerList({QUrl(world.apiBaseUrl())}), standinTransport(http)),
          sessions(client, std::make_shared<app::SessionMemoryStore>()), vpn(world, data.path(), &supply),
          screenSource(*vpn.controller,
                       [this] { return std::deque<app::ConnectRun>(vpn.metrics.runs().cbegin(), vpn.metrics.runs().cend()); },
                       [this]() -> std::optional<api::GeoPoint> {
                           const auto &s = countries.snapshot();
                           return s && s->config.client ? s->config.client->coordinates() : std::nullopt;
                       })
    {
    }

    ~ScreensOnTheRoad()
    {
        engine.reset();
        root.reset();
    }

    bool show()
    {
        app::AppRoot::Services s;
        s.countries = &countries;
        s.vpn = &screenSource;
        s.listPrefs = &listPrefs;
        s.updates = &updates;
        s.consent = &consent;
        s.block = &block;
        s.base = &base;
        s.profiles = &profiles;
        s.profileFlows = &flows;
        s.incoming = &incoming;
        s.dnsPolicy = &dnsPolicy;
        s.links = &links;
        s.translator = &translator;
        root = std::make_unique<app::AppRoot>(s);
        root->ui()->motion()->setSetting(QStringLiteral("on"));
        engine = std::make_unique<QQmlApplicationEngine>();
        app::showRootView(*engine, &translator, root.get());
        const auto roots = engine->rootObjects();
        window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.constFirst());
        return window && QTest::qWaitForWindowExposed(window);
    }

    QQuickItem *shown(const QString &name) const { return findShown(window, name); }
    bool waitShown(const QString &name, int limitMs = 20000) const
    {
        return waitUntil([&] { return shown(name) != nullptr; }, limitMs);
    }
    bool tap(const QString &name)
    {
        lumaris::testing::waitForFrame(window);
        return lumaris::testing::click(shown(name));
    }
};

} // namespace

class TestMainRoadScreens : public QObject {
    Q_OBJECT

    std::unique_ptr<MainRoadWorld> m_world;
    std::unique_ptr<ClientSide> m_client;

private slots:
    void initTestCase()
    {
        if (const QString why = whyNoMainRoadWorld(); !why.isEmpty())
            QSKIP(qPrintable(why));
        // From here on this test process is the app side (its window stays
        // on the display it connected to before).
        const QString failed = startMainRoad(m_world, m_client);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }

    void cleanupTestCase()
    {
        m_client.reset();
        m_world.reset();
    }

    void consentPickGermanyConnectAndDisconnect()
    {
        QVERIFY(m_world);
        ScreensOnTheRoad app(*m_world);
        QVERIFY(app.show());

        // A fresh installation asks for consent first.
        QVERIFY(app.waitShown(QStringLiteral("consent-screen")));
        QVERIFY(!app.shown(QStringLiteral("consent-continue"))->isEnabled());
        for (const char *tile : {"consent-terms", "consent-adult", "consent-updates"})
            QVERIFY(app.tap(QLatin1String(tile)));
        QVERIFY(app.tap(QStringLiteral("consent-continue")));

        // The home screen lists the API's countries.
        QVERIFY2(app.waitShown(QStringLiteral("country-DE")), qPrintable(app.countries.lastErrorText()));
        QCOMPARE(app.countries.snapshot()->source, api::SessionSource::network);
        QVERIFY(app.waitShown(QStringLiteral("panel-idle")));

        // A tap on Germany: the panel shows the run, then the connected view.
        QVERIFY(app.tap(QStringLiteral("country-DE")));
        QVERIFY(app.waitShown(QStringLiteral("panel-progress"), 10000));
        const bool verified = waitUntil(
            [&] { return app.shown(QStringLiteral("connected-view")) && app.shown(QStringLiteral("verified")); },
            kConnectMs);
        QVERIFY2(verified, qPrintable(app.vpn.controller->phaseName() + QLatin1Char('\n')
                                      + m_world->helper()->log().right(3000)));
        const auto exit = app.vpn.controller->verifiedExitIp();
        QVERIFY(exit);
        QCOMPARE(textOf(app.shown(QStringLiteral("exit-ip"))), *exit);
        // The exit is one of the country's servers, not the client's own address.
        QVERIFY(*exit == m_world->server(0).exitIp || *exit == m_world->server(1).exitIp);
        QVERIFY(*exit != QLatin1String(MainRoadWorld::kClientPublicIp));
        QCOMPARE(textOf(app.shown(QStringLiteral("connected-title"))), QStringLiteral("Germany"));
        QCOMPARE(textOf(app.shown(QStringLiteral("connected-status"))), QStringLiteral("CONNECTED.STATUS_PROTECTED"));
        lumaris::testing::saveScreenshot(app.window, QStringLiteral("road-connected"));

        // Disconnect: back to the list, not protected, the own address again.
        QVERIFY(app.tap(QStringLiteral("connected-disconnect")));
        QVERIFY(app.waitShown(QStringLiteral("list"), 60000));
        QCOMPARE(app.vpn.controller->phase(), app::VpnPhase::idle);
        QVERIFY(!app.shown(QStringLiteral("connected-view")));
        QCOMPARE(textOf(app.shown(QStringLiteral("panel-headline"))), QStringLiteral("PANEL.NOT_PROTECTED"));
        QVERIFY2(waitUntil([&] {
                     return textOf(app.shown(QStringLiteral("public-ip")))
                            == QLatin1String(MainRoadWorld::kClientPublicIp);
                 }, 30000),
                 qPrintable(textOf(app.shown(QStringLiteral("public-ip")))));
    }
};

LUMARIS_WINDOW_TEST_MAIN(TestMainRoadScreens)
#include "tst_main_road_screens.moc"
