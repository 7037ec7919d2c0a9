// The composition root against a stand-in on loopback, consent given: the
// app's first API call goes out sealed, its answer is opened and the country
// list shows it; an answer that cannot be opened leaves the list failed.

#include "../tests/fakes/standin_world.h"

#include <app/composition_root.h>
#include <core/preferences.h>
#include <core/translations.h>
#include <session/countries_model.h>
#include <ui/app_root.h>
#include <ui/screen_services.h>
#include <session/session_manager.h>
#include <vpn/vpn_controller.h>

#include <test_support.h>

#include <QFile>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::api;
using namespace lumaris::app;
using namespace lumaris::standin;
using namespace lumaris::standin::testing;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

namespace {

// The frame steps of the app's entry, done by hand so that the composition
// root can be given the stand-in's address and a helper port nobody serves.
struct FirstCallApp {
    QTemporaryDir home;
    StartupState state;

    void compose(const QList<QUrl> &baseServers, std::optional<QString> support)
    {
        state.engine = std::make_unique<QQmlApplicationEngine>();
        state.translations = std::make_unique<Translations>();
        runTask(state.translations->initialise(QLocale(QStringLiteral("en"))));
        state.supportFolder = std::move(support);

        // Consent was given on an earlier run: the list fetches at once.
        const QString preferencesFile = home.filePath(QStringLiteral("preferences.ini"));
        runTask([](QString file) -> QCoro::Task<> {
            const std::unique_ptr<Preferences> preferences = co_await openPreferences(file);
            co_await preferences->setString(QStringLiteral("consent"),
                                            QStringLiteral(R"({"version":5,"accepted_at":"2026-01-01T00:00:00.000Z"})"));
        }(preferencesFile));

        ComposeOptions options;
        options.preferencesFile = preferencesFile;
        options.baseServers = baseServers;
        options.helper.port = deadUrl().port();
        runTask(composeApp(state, std::move(options)));
        // The list starts with the home screen, which follows consent.
        runTask(state.consent->accept({ConsentItem::termsAndPrivacy, ConsentItem::adult, ConsentItem::updates}));
    }

    // Waits until the list's first refresh has ended, one way or the other.
    bool settled()
    {
        return waitUntil([this] {
            const CountriesPhase phase = state.countries->phase();
            return state.countries->started() && (phase == CountriesPhase::ready || phase == CountriesPhase::failed);
        });
    }
};

} // namespace

class TestFirstCall : public QObject {
    Q_OBJECT

private slots:
    void firstCallIsSealedAndOpened_data();
    void firstCallIsSealedAndOpened();
    void unopenableAnswerFailsTheList();
};

void TestFirstCall::firstCallIsSealedAndOpened_data()
{
    QTest::addColumn<bool>("withSupportFolder");
    QTest::newRow("support folder") << true;
    QTest::newRow("in memory") << false;
}

void TestFirstCall::firstCallIsSealedAndOpened()
{
    QFETCH(bool, withSupportFolder);
    StandinWorld world(1);
    FirstCallApp app;
    lumaris::testing::LogCapture log;
    const QString support = app.home.filePath(QStringLiteral("support"));
    QVERIFY(QDir().mkpath(support));
    app.compose(world.urls, withSupportFolder ? std::optional<QString>(support) : std::nullopt);

    QVERIFY(app.state.window);
    QVERIFY(app.settled());
    CountriesModel &countries = *app.state.countries;
    QCOMPARE(countries.phase(), CountriesPhase::ready);
    QCOMPARE(countries.sourceName(), QStringLiteral("network"));
    QCOMPARE(countries.rowCount(), 2);
    QCOMPARE(countries.data(countries.index(0), CountriesModel::CodeRole).toString(), QStringLiteral("DE"));
    QCOMPARE(world.servers[0]->stats()["paths"]["/v1/config"].get<int>(), 1);

    const QString session = countries.snapshot()->config.session;
    QVERIFY2(log.messages(QStringLiteral("app.session")).join('\n').contains(QStringLiteral("session %1: 2 countries").arg(session)),
             qPrintable(log.messages().join('\n')));

    // The session went to its file only when there is a support folder.
    QFile file(support + QStringLiteral("/session.json"));
    QCOMPARE(file.exists(), withSupportFolder);
    if (withSupportFolder) {
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromStdString(parseJson(file.readAll())["config"]["session"].get<std::string>()), session);
    }

    // Without a helper the controller exists but cannot connect, and the
    // session manager sees no tunnel.
    QVERIFY(!app.state.helperEngine);
    QVERIFY(app.state.vpn);
    QVERIFY(!app.state.vpn->available());
    QVERIFY(!app.state.sessions->hooks().tunnelActive());
    QVERIFY(log.messages(QStringLiteral("app.main"))
                .contains(QStringLiteral("vpn engine: Lumaris Helper not reachable (connecting disabled)")));

    // The root view reaches the services through its one root object.
    QCOMPARE(app.state.engine->rootObjects().constFirst()->property("root").value<QObject *>(), app.state.appRoot.get());
    QCOMPARE(app.state.appRoot->countries(), &countries);
}

void TestFirstCall::unopenableAnswerFailsTheList()
{
    StandinWorld world(1);
    world.servers[0]->setFaults(Faults::fromJson(Json::parse(R"({"envelope":"forged"})")));
    FirstCallApp app;
    app.compose(world.urls, std::nullopt);

    QVERIFY(app.settled());
    QCOMPARE(app.state.countries->phase(), CountriesPhase::failed);
    QCOMPARE(app.state.countries->rowCount(), 0);
    QVERIFY2(app.state.countries->lastErrorText().contains(QStringLiteral("ApiAllHostsFailedException")),
             qPrintable(app.state.countries->lastErrorText()));
    QVERIFY(world.servers[0]->stats()["requests"].get<int>() >= 1);
}

QTEST_MAIN(TestFirstCall)
#include "tst_first_call.moc"
