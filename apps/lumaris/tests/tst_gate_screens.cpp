// The root gate and the screens in front of the home screen, in a real
// window: consent, the server's block, and the base-search modal. The
// services are fakes; texts are the test translator's keys with arguments.

#include <fakes/screen_world.h>

#include <test_support.h>
#include <window_harness.h>

#include <QSignalSpy>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::app::testing;
using lumaris::testing::click;
using lumaris::testing::isShown;
using lumaris::testing::textOf;
using lumaris::testing::waitUntil;

namespace {

const QString kGeneric = QStringLiteral("errors.generic");

// The host is the same for every probe, so tests differ only in how many probes there are and how
// they ended.
ProbeResult probe(ProbeOutcome outcome, std::optional<Duration> offset = std::nullopt)
{
    ProbeResult r;
    r.host = QUrl(QStringLiteral("https://base.example"));
    r.outcome = outcome;
    r.clockOffset = offset;
    return r;
}

} // namespace

// Each test builds its own ScreenWorld and sets the fakes' state before show(), so the first
// screen is already chosen from it. Later changes have to be announced through set() or notify(),
// because assigning a fake's field tells the screens nothing.
class TestGateScreens : public QObject {
    Q_OBJECT

private slots:
    void gateFollowsConsentAndBlock_data();
    void gateFollowsConsentAndBlock();
    void acceptingMovesOnToTheBlockedScreen();
    void continueNeedsAllThreeItems();
    void consentWording_data();
    void consentWording();
    void continueIsTappedOnceWhileAccepting();
    void aFailedAcceptanceLetsTheUserTryAgain();
    void aLinkNoAppOpensIsTold();
    void blockedScreenByScope_data();
    void blockedScreenByScope();
    void baseSearchModal();
    void baseSearchSummaryAndRetry();
    void exitClosesTheAppWithoutConsent();
};

// Version 5 is the consent in force, so 0, 3 and 4 all lead to the consent screen. The last row
// has both an old consent and a block, and shows that consent is asked first.
void TestGateScreens::gateFollowsConsentAndBlock_data()
{
    QTest::addColumn<int>("consentVersion");
    QTest::addColumn<bool>("blocked");
    QTest::addColumn<QString>("screen");
    QTest::newRow("no consent") << 0 << false << "consent-screen";
    QTest::newRow("older consent") << 4 << false << "consent-screen";
    QTest::newRow("consent") << 5 << false << "home";
    QTest::newRow("consent, blocked") << 5 << true << "blocked-screen";
    QTest::newRow("older consent, blocked") << 3 << true << "consent-screen";
}

void TestGateScreens::gateFollowsConsentAndBlock()
{
    QFETCH(int, consentVersion);
    QFETCH(bool, blocked);
    QFETCH(QString, screen);
    ScreenWorld w({.consentVersion = consentVersion});
    if (blocked)
        w.block.current = BlockNotice{api::ApiBlockScope::region, std::nullopt};
    QVERIFY(w.show());
    QVERIFY(w.waitShown(screen));
    // Exactly one of the three is shown; the home screen sits in the base-search gate.
    int screens = 0;
    // Waiting for the expected screen is not enough: a second one could still be visible behind
    // it. Counting all three catches that.
    for (const char *name : {"consent-screen", "blocked-screen", "home"})
        screens += w.shown(QLatin1String(name)) ? 1 : 0;
    QCOMPARE(screens, 1);
    if (screen == QLatin1String("home"))
        QVERIFY(w.shown(QStringLiteral("home-base")));
    // The navigator holds the gate as its only page.
    QObject *nav = w.window->property("navigator").value<QObject *>();
    // A depth of 1 means the gate swaps its screens inside one page instead of pushing them, so
    // there is no earlier screen to go back to.
    QCOMPARE(nav->property("depth").toInt(), 1);

    // A block lifted or set later moves the gate along.
    if (consentVersion >= 5) {
        // A blocked row has its block lifted and an unblocked row gets a device block, so both
        // directions are covered. Rows with older consent are left out, since the consent screen
        // stays in front whatever the block does.
        w.block.set(blocked ? std::nullopt : std::optional(BlockNotice{api::ApiBlockScope::device, std::nullopt}));
        QVERIFY(w.waitShown(blocked ? QStringLiteral("home") : QStringLiteral("blocked-screen")));
    }
}

void TestGateScreens::acceptingMovesOnToTheBlockedScreen()
{
    ScreenWorld w({.consentVersion = 0});
    // The block is there from the start, yet the consent screen has to come first and hand over to
    // it without passing through the home screen.
    w.block.current = BlockNotice{api::ApiBlockScope::network, QStringLiteral("Your network is blocked.")};
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("consent-screen")));
    w.screenshots(QStringLiteral("consent"));
    for (const char *tile : {"consent-terms", "consent-adult", "consent-updates"})
        QVERIFY(w.tap(QLatin1String(tile)));
    QVERIFY(w.tap(QStringLiteral("consent-continue")));
    QVERIFY(w.waitShown(QStringLiteral("blocked-screen")));
    QVERIFY(w.waitGone(QStringLiteral("consent-screen")));
    // Accepting stores the version in force, which takes the user from 0 to 5.
    QCOMPARE(w.consent.version(), 5);
}

// Follows the button through the ticks: off with none, off with two, on with three, and off again
// once one is taken back. The order of the taps matters for the checks between them.
void TestGateScreens::continueNeedsAllThreeItems()
{
    ScreenWorld w({.consentVersion = 0});
    QVERIFY(w.show());
    QQuickItem *go = w.shown(QStringLiteral("consent-continue"));
    QVERIFY(go);
    QVERIFY(!enabled(go));
    // The button a user sees is 56 high (its background, not the item's room around it).
    auto *drawn = go->property("background").value<QQuickItem *>();
    QVERIFY(drawn);
    // The height is a real number, so it is rounded before the comparison.
    QCOMPARE(qRound(drawn->height()), 56);
    // A tile's check mark follows its state.
    QQuickItem *adult = w.shown(QStringLiteral("consent-adult"));
    // The mark is looked up inside this tile, because the other tiles have items with the same
    // names.
    QVERIFY(lumaris::testing::findItemIn(adult, QStringLiteral("off")));
    QVERIFY(w.tap(QStringLiteral("consent-terms")));
    QVERIFY(w.tap(QStringLiteral("consent-adult")));
    QVERIFY(lumaris::testing::findItemIn(adult, QStringLiteral("on")));
    QVERIFY(!enabled(go));
    QVERIFY(w.tap(QStringLiteral("consent-updates")));
    QVERIFY(enabled(go));
    QVERIFY(w.tap(QStringLiteral("consent-adult")));
    QVERIFY(!enabled(go));
    QVERIFY(lumaris::testing::findItemIn(adult, QStringLiteral("off")));
    // A click on a disabled button accepts nothing.
    QVERIFY(click(go));
    // The button's look is not enough. The counter in the consent fake shows that the click did
    // not reach the service.
    QCOMPARE(w.consent.accepts, 0);
}

// Someone who has never consented gets the first-time wording. Any stored version from 1 up to 4
// gets the wording for being asked again, however old it is.
void TestGateScreens::consentWording_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("lead");
    QTest::newRow("none") << 0 << "consent.title" << "consent.lead";
    QTest::newRow("v1") << 1 << "consent.title_again" << "consent.lead_again";
    QTest::newRow("v3") << 3 << "consent.title_again" << "consent.lead_again";
    QTest::newRow("v4") << 4 << "consent.title_again" << "consent.lead_again";
}

void TestGateScreens::consentWording()
{
    QFETCH(int, stored);
    QFETCH(QString, title);
    QFETCH(QString, lead);
    ScreenWorld w({.consentVersion = stored});
    QVERIFY(w.show());
    QCOMPARE(textOfShown(w, QStringLiteral("consent-title")), title);
    QCOMPARE(textOfShown(w, QStringLiteral("consent-lead")), lead);
}

void TestGateScreens::continueIsTappedOnceWhileAccepting()
{
    ScreenWorld w({.consentVersion = 0});
    // The fake's acceptance lasts two seconds on the manual clock, so it stays open until the test
    // advances the clock and the second click surely falls into it.
    w.consent.acceptTakes = std::chrono::seconds(2);
    QVERIFY(w.show());
    for (const char *tile : {"consent-terms", "consent-adult", "consent-updates"})
        QVERIFY(w.tap(QLatin1String(tile)));
    QVERIFY(w.tap(QStringLiteral("consent-continue")));
    QQuickItem *go = w.shown(QStringLiteral("consent-continue"));
    // Waits for the button to lock before clicking again. Without this the second click could come
    // before the first one was handled.
    QVERIFY(waitUntil([&] { return !enabled(go); }));
    QVERIFY(click(go));
    QCOMPARE(w.consent.accepts, 1);
    // Lets the acceptance finish. The count is checked again afterwards, in case the second click
    // was only held back and carried out late.
    w.clock.advance(std::chrono::seconds(2));
    QVERIFY(w.waitShown(QStringLiteral("home")));
    QCOMPARE(w.consent.accepts, 1);
}

void TestGateScreens::aFailedAcceptanceLetsTheUserTryAgain()
{
    ScreenWorld w({.consentVersion = 0});
    w.consent.failAccept = true;
    QVERIFY(w.show());
    for (const char *tile : {"consent-terms", "consent-adult", "consent-updates"})
        QVERIFY(w.tap(QLatin1String(tile)));
    // Capturing begins just before the tap, so the message found later belongs to this attempt.
    lumaris::testing::LogCapture log;
    QVERIFY(w.tap(QStringLiteral("consent-continue")));
    // Not stuck: the button comes back, the user hears of it, nothing is stored.
    QVERIFY(waitUntil([&] { return w.snack() == kGeneric; }));
    QVERIFY(enabled(w.shown(QStringLiteral("consent-continue"))));
    QVERIFY(w.shown(QStringLiteral("consent-screen")));
    QCOMPARE(w.consent.version(), 0);
    QVERIFY(log.contains(QStringLiteral("accepting consent failed")));

    w.consent.failAccept = false;
    QVERIFY(w.tap(QStringLiteral("consent-continue")));
    QVERIFY(w.waitShown(QStringLiteral("home")));
    // The fake counts attempts, not successes: the failed one and the repeated one make 2. The
    // ticks were kept, as the second attempt needed no new taps on the tiles.
    QCOMPARE(w.consent.accepts, 2);
}

void TestGateScreens::aLinkNoAppOpensIsTold()
{
    ScreenWorld w({.consentVersion = 0});
    QVERIFY(w.show());
    // The sentence's two links are links of their own.
    QCOMPARE(w.shown(QStringLiteral("consent-privacy-link"))->property("text").toString(),
             QStringLiteral("consent.privacy_link"));
    QVERIFY(w.tap(QStringLiteral("consent-privacy-link")));
    QVERIFY(waitUntil([&] { return w.links.opened.size() == 1; }));
    // The whole list is compared, so a link opened twice would fail too.
    QCOMPARE(w.links.opened, QStringList{QStringLiteral("https://lumaris.app/privacy")});
    QVERIFY(w.snack().isEmpty());

    // The fake now reports that no app took the link. It still records the address, which is why
    // the last entry can be checked below.
    w.links.opens = false;
    QVERIFY(w.tap(QStringLiteral("consent-terms-link")));
    QVERIFY(waitUntil([&] { return w.snack() == QLatin1String("errors.link_failed"); }));
    QCOMPARE(w.links.opened.last(), QStringLiteral("https://lumaris.app/terms"));
    // A tap on a link does not tick the tile.
    QVERIFY(lumaris::testing::findItemIn(w.shown(QStringLiteral("consent-terms")), QStringLiteral("off")));
    // The snack bar leaves after 4 s on the app's clock.
    w.clock.advance(std::chrono::milliseconds(3900));
    QVERIFY(!w.snack().isEmpty());
    // 3900 ms and 200 ms make 4100 ms, just past the limit. The check between the two steps shows
    // that the text did not leave early.
    w.clock.advance(std::chrono::milliseconds(200));
    QVERIFY(w.waitGone(QStringLiteral("snack-text")));
}

void TestGateScreens::blockedScreenByScope_data()
{
    QTest::addColumn<int>("scope");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("title");
    QTest::newRow("device") << int(api::ApiBlockScope::device) << "" << "blocked.title_device";
    // The message contains markup on purpose: it has to appear letter by letter and not as bold
    // text.
    QTest::newRow("region, message") << int(api::ApiBlockScope::region)
                                     << "Service is not offered in your region. Ref <b>A-17</b>"
                                     << "blocked.title_region";
    QTest::newRow("network") << int(api::ApiBlockScope::network) << "" << "blocked.title_network";
}

void TestGateScreens::blockedScreenByScope()
{
    QFETCH(int, scope);
    QFETCH(QString, message);
    QFETCH(QString, title);
    ScreenWorld w;
    // An empty column stands for a notice without a message, which is a different state from a
    // message with no text.
    w.block.current = BlockNotice{api::ApiBlockScope(scope),
                                  message.isEmpty() ? std::nullopt : std::optional<QString>(message)};
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("blocked-screen")));
    QCOMPARE(textOfShown(w, QStringLiteral("blocked-title")), title);
    if (message.isEmpty()) {
        // Without a message the whole block is missing, so no empty frame is left on the screen.
        QVERIFY(!w.shown(QStringLiteral("blocked-message")));
    } else {
        // The server's words, as they came: plain text the user can select.
        QQuickItem *text = w.shown(QStringLiteral("blocked-message-text"));
        QVERIFY(text);
        QCOMPARE(textOf(text), message);
        // Plain text format keeps the markup in the server's message from being interpreted.
        QCOMPARE(text->property("textFormat").toInt(), int(Qt::PlainText));
        QVERIFY(text->property("selectByMouse").toBool());
        w.screenshots(QStringLiteral("blocked"));
    }
    QVERIFY(w.tap(QStringLiteral("blocked-contact")));
    // Tapping the contact button must not lead past the block.
    QVERIFY(w.shown(QStringLiteral("blocked-screen")));
}

void TestGateScreens::baseSearchModal()
{
    ScreenWorld w;
    // The search is already running when the window opens, but the fake's shown flag is still off.
    // That flag, not the state, decides whether the modal appears.
    w.base.state = BaseStatus::searching;
    w.base.lastTrigger = BaseTrigger::start;
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("home")));
    // A start search that is quick never shows the modal.
    QVERIFY(!w.shown(QStringLiteral("base-search-modal")));
    // After 600 ms it does, with the progress.
    w.base.shown = true;
    w.base.results = {probe(ProbeOutcome::timeout)};
    // The fields above are plain values, so the screen learns of them only through this call.
    w.base.notify();
    QVERIFY(w.waitShown(QStringLiteral("base-search-modal")));
    QCOMPARE(textOfShown(w, QStringLiteral("base-searching")), QStringLiteral("base.searching"));
    // One result has come in out of three candidates, hence tried=1 and total=3.
    QCOMPARE(textOfShown(w, QStringLiteral("base-progress")), QStringLiteral("base.progress{total=3,tried=1}"));
    w.screenshots(QStringLiteral("base-search"));
    // The barrier takes the taps meant for the home screen.
    QVERIFY(w.tap(QStringLiteral("country-DE")));
    // There is no event to wait for when nothing should happen, so a tap that slipped through gets
    // 50 ms to show up in the call list.
    QTest::qWait(50);
    QCOMPARE(w.vpn.calls.filter(QStringLiteral("switch")), QStringList{});

    // A failover search shows "reconnecting"; a found base hides the modal.
    w.base.lastTrigger = BaseTrigger::failover;
    w.base.notify();
    QCOMPARE(textOfShown(w, QStringLiteral("base-searching")), QStringLiteral("base.reconnecting"));
    w.base.state = BaseStatus::found;
    w.base.shown = false;
    w.base.notify();
    QVERIFY(w.waitGone(QStringLiteral("base-search-modal")));
    // The same tap now reaches the list.
    QVERIFY(w.tap(QStringLiteral("country-DE")));
    // The control for the check above: it shows that the tap does switch once the barrier is gone,
    // so the empty list was not due to a wrong item name.
    QVERIFY(waitUntil([&] { return w.vpn.calls.contains(QStringLiteral("switch DE")); }));
}

void TestGateScreens::baseSearchSummaryAndRetry()
{
    ScreenWorld w;
    w.base.state = BaseStatus::exhausted;
    w.base.failed = 1;
    // Three probes without a winner: two DNS timeouts and one blocked TLS handshake. They give the
    // rows 3 checked, 2 DNS and 1 TLS, and the number after # is the count handed to the
    // translator.
    w.base.race = RaceResult{std::nullopt,
                             {probe(ProbeOutcome::dnsTimeout), probe(ProbeOutcome::dnsTimeout),
                              probe(ProbeOutcome::tlsBlocked)},
                             3,
                             std::chrono::seconds(4)};
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("base-exhausted")));
    QCOMPARE(textOfShown(w, QStringLiteral("base-row_checked")), QStringLiteral("base.row_checked#3{total=3}"));
    QCOMPARE(textOfShown(w, QStringLiteral("base-row_dns")), QStringLiteral("base.row_dns#2{n=2}"));
    QCOMPARE(textOfShown(w, QStringLiteral("base-row_tls")), QStringLiteral("base.row_tls#1{n=1}"));
    for (const char *tip : {"base-tip_intercept", "base-tip_dns", "base-tip_switch_network"})
        QVERIFY2(w.shown(QLatin1String(tip)), tip);
    // Nothing among these outcomes leads to the Wi-Fi login tip, so it has to stay away while the
    // other three are shown.
    QVERIFY(!w.shown(QStringLiteral("base-tip_wifi_login")));
    w.screenshots(QStringLiteral("base-exhausted"));

    QVERIFY(w.tap(QStringLiteral("base-retry")));
    QCOMPARE(w.base.retries, 1);
    // While retrying, the summary stays and the button waits.
    w.base.state = BaseStatus::searching;
    // A retry is a search like the first one, with the modal flag set as well. The retrying flag
    // is what keeps the summary in place.
    w.base.lastTrigger = BaseTrigger::retry;
    w.base.shown = true;
    w.base.retrying = true;
    w.base.notify();
    QVERIFY(w.shown(QStringLiteral("base-exhausted")));
    QVERIFY(!enabled(w.shown(QStringLiteral("base-retry"))));
    QVERIFY(click(w.shown(QStringLiteral("base-retry"))));
    // The click on the waiting button adds nothing to the one retry made before.
    QCOMPARE(w.base.retries, 1);
}

void TestGateScreens::exitClosesTheAppWithoutConsent()
{
    ScreenWorld w({.consentVersion = 0});
    QVERIFY(w.show());
    QVERIFY(w.tap(QStringLiteral("consent-terms")));
    // The spy has to exist before the tap, or a signal sent during the tap would be lost.
    QSignalSpy quit(w.engine.get(), &QQmlEngine::quit);
    QVERIFY(w.tap(QStringLiteral("consent-exit")));
    // The signal may already have come while the tap was handled. Waiting alone would then run for
    // two seconds and fail, so the count is looked at first.
    QVERIFY(quit.count() == 1 || quit.wait(2000));
    // One tile was ticked before leaving, and even so nothing is accepted or stored.
    QCOMPARE(w.consent.accepts, 0);
    QCOMPARE(w.consent.version(), 0);
}

LUMARIS_WINDOW_TEST_MAIN(TestGateScreens)
#include "tst_gate_screens.moc"
