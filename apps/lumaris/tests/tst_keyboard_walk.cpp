// The whole app by keyboard alone, in a real window on a screen 850 high:
// consent, a country, connect, disconnect, the profiles, statistics and
// support pages and back, a statistics row's details, the support form's
// attached facts, a profile imported from the clipboard, with key events
// only (the fakes stand in for the controller's answers). After each step
// the focus is where the user can go on from. Screenshots of each step go
// to build/screenshots.

#include <fakes/screen_world.h>

#include <test_support.h>
#include <window_harness.h>

#include <QGuiApplication>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::app::testing;
using lumaris::testing::isShown;
using lumaris::testing::waitUntil;

namespace {

constexpr QSize kScreen(1280, 850);

QString focused(QQuickWindow *window)
{
    QQuickItem *item = window->activeFocusItem();
    return item ? item->objectName() : QString();
}

// Presses Tab (or Backtab) until the control named `name` holds the focus;
// false when a whole round of the window's controls went by without it.
bool tabTo(ScreenWorld &w, const QString &name, Qt::Key key = Qt::Key_Tab)
{
    lumaris::testing::waitForFrame(w.window);
    QQuickItem *first = nullptr;
    QStringList seen;
    for (int i = 0; i < 120; ++i) {
        if (focused(w.window) == name)
            return true;
        QTest::keyClick(w.window, key);
        QCoreApplication::processEvents();
        QQuickItem *now = w.window->activeFocusItem();
        seen << (now ? QString::fromLatin1(now->metaObject()->className()) + QLatin1Char(':') + now->objectName() : QStringLiteral("none"));
        if (i > 0 && now == first)
            break;
        if (i == 0)
            first = now;
    }
    if (focused(w.window) != name)
        qWarning("Tab did not reach %s; it went: %s", qPrintable(name), qPrintable(seen.join(QStringLiteral(", "))));
    return focused(w.window) == name;
}

// The focus ring frames the focused control: shown, around its surface.
// A sheet that is still sliding in moves its controls between frames, so
// the ring is given the frames it takes to stand around the control.
bool ringAround(ScreenWorld &w, QQuickItem *control)
{
    if (!control)
        return false;
    auto *surface = control->property("background").value<QQuickItem *>();
    QQuickItem *drawn = surface ? surface : control;
    QRectF r, c;
    const bool around = waitUntil(
        [&] {
            lumaris::testing::waitForFrame(w.window);
            QQuickItem *ring = w.shown(QStringLiteral("focus-ring"));
            if (!ring)
                return false;
            r = ring->mapRectToScene(QRectF(0, 0, ring->width(), ring->height()));
            c = drawn->mapRectToScene(QRectF(0, 0, drawn->width(), drawn->height()));
            return r.contains(c) && r.width() < c.width() + 12 && r.height() < c.height() + 12;
        },
        3000);
    if (!around)
        qWarning() << "ring" << r << "around" << control->objectName() << c;
    return around;
}

void shot(ScreenWorld &w, const QString &name)
{
    lumaris::testing::waitForFrame(w.window);
    lumaris::testing::saveScreenshot(w.window, QStringLiteral("keyboard-") + name);
}

} // namespace

class TestKeyboardWalk : public QObject {
    Q_OBJECT

private slots:
    void theFirstWindowFitsTheScreen();
    void theWholeAppByKeyboard();
    void importAProfileByKeyboard();
    void wideCardsAndTheQuickButtonByKeyboard();
};

void TestKeyboardWalk::theFirstWindowFitsTheScreen()
{
    // 1180 x 860 at (10, 10) would reach below a screen 850 high.
    ScreenWorld w({.size = QSize()});
    QVERIFY(w.show());
    const QRect free = w.window->screen()->availableGeometry();
    QCOMPARE(free.height(), kScreen.height());
    QVERIFY2(w.window->y() + w.window->height() <= free.bottom() + 1,
             qPrintable(QStringLiteral("window %1 high at %2").arg(w.window->height()).arg(w.window->y())));
    QCOMPARE(w.window->width(), 1180);
    QVERIFY(w.window->height() >= 700);
}

void TestKeyboardWalk::theWholeAppByKeyboard()
{
    ScreenWorld w({.consentVersion = 0, .size = QSize()});
    StatsRun run;
    run.id = QStringLiteral("r1");
    run.country = QStringLiteral("DE");
    run.result = QStringLiteral("connected");
    run.at = w.clock.now();
    run.connectMs = 1200;
    w.stats.addAll({run});
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("consent-screen")));
    w.window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(w.window));

    // Consent: the three tiles by Tab, ticked with Space and Enter.
    QVERIFY(tabTo(w, QStringLiteral("consent-terms")));
    QVERIFY(ringAround(w, w.window->activeFocusItem()));
    QTest::keyClick(w.window, Qt::Key_Space);
    // The sentence's links come next, in reading order.
    QTest::keyClick(w.window, Qt::Key_Tab);
    QCOMPARE(focused(w.window), QStringLiteral("consent-terms-link"));
    QTest::keyClick(w.window, Qt::Key_Tab);
    QCOMPARE(focused(w.window), QStringLiteral("consent-privacy-link"));
    QTest::keyClick(w.window, Qt::Key_Return);
    QVERIFY(waitUntil([&] { return w.links.opened.size() == 1; }));
    QVERIFY(tabTo(w, QStringLiteral("consent-adult")));
    QTest::keyClick(w.window, Qt::Key_Return);
    QVERIFY(tabTo(w, QStringLiteral("consent-updates")));
    QTest::keyClick(w.window, Qt::Key_Space);
    shot(w, QStringLiteral("consent"));
    QVERIFY(tabTo(w, QStringLiteral("consent-continue")));
    QVERIFY(w.window->activeFocusItem()->isEnabled());
    QVERIFY(ringAround(w, w.window->activeFocusItem()));
    QTest::keyClick(w.window, Qt::Key_Return);
    QVERIFY(w.waitShown(QStringLiteral("home")));
    QCOMPARE(w.consent.version(), 5);

    // A country: Tab to it, Enter connects.
    QVERIFY(w.waitShown(QStringLiteral("country-NL")));
    QVERIFY(tabTo(w, QStringLiteral("country-NL")));
    QVERIFY(ringAround(w, w.window->activeFocusItem()));
    shot(w, QStringLiteral("home"));
    QTest::keyClick(w.window, Qt::Key_Return);
    QVERIFY(waitUntil([&] { return w.vpn.calls.contains(QStringLiteral("switch NL")); }));
    // The controller connects.
    w.vpn.update([&](VpnFacts &f) {
        f = connectedFacts(w.clock.now());
        f.country = sampleCatalog(w.clock.now()).countries.at(1);
    });
    QVERIFY(w.waitShown(QStringLiteral("connected-view")));
    QVERIFY(tabTo(w, QStringLiteral("kill-switch-tile")));
    QTest::keyClick(w.window, Qt::Key_Space);
    QVERIFY(waitUntil([&] { return w.vpn.calls.contains(QStringLiteral("kill switch off")); }));
    QVERIFY(tabTo(w, QStringLiteral("connected-disconnect")));
    QVERIFY(ringAround(w, w.window->activeFocusItem()));
    shot(w, QStringLiteral("connected"));
    QTest::keyClick(w.window, Qt::Key_Return);
    QVERIFY(waitUntil([&] { return w.vpn.calls.contains(QStringLiteral("disconnect")); }));
    w.vpn.update([&](VpnFacts &f) {
        VpnFacts idle = f;
        idle.phase = VpnPhase::idle;
        idle.result.reset();
        idle.snapshot.reset();
        idle.country.reset();
        idle.exitIp.reset();
        idle.verified = false;
        f = idle;
    });
    QVERIFY(w.waitShown(QStringLiteral("list")));
    // The ring went with the panel; the keyboard lands on quick connect.
    QVERIFY(waitUntil([&] { return focused(w.window) == QLatin1String("quick-connect"); }));
    QVERIFY(ringAround(w, w.window->activeFocusItem()));

    // The menu's pages, each left again with Escape.
    for (const auto &[menu, page] : {std::pair{"menu-profiles", "profiles-page"}, std::pair{"menu-stats", "stats"},
                                     std::pair{"menu-support", "support-page"}}) {
        QVERIFY2(tabTo(w, QLatin1String(menu), Qt::Key_Backtab), menu);
        QTest::keyClick(w.window, Qt::Key_Return);
        QVERIFY2(w.waitShown(QLatin1String(page)), page);
        QObject *nav = w.window->property("navigator").value<QObject *>();
        QVERIFY(waitUntil([nav] { return !nav->property("busy").toBool(); }));
        if (QLatin1String(page) == QLatin1String("support-page")) {
            QVERIFY(tabTo(w, QStringLiteral("support-subject")));
            for (const QChar c : QStringLiteral("No connection"))
                QTest::keyClick(w.window, c.toLatin1());
            QCOMPARE(lumaris::testing::textOf(w.window->activeFocusItem()), QStringLiteral("No connection"));
            QVERIFY(tabTo(w, QStringLiteral("support-remember")));
            QVERIFY(ringAround(w, w.window->activeFocusItem()));
            // The facts that go with the ticket open from the keyboard.
            QVERIFY(tabTo(w, QStringLiteral("support-attached-toggle")));
            QVERIFY(ringAround(w, w.window->activeFocusItem()));
            QTest::keyClick(w.window, Qt::Key_Return);
            QVERIFY(w.waitShown(QStringLiteral("fact-line")));
        }
        if (QLatin1String(page) == QLatin1String("stats")) {
            // A country's row opens its details; Escape closes them and the
            // keyboard is back on the row.
            QVERIFY(tabTo(w, QStringLiteral("stats-DE")));
            QVERIFY(ringAround(w, w.window->activeFocusItem()));
            QTest::keyClick(w.window, Qt::Key_Return);
            QVERIFY(w.waitShown(QStringLiteral("stats-details")));
            shot(w, QStringLiteral("stats-details"));
            QTest::keyClick(w.window, Qt::Key_Escape);
            QVERIFY(w.waitGone(QStringLiteral("stats-details")));
            QVERIFY(waitUntil([&] { return focused(w.window) == QLatin1String("stats-DE"); }));
        }
        shot(w, QLatin1String(page));
        QTest::keyClick(w.window, Qt::Key_Escape);
        QVERIFY2(waitUntil([nav] { return nav->property("depth").toInt() == 1 && !nav->property("busy").toBool(); }), page);
        QVERIFY(w.waitShown(QStringLiteral("home")));
        // Back where the user left for the page.
        QVERIFY2(waitUntil([&] { return focused(w.window) == QLatin1String(menu); }), qPrintable(focused(w.window)));
    }
    // Escape on the first page stays there.
    QTest::keyClick(w.window, Qt::Key_Escape);
    QVERIFY(w.shown(QStringLiteral("home")));
}

void TestKeyboardWalk::importAProfileByKeyboard()
{
    ScreenWorld w({.realProfiles = true});
    w.clipboard = QStringLiteral("client\nremote 192.0.2.7 1194 udp\n<ca>\nx\n</ca>\n<cert>\nx\n</cert>\n<key>\nx\n</key>\n");
    QVERIFY(w.show());
    w.window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(w.window));
    QVERIFY(w.waitShown(QStringLiteral("country-DE")));
    // The own profiles, empty: "Import a profile".
    QVERIFY(tabTo(w, QStringLiteral("source-theirs")));
    QTest::keyClick(w.window, Qt::Key_Space);
    QVERIFY(tabTo(w, QStringLiteral("profiles-import-empty")));
    QTest::keyClick(w.window, Qt::Key_Return);
    // The sheet's first entry holds the keyboard; Down reaches the second.
    QVERIFY(w.waitShown(QStringLiteral("import-paste")));
    QVERIFY(waitUntil([&] { return focused(w.window) == QLatin1String("import-file"); }));
    QVERIFY(ringAround(w, w.window->activeFocusItem()));
    QTest::keyClick(w.window, Qt::Key_Down);
    QCOMPARE(focused(w.window), QStringLiteral("import-paste"));
    QVERIFY(ringAround(w, w.window->activeFocusItem()));
    QTest::keyClick(w.window, Qt::Key_Tab);
    QCOMPARE(focused(w.window), QStringLiteral("import-file"));
    QTest::keyClick(w.window, Qt::Key_Tab);
    QCOMPARE(focused(w.window), QStringLiteral("import-paste"));
    shot(w, QStringLiteral("import-choice"));
    QTest::keyClick(w.window, Qt::Key_Return);
    // The review: the name field first, then its actions.
    QVERIFY(w.waitShown(QStringLiteral("import-save")));
    QVERIFY(waitUntil([&] { return focused(w.window) == QLatin1String("import-name"); }));
    for (const QChar c : QStringLiteral(" 2"))
        QTest::keyClick(w.window, c.toLatin1());
    QVERIFY(tabTo(w, QStringLiteral("import-save")));
    QVERIFY(ringAround(w, w.window->activeFocusItem()));
    shot(w, QStringLiteral("import-sheet"));
    QTest::keyClick(w.window, Qt::Key_Return);
    QVERIFY(waitUntil([&] { return w.profileStore.count() == 1; }));
    const ImportedProfile stored = w.profileStore.profiles().first();
    QVERIFY(stored.name.endsWith(QLatin1String(" 2")));
    // The keyboard lands on the profile just imported.
    const QString row = QStringLiteral("profile-") + stored.id;
    QVERIFY2(waitUntil([&] { return focused(w.window) == row; }), qPrintable(focused(w.window)));
    QVERIFY(ringAround(w, w.window->activeFocusItem()));
    shot(w, QStringLiteral("imported"));
}

void TestKeyboardWalk::wideCardsAndTheQuickButtonByKeyboard()
{
    ScreenWorld w({.size = QSize(1180, 800)});
    QVERIFY(w.show());
    w.window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(w.window));
    QVERIFY(w.waitShown(QStringLiteral("country-DE")));
    // Wide: cards, each reached by Tab, Space connects.
    QVERIFY(tabTo(w, QStringLiteral("country-US")));
    QTest::keyClick(w.window, Qt::Key_Space);
    QVERIFY(waitUntil([&] { return w.vpn.calls.contains(QStringLiteral("switch US")); }));
    // The quick button shows where the keyboard is.
    QVERIFY(tabTo(w, QStringLiteral("quick-connect")));
    QVERIFY(ringAround(w, w.window->activeFocusItem()));
    w.setDark(true);
    QVERIFY(ringAround(w, w.window->activeFocusItem()));
    shot(w, QStringLiteral("quick-connect-dark"));
    QTest::keyClick(w.window, Qt::Key_Return);
    QVERIFY(waitUntil([&] { return w.vpn.calls.contains(QStringLiteral("quick q7")); }));
    // The panel's details (a tap anywhere on the card) open by keyboard too;
    // Escape closes them.
    QVERIFY(tabTo(w, QStringLiteral("panel-details")));
    QVERIFY(ringAround(w, w.window->activeFocusItem()));
    QTest::keyClick(w.window, Qt::Key_Return);
    QVERIFY(w.waitShown(QStringLiteral("details-sheet-list")));
    QTest::keyClick(w.window, Qt::Key_Escape);
    QVERIFY(w.waitGone(QStringLiteral("details-sheet-list")));
    // A click hides the ring until the next key.
    QVERIFY(w.tap(QStringLiteral("country-DE")));
    QVERIFY(waitUntil([&] { return !w.shown(QStringLiteral("focus-ring")); }));
}

LUMARIS_WINDOW_TEST_MAIN(TestKeyboardWalk, kScreen)

#include "tst_keyboard_walk.moc"
