// The app's entry and start-up frame, run once in this process without a
// support folder (as when the platform has none), and the root view's
// handling of route names it does not know.

#include "app/app_entry.h"
#include "core/flavor.h"
#include "core/logging.h"
#include "ui/app_root.h"
#include "ui/fake_ip_switch.h"

#include <lumaris_base/errors.h>
#include <lumaris_build_settings.h>
#include <test_support.h>

#include <QScreen>
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

namespace {

// Plain, case-sensitive substring search over the recent log lines, which keep everything logged
// in this process so far. Callers compare the size of the result with 1 to show that a message
// came exactly once, so the text has to be specific enough that no other slot's lines match it.
QStringList linesContaining(const QString &text)
{
    QStringList found;
    for (const QString &line : recentLogLines())
        if (line.contains(text))
            found << line;
    return found;
}

int stackDepth(QObject *navigator) { return navigator->property("depth").toInt(); }

// Calls the navigator's QML function by name. Arguments and result are all wrapped as QVariant
// because untyped QML parameters are seen that way by the meta-object system. If the call finds no
// match, page stays invalid and the result is null, so callers check it before use.
QObject *pushNamed(QObject *navigator, const QString &name, const QVariant &args = {})
{
    QVariant page;
    QMetaObject::invokeMethod(navigator, "pushNamed", Q_RETURN_ARG(QVariant, page), Q_ARG(QVariant, name),
                              Q_ARG(QVariant, args), Q_ARG(QVariant, QVariant()));
    return page.value<QObject *>();
}

} // namespace

// The app is started once, in initTestCase, and the slots then share that running instance. Qt
// Test runs them in the order declared here, and they rely on it: each has to leave the switch on,
// the language English and the navigator one page deep for those after it.
class TestAppEntry : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void fakeIpSwitchArguments_data();
    void fakeIpSwitchArguments();
    void startsWithoutSupportFolder();
    void screensSeeTheFakeIpSwitch();
    void writesTheStartUpLines();
    void showsTheTranslatedTitleInTheMainWindow();
    void keyLessBuildSaysSoInOneSentence_data();
    void keyLessBuildSaysSoInOneSentence();
    void unknownRouteOnTopLeaves();
    void unknownRouteUnderAnotherPageLeavesTheHistory();
    void unknownFirstRouteStays();

private:
    QObject *navigator() const { return m_state.window->property("navigator").value<QObject *>(); }

    // Declared before m_state so that it is destroyed after it: the folder of the preferences file
    // still exists while the app's services are torn down.
    QTemporaryDir m_home;
    StartupState m_state;
};

void TestAppEntry::initTestCase()
{
    QVERIFY(m_home.isValid());
    StartupPlatform platform;
    // The return type is written out because a body that only throws would otherwise be deduced as
    // void. The error has to be handled inside appMain; if it escaped, runTask would throw it here
    // and the set-up would fail.
    platform.supportLocation = []() -> QString {
        throw FileSystemError(QStringLiteral("no application data location"), QStringLiteral("/nowhere"), ENOENT);
    };
    // Fixed, so that the English texts compared below do not depend on the language of the
    // machine.
    platform.locale = QLocale(QStringLiteral("en_GB"));
    // Inside the temporary folder, so each run starts as a fresh installation and the preferences
    // of the user running the test stay untouched.
    platform.preferencesFile = m_home.filePath(QStringLiteral("config/preferences.ini"));
    runTask(appMain(m_state, {QStringLiteral("--fakeip")}, platform));
    // A failure here makes Qt Test skip the other slots, which use the window without checking it
    // again.
    QVERIFY(m_state.window);
}

void TestAppEntry::fakeIpSwitchArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("on");
    QTest::newRow("none") << QStringList{} << false;
    QTest::newRow("-fakeip") << QStringList{"-fakeip"} << true;
    QTest::newRow("--fakeip") << QStringList{"--fakeip"} << true;
    // The position does not matter: the switch is found between a link and another option.
    QTest::newRow("anywhere") << QStringList{"lumaris://import?url=x", "--fakeip", "-v"} << true;
    // The match is case-sensitive.
    QTest::newRow("other case") << QStringList{"-FakeIp", "--FAKEIP"} << false;
    // The whole argument has to match; nothing is split off at the equals sign.
    QTest::newRow("with a value") << QStringList{"--fakeip=1", "-fakeip=true"} << false;
    // One or two dashes count, three or none do not, and a leading space is not trimmed away.
    QTest::newRow("inside another") << QStringList{"---fakeip", "fakeip", " -fakeip"} << false;
}

void TestAppEntry::fakeIpSwitchArguments()
{
    QFETCH(QStringList, args);
    QFETCH(bool, on);
    QCOMPARE(hasFakeIpSwitch(args), on);
}

void TestAppEntry::startsWithoutSupportFolder()
{
    // The entry was given "--fakeip".
    QVERIFY(fakeIpSwitch().isOn());

    QVERIFY(!m_state.supportFolder);
    // Logged before logging existed, and still in the ring.
    const QStringList warning = linesContaining(QStringLiteral("app.main: no support directory: "));
    QCOMPARE(warning.size(), 1);
    // The level is padded to seven characters and followed by a space, which is why INFO and
    // SEVERE are expected with extra spaces in other checks.
    QVERIFY2(warning[0].contains(QStringLiteral(" WARNING app.main: no support directory: ")), qPrintable(warning[0]));
    QVERIFY2(warning[0].contains(QStringLiteral("no application data location")), qPrintable(warning[0]));
    // Console and ring only: no log file is named, none is written.
    const QStringList installed = linesContaining(QStringLiteral("app: logging installed at "));
    QCOMPARE(installed.size(), 1);
    QVERIFY2(installed[0].endsWith(QStringLiteral(" INFO    app: logging installed at INFO")), qPrintable(installed[0]));
    QVERIFY(!QDir(QStringLiteral("/nowhere")).exists());

    // The services of the steps so far exist all the same.
    QVERIFY(m_state.preferences);
    QVERIFY(m_state.countryListPrefs);
    QVERIFY(m_state.deviceIds);
}

void TestAppEntry::screensSeeTheFakeIpSwitch()
{
    // Built on the app's own engine, so FakeIp in this snippet reflects the same switch that the
    // C++ side changes below.
    QQmlComponent component(m_state.engine.get());
    component.setData("import QtQml\nimport Lumaris\nQtObject { property bool masked: FakeIp.on }", QUrl());
    std::unique_ptr<QObject> view(component.create());
    QVERIFY2(view, qPrintable(component.errorString()));
    QCOMPARE(view->property("masked").toBool(), true);
    fakeIpSwitch().setOn(false);
    // Read straight after the change, without waiting: the binding has to be re-evaluated during
    // setOn itself.
    QCOMPARE(view->property("masked").toBool(), false);
    // Switched back on, the state the start-up arguments gave it.
    fakeIpSwitch().setOn(true);
    QCOMPARE(view->property("masked").toBool(), true);
}

void TestAppEntry::writesTheStartUpLines()
{
    const QString expected = QStringLiteral("app.main: starting %1 as app/win/%2, fleet key 1, base servers [http://localhost:18080]")
                                 .arg(AppFlavor::current().toString(), QStringLiteral(LUMARIS_APP_VERSION_TEXT));
    if (!AppFlavor::current().has(Feature::localApi) || QStringLiteral(LUMARIS_BASE_OVERRIDE_TEXT).size())
        QSKIP("the base servers of this build are not the local API");
    const QStringList starting = linesContaining(QStringLiteral("app.main: starting "));
    QCOMPARE(starting.size(), 1);
    // Only the end is compared, because the line begins with a prefix from the logger.
    QVERIFY2(starting[0].endsWith(expected), qPrintable(starting[0]));
    QCOMPARE(m_state.baseServers, QList<QUrl>{QUrl(QStringLiteral("http://localhost:18080"))});
    // Logging comes first, then the start line; nothing here names the key.
    QVERIFY(recentLogLines().indexOf(linesContaining(QStringLiteral("logging installed"))[0])
            < recentLogLines().indexOf(starting[0]));
    QVERIFY(linesContaining(QStringLiteral(LUMARIS_PSK_TEXT)).isEmpty());
}

// A release build made without the fleet's keys stops before anything is
// built, naming the missing build setting, and shows one sentence in a
// window of its own.
void TestAppEntry::keyLessBuildSaysSoInOneSentence_data()
{
    QTest::addColumn<bool>("fleetKey");
    QTest::addColumn<bool>("psk");
    QTest::addColumn<QString>("named");
    // With both keys absent the fleet key is the one named, so it is checked first.
    QTest::newRow("no keys") << false << false << "LUMARIS_FLEET_KEY";
    QTest::newRow("no fleet key") << false << true << "LUMARIS_FLEET_KEY";
    QTest::newRow("no pre-shared key") << true << false << "LUMARIS_PSK_TEXT";
}

void TestAppEntry::keyLessBuildSaysSoInOneSentence()
{
    QFETCH(bool, fleetKey);
    QFETCH(bool, psk);
    QFETCH(QString, named);
    // A state of its own, so the failed composition leaves the running app in m_state alone.
    StartupState state;
    ComposeOptions options;
    // The options start out with the build's own keys; only the ones this row lacks are cleared.
    if (!fleetKey)
        options.keys.fleetKey.clear();
    if (!psk)
        options.keys.psk.clear();
    try {
        runTask(composeApp(state, std::move(options)));
        // Reached only if composeApp returns normally. An exception of another type is not caught
        // below and fails the test as well.
        QFAIL("a build without its keys started");
    } catch (const MissingBuildKeyError &e) {
        QVERIFY2(e.message().contains(named), qPrintable(e.message()));
    }
    QVERIFY(!state.identity);

    // Taken from the running app's translations, which are still English here because the slot
    // that switches to German comes later.
    const QString sentence = m_state.translations->tr(QString::fromLatin1(MissingBuildKeyError::kSentenceKey));
    QCOMPARE(sentence, QString::fromLatin1(MissingBuildKeyError::kSentence));
    QQmlApplicationEngine engine;
    QQuickWindow *window = showStartupProblem(engine, sentence);
    QVERIFY(window);
    QVERIFY(window->isVisible());
    QCOMPARE(window->title(), QStringLiteral("Lumaris"));
    auto *text = window->findChild<QObject *>(QStringLiteral("startup-problem"));
    QVERIFY(text);
    QCOMPARE(text->property("text").toString(), sentence);
    window->close();
}

void TestAppEntry::showsTheTranslatedTitleInTheMainWindow()
{
    QQuickWindow *window = m_state.window;
    QCOMPARE(window->title(), QStringLiteral("Lumaris"));
    QCOMPARE(window->position(), QPoint(10, 10));
    // 1180 x 860, made smaller where the screen's free room is smaller (the
    // offscreen screen of a test is 800 x 800).
    const QRect room = window->screen()->availableGeometry();
    // The window starts at 10, 10, and the same 10 pixels stay free on the right. On 800 x 800
    // this gives min(1180, 780) by min(860, 742), so 780 x 742; the full size needs free room of
    // at least 1200 x 918.
    QCOMPARE(window->size(), QSize(std::min(1180, room.width() - 20), std::min(860, room.height() - 10 - 48)));
    QVERIFY(window->isVisible());

    // A fresh installation opens on the consent screen.
    auto *title = window->findChild<QObject *>(QStringLiteral("consent-title"));
    QVERIFY(title);
    QCOMPARE(title->property("text").toString(), m_state.translations->tr(QStringLiteral("consent.title")));

    // The screens follow a change of language.
    m_state.translations->setLocale(QStringLiteral("de"));
    // The title's binding may be updated later than setLocale returns, so the text is polled for.
    QVERIFY(waitUntil([&]() { return title->property("text").toString() == QStringLiteral("Bevor es losgeht"); }));
    m_state.translations->setLocale(QStringLiteral("en"));
    QVERIFY(waitUntil([&]() { return title->property("text").toString() == QStringLiteral("Before you start"); }));

    const QStringList routes = m_state.window->property("routeNames").toStringList();
    for (const char *route : {"/", "/profiles", "/stats", "/support", "/diagnostics", "/logs"})
        QVERIFY2(routes.contains(QLatin1String(route)), route);
    // The window's routes are the ones the app root names for this build.
    QStringList named = m_state.appRoot->routeNames();
    QStringList shown = routes;
    // Sorted because the order is not part of the promise; comparing whole lists still catches a
    // missing, extra or doubled name.
    named.sort();
    shown.sort();
    QCOMPARE(named, shown);
}

void TestAppEntry::unknownRouteOnTopLeaves()
{
    QObject *nav = navigator();
    QCOMPARE(stackDepth(nav), 1);
    const QVariantMap args{{QStringLiteral("country"), QStringLiteral("DE")}};
    QObject *page = pushNamed(nav, QStringLiteral("/debug-missing"), args);
    // An unknown name yields a placeholder page rather than null, and the placeholder keeps the
    // arguments it was pushed with.
    QVERIFY(page);
    QCOMPARE(page->objectName(), QStringLiteral("unknownRoute"));
    QCOMPARE(page->property("routeArguments").toMap(), args);

    const QStringList severe = linesContaining(QStringLiteral("no route named /debug-missing"));
    QCOMPARE(severe.size(), 1);
    QVERIFY2(severe[0].contains(QStringLiteral(" SEVERE  app.links: no route named /debug-missing error=Bad state: "
                                               "unknown route /debug-missing")),
             qPrintable(severe[0]));

    // Drawn once, then gone.
    QVERIFY(waitUntil([&] { return stackDepth(nav) == 1; }, 5000));
    QCOMPARE(nav->property("currentItem").value<QObject *>()->objectName(), QStringLiteral("rootGate"));
}

void TestAppEntry::unknownRouteUnderAnotherPageLeavesTheHistory()
{
    QObject *nav = navigator();
    QCOMPARE(stackDepth(nav), 1);
    QObject *placeholder = pushNamed(nav, QStringLiteral("/nope"));
    // Pushed directly after the placeholder, with no wait between, so the placeholder is already
    // covered when its removal comes due.
    QObject *second = pushNamed(nav, QStringLiteral("/"));
    QVERIFY(placeholder && second);
    QCOMPARE(stackDepth(nav), 3);

    // From three pages to two: the placeholder is taken out from the middle, not by popping what
    // lies above it.
    QVERIFY(waitUntil([&] { return stackDepth(nav) == 2; }, 5000));
    // The page above it stays where it was, on top.
    QCOMPARE(nav->property("currentItem").value<QObject *>(), second);

    QMetaObject::invokeMethod(nav, "popPage");
    // The depth can drop while the transition is still running, so busy is awaited too; the shared
    // navigator is then at rest with one page.
    QVERIFY(waitUntil([&] { return stackDepth(nav) == 1 && !nav->property("busy").toBool(); }, 5000));
}

void TestAppEntry::unknownFirstRouteStays()
{
    // A separate window with its own navigator, since the main window's first route is a known
    // one. The engine is shared, and so is the log.
    QQmlComponent component(m_state.engine.get());
    component.setData(R"(
        import QtQuick
        import Lumaris
        Window {
            property alias navigator: nav
            width: 200; height: 200; visible: true
            RouteNavigator { id: nav; anchors.fill: parent; initialRoute: "/launch-link" }
        })",
                      QUrl());
    std::unique_ptr<QObject> window(component.create());
    QVERIFY2(window, qPrintable(component.errorString()));
    QObject *nav = window->property("navigator").value<QObject *>();
    QObject *current = nav->property("currentItem").value<QObject *>();
    QVERIFY(current);
    QCOMPARE(current->objectName(), QStringLiteral("unknownRoute"));

    // Drawn, asked to leave, and still there as the only page.
    QVERIFY(waitUntil([&] { return current->property("drawn").toBool(); }, 5000));
    // That nothing happens cannot be waited for as a condition, so a removal gets a short fixed
    // time in which it would show.
    QTest::qWait(50);
    QCOMPARE(stackDepth(nav), 1);
    QCOMPARE(nav->property("currentItem").value<QObject *>(), current);
    QCOMPARE(linesContaining(QStringLiteral("no route named /launch-link")).size(), 1);
}

// Windows and QML scenes need a GUI application object, so the guiless main would not do here.
QTEST_MAIN(TestAppEntry)
#include "tst_app_entry.moc"
