// The home screen in a real window: layout by width, the connect gate, own
// profiles and incoming imports, the connection panel's bodies, the update
// banner and the country list, a long one by keyboard. The services are
// fakes behind the screens' interfaces; texts are the test translator's keys
// with arguments.

#include <fakes/screen_world.h>

#include "ui/fake_ip_switch.h"

#include <test_support.h>
#include <window_harness.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::app::testing;
using lumaris::testing::click;
using lumaris::testing::LogCapture;
using lumaris::testing::textOf;
using lumaris::testing::waitUntil;

namespace {

// Keys the snack is compared with after a refused connect. kBlocked also fills the expected
// columns of gateByPhase_data, and kUpdate doubles as the panel's hint while a mandatory update
// stands.
const QString kBlocked = QStringLiteral("connected.switch_blocked");
const QString kUpdate = QStringLiteral("panel.update_to_connect");

// Sets these three fields and leaves the rest at their defaults. So when two profiles in a test
// behave differently, such as one asking for a login, the cause lies in the ovpn text passed here.
ImportedProfile profile(const char *id, const char *name, const char *ovpn)
{
    ImportedProfile p;
    p.id = QLatin1String(id);
    p.name = QLatin1String(name);
    p.ovpn = QLatin1String(ovpn);
    return p;
}

// A finished run of a country (or a quick run) that found no server.
void finishedRun(VpnFacts &f, bool quick, int attempts)
{
    // Sets the phase, result and quickPlan, and leaves the country, profile and loss fields to the
    // caller. A second call replaces the first one's result whole, which panelResults relies on.
    f.phase = VpnPhase::finished;
    vpn::RunResult r;
    r.phase = vpn::ConnectorPhase::exhausted;
    // The number of attempts is what the messages count: three give "vpn.exhausted{n=3}", four in
    // a quick run "vpn.quick_exhausted{n=4}". They all carry the same sample server, as no check
    // looks at which server failed.
    for (int i = 0; i < attempts; ++i) {
        vpn::ConnectAttempt a(sampleServer());
        a.outcome = vpn::AttemptOutcome::unreachable;
        r.attempts.push_back(a);
    }
    f.result = r;
    // The plan is what marks a finished run as a quick one. It is copied from quickTarget, so the
    // facts must still hold a target when quick is true; for a country run any earlier plan is
    // cleared.
    f.quickPlan = quick ? f.quickTarget : std::nullopt;
}

// A catalogue of n countries, AA, AB, ... in that order by servers.
api::ServerCatalog longCatalog(Instant now, int n)
{
    // Starts from the sample catalogue to keep its other fields, such as the quick-connect target,
    // and replaces the countries along with the server total that has to match them.
    api::ServerCatalog c = sampleCatalog(now);
    c.countries.clear();
    c.serverCount = 0;
    for (int i = 0; i < n; ++i) {
        api::CountryInfo country;
        // Two letters count up like digits in base 26: i = 0 gives AA, 25 gives AZ, 26 gives BA
        // and 59 gives CH. The letters stay within A to Z for up to 676 countries.
        country.code = QString(QChar(u'A' + i / 26)) + QChar(u'A' + i % 26);
        country.name = QStringLiteral("Country ") + country.code;
        // Falling server counts, n for the first country down to 1 for the last, leave no ties, so
        // the list sorted by servers keeps the order of the codes.
        country.servers = n - i;
        c.countries << country;
        c.serverCount += country.servers;
    }
    return c;
}

// Returns an empty string when nothing has the focus. The Tab loops can then compare names without
// a null check and simply go on to the next key press.
QString focusedName(QQuickWindow *window)
{
    return window->activeFocusItem() ? window->activeFocusItem()->objectName() : QString();
}

// How many guards (QPointer and the like) watch an object, besides the
// object itself.
int guardsOf(const QObject *object)
{
    // This reads Qt's internal reference block. getAndRef creates the block if the object has none
    // and takes a weak reference for the caller. With three QPointers the count is 3 + 1 for the
    // object + 1 for us = 5, and 5 - 2 gives 3.
    auto *d = QtSharedPointer::ExternalRefCountData::getAndRef(object);
    const int count = d->weakref.loadRelaxed() - 2; // less the object's and ours
    // Gives back the reference taken by getAndRef; without it each call would raise the next count
    // by one. The block need not be deleted here, because the living object still holds its own
    // reference.
    d->weakref.deref();
    return count;
}

} // namespace

// Qt Test runs the private slots in the order declared and calls a slot once per row of its _data
// function. Each test builds its own ScreenWorld on the stack, so calls, settings and facts start
// afresh. A test prepares the fakes, shows the window, then changes facts or taps and reads back
// what the screen shows and what the fakes noted.
class TestHomeScreen : public QObject {
    Q_OBJECT

private slots:
    void menuAndListWidthByWindowWidth_data();
    void menuAndListWidthByWindowWidth();
    void idleHomeAndItsTaps();
    void gateByPhase_data();
    void gateByPhase();
    void mandatoryUpdateRefusesEveryConnect();
    void ownProfiles();
    void incomingImportsOneAfterAnother();
    void panelBodies();
    void panelQuickButton_data();
    void panelQuickButton();
    void panelResults_data();
    void panelResults();
    void killSwitchRelease();
    void updateBanner();
    void countryList();
    void aLongListBuildsWhatIsNearAndReachesEveryCountry_data();
    void aLongListBuildsWhatIsNearAndReachesEveryCountry();
    void countryListFailures();
    void sessionMinutesLeft_data();
    void sessionMinutesLeft();
    void baseSearchNeverCoversALiveTunnel_data();
    void baseSearchNeverCoversALiveTunnel();
    void switchToTheConnectedView();
    void quickConnectComesWithTheFirstServerList();
    void buttonsStandAtTheirFullHeight();
    void menuButtonKeepsItsRoomAfterAWideWindow();
};

// 599 and 600 sit on either side of the change from drawer to open menu. The list fills the window
// in the rows up to 800, while at 1400 it stops at 1180.
void TestHomeScreen::menuAndListWidthByWindowWidth_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("drawer");
    QTest::addColumn<int>("listWidth");
    QTest::newRow("599") << 599 << true << 599;
    QTest::newRow("600") << 600 << false << 600;
    QTest::newRow("719") << 719 << false << 719;
    QTest::newRow("800") << 800 << false << 800;
    QTest::newRow("1400") << 1400 << false << 1180;
}

void TestHomeScreen::menuAndListWidthByWindowWidth()
{
    QFETCH(int, width);
    QFETCH(bool, drawer);
    QFETCH(int, listWidth);
    ScreenWorld w({.size = QSize(width, 860)});
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("home")));
    // The menu button and the open menu exclude each other, so both are checked in each row: at
    // 599 open-menu is shown and menu-stats is not, at 600 the other way round.
    QCOMPARE(w.shown(QStringLiteral("open-menu")) != nullptr, drawer);
    QCOMPARE(w.shown(QStringLiteral("menu-stats")) != nullptr, !drawer);
    QQuickItem *column = w.shown(QStringLiteral("list-column"));
    QVERIFY(column);
    // Item widths are floating point, hence the rounding before the comparison with a whole number
    // of pixels.
    QCOMPARE(qRound(column->width()), listWidth);
    if (drawer) {
        QVERIFY(w.tap(QStringLiteral("open-menu")));
        QVERIFY(w.waitShown(QStringLiteral("app-drawer")));
        QVERIFY(w.waitShown(QStringLiteral("menu-support")));
        w.screenshots(QStringLiteral("home-drawer"));
    }
}

void TestHomeScreen::idleHomeAndItsTaps()
{
    ScreenWorld w;
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("country-DE")));
    // Shown idle: the public IP is checked again.
    QVERIFY(w.vpn.calls.contains(QStringLiteral("public ip")));
    QCOMPARE(textOfShown(w, QStringLiteral("panel-headline")), QStringLiteral("PANEL.NOT_PROTECTED"));
    QCOMPARE(textOfShown(w, QStringLiteral("public-ip")), QStringLiteral("203.0.113.50"));
    QCOMPARE(textOfShown(w, QStringLiteral("panel-hint")), QStringLiteral("panel.quick_or_country"));
    // The cached list says how old it is.
    QCOMPARE(textOfShown(w, QStringLiteral("country-status")),
             QStringLiteral("countries.status_offline{age=age.minutes{n=30}}"));
    w.screenshots(QStringLiteral("home-wide"));
    w.resize(QSize(560, 860));
    w.screenshots(QStringLiteral("home-narrow"));
    // The wide size has to come back before the menu tap at the end: below 600 the menu entries
    // sit in the drawer and menu-stats would not be there to tap.
    w.resize(QSize(1180, 860));

    // A tap on a country asks the DNS-policy prompt, then connects.
    QVERIFY(w.tap(QStringLiteral("country-NL")));
    // The connect follows the prompt's answer, so the call may arrive some time after the tap; the
    // test waits for it. The prompt counter adds up over the whole test: 1 here, 2 after the
    // refusal, 3 after quick connect.
    QVERIFY(waitUntil([&] { return w.vpn.calls.contains(QStringLiteral("switch NL")); }));
    QCOMPARE(w.dnsPolicy.asked, 1);
    // A refused prompt connects nothing.
    w.dnsPolicy.answer = false;
    QVERIFY(w.tap(QStringLiteral("country-US")));
    QVERIFY(waitUntil([&] { return w.dnsPolicy.asked == 2; }));
    // Seeing the prompt asked does not prove that nothing follows it. The short wait gives a wrong
    // connect time to show up before its absence is checked.
    QTest::qWait(20);
    QVERIFY(!w.vpn.calls.contains(QStringLiteral("switch US")));
    // Quick connect goes through the same gate.
    w.dnsPolicy.answer = true;
    QVERIFY(w.tap(QStringLiteral("quick-connect")));
    QVERIFY(waitUntil([&] { return w.vpn.calls.contains(QStringLiteral("quick q7")); }));
    QCOMPARE(w.dnsPolicy.asked, 3);
    // The menu opens its route.
    LogCapture log;
    // The log capture begins just before this tap, so the "open /stats" record must come from the
    // tap and not from something earlier.
    QVERIFY(w.tap(QStringLiteral("menu-stats")));
    QVERIFY(waitUntil([&] { return log.contains(QStringLiteral("open /stats")); }));
    QVERIFY(w.waitShown(QStringLiteral("stats")));
}

// The phase travels as an int and is cast back in the test, so the column needs no metatype for
// the enum. The country and quick columns hold either the name of the expected call or the key of
// the snack that refuses it.
void TestHomeScreen::gateByPhase_data()
{
    QTest::addColumn<int>("phase");
    QTest::addColumn<QString>("country");   // what a country tap does: "switch" or a snack key
    QTest::addColumn<QString>("quick");     // what quick connect through the handles does
    QTest::addColumn<bool>("prompted");     // the DNS-policy prompt was asked
    QTest::newRow("idle") << int(VpnPhase::idle) << "switch" << "quick" << true;
    // The one row where the two ways to connect differ: a country tap may redirect a run still
    // under way, and without a new prompt, while quick connect is refused.
    QTest::newRow("connecting") << int(VpnPhase::connecting) << "switch" << kBlocked << false;
    QTest::newRow("connected") << int(VpnPhase::connected) << kBlocked << kBlocked << false;
    QTest::newRow("disconnecting") << int(VpnPhase::disconnecting) << kBlocked << kBlocked << false;
    QTest::newRow("finished") << int(VpnPhase::finished) << "switch" << "quick" << true;
}

// Calls the handlers directly instead of tapping. In some phases the country cards or the quick
// button are not on screen, yet the handlers must still refuse with a message.
void TestHomeScreen::gateByPhase()
{
    QFETCH(int, phase);
    QFETCH(QString, country);
    QFETCH(QString, quick);
    QFETCH(bool, prompted);
    ScreenWorld w;
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("home")));
    // The running country is the first of the sample, DE, while the test taps the second, NL. So
    // "switch NL" in the calls can only come from the tap.
    w.vpn.update([&](VpnFacts &f) {
        f.phase = VpnPhase(phase);
        f.running = f.phase == VpnPhase::connecting;
        f.country = sampleCatalog(w.clock.now()).countries.first();
    });
    // The automation slots are the home screen's own handlers.
    ScreenHandles *handles = w.root->handles();
    // The home screen fills these slots, so the test first waits until it is shown; both are
    // checked to be set before they are called.
    QVERIFY(handles->tapCountry() && handles->quickConnect());
    const api::CountryInfo nl = sampleCatalog(w.clock.now()).countries.at(1);
    // The handler returns a task. The checks on the calls just below do not wait, so they count on
    // runTask having taken the task to its end.
    lumaris::testing::runTask(handles->tapCountry()(nl));
    if (country == QLatin1String("switch")) {
        QVERIFY(w.vpn.calls.contains(QStringLiteral("switch NL")));
    } else {
        QVERIFY(!w.vpn.calls.contains(QStringLiteral("switch NL")));
        QVERIFY(waitUntil([&] { return w.snack() == country; }));
    }
    // Clears the first message. In the connected row both refusals use the same key, and a
    // leftover snack would pass for the second one.
    w.root->ui()->snack()->hide();
    lumaris::testing::runTask(handles->quickConnect()());
    if (quick == QLatin1String("quick")) {
        QVERIFY(w.vpn.calls.contains(QStringLiteral("quick q7")));
    } else {
        // Never dropped silently.
        QVERIFY(!w.vpn.calls.contains(QStringLiteral("quick q7")));
        QVERIFY(waitUntil([&] { return w.snack() == quick; }));
    }
    // One check for both handlers: the counter may be above 1 when each of them asked, so only
    // "asked at all" is compared.
    QCOMPARE(w.dnsPolicy.asked > 0, prompted);
}

// Tries the three ways to connect, a country, quick connect and an own profile. All must end in
// the same message and reach neither the VPN controller nor the DNS-policy prompt.
void TestHomeScreen::mandatoryUpdateRefusesEveryConnect()
{
    ScreenWorld w;
    // The verdict and the profile are set before the window is shown, so the screen comes up with
    // the update already mandatory.
    w.updates.set(api::UpdateStatus::mandatory, QStringLiteral("0.2.0"));
    w.profiles.list = {profile("a1b2c3d4e5f6", "Office", "remote vpn.example.org 1194\n")};
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("update-banner-mandatory")));
    // No quick button; the hint says why.
    QVERIFY(!w.shown(QStringLiteral("quick-connect")));
    QCOMPARE(textOfShown(w, QStringLiteral("panel-hint")), kUpdate);
    w.screenshots(QStringLiteral("home-update-mandatory"));

    QVERIFY(w.tap(QStringLiteral("country-DE")));
    QVERIFY(waitUntil([&] { return w.snack() == kUpdate; }));
    // The three refusals share one key, so the snack is hidden after the first two; otherwise the
    // next wait would be met by the old message.
    w.root->ui()->snack()->hide();
    // Goes through the handle because the button is gone in this state. A key or automation could
    // still reach the handler, and it must refuse too.
    lumaris::testing::runTask(w.root->handles()->quickConnect()());
    QVERIFY(waitUntil([&] { return w.snack() == kUpdate; }));
    w.root->ui()->snack()->hide();
    QVERIFY(w.tap(QStringLiteral("source-theirs")));
    QVERIFY(w.waitShown(QStringLiteral("profile-a1b2c3d4e5f6")));
    QVERIFY(w.tap(QStringLiteral("profile-a1b2c3d4e5f6")));
    QVERIFY(waitUntil([&] { return w.snack() == kUpdate; }));
    QTest::qWait(20);
    // The trailing space in the pattern picks out the connect calls with their argument, such as
    // "switch DE", and leaves out others the screen makes on its own, such as "public ip". The
    // short wait before it lets a late connect appear.
    QCOMPARE(w.vpn.calls.filter(QRegularExpression(QStringLiteral("^(switch|quick|profile) "))), QStringList{});
    // The refusal has to come before the prompt: a person is not asked about a DNS policy for a
    // connection that will not be made.
    QCOMPARE(w.dnsPolicy.asked, 0);
}

void TestHomeScreen::ownProfiles()
{
    ScreenWorld w;
    // Three profiles for three outcomes: a name that looks like markup, a config whose
    // auth-user-pass line calls for a login, and one without a remote line, which cannot be used.
    w.profiles.list = {profile("a1b2c3d4e5f6", "Office <b>VPN</b>", "client\nremote vpn.example.org 1194\n"),
                       profile("0a0b0c0d0e0f", "Login", "client\nremote 192.0.2.8 443 tcp\nauth-user-pass\n"),
                       profile("ffffffffffff", "Broken", "client\n# no remote at all\n")};
    QVERIFY(w.show());
    QVERIFY(w.tap(QStringLiteral("source-theirs")));
    QVERIFY(w.waitShown(QStringLiteral("profile-a1b2c3d4e5f6")));
    QCOMPARE(w.listPrefs.source(), ListSource::theirs);
    // A profile's name is shown as it was written, never as markup.
    QQuickItem *name = lumaris::testing::findItemIn(w.shown(QStringLiteral("profile-a1b2c3d4e5f6")),
                                                    QStringLiteral("profile-name"));
    QVERIFY(name);
    QCOMPARE(textOf(name), QStringLiteral("Office <b>VPN</b>"));
    // The text alone proves little, since a Text item returns its source string even when it
    // renders it as rich text. The format is what shows that the tags are drawn as plain
    // characters.
    QCOMPARE(name->property("textFormat").toInt(), int(Qt::PlainText));
    w.screenshots(QStringLiteral("home-own-profiles"));
    // In German on a narrow window the count is read whole, not cut.
    {
        Translations german;
        german.setConsoleLogging(false);
        lumaris::testing::runTask(german.initialise(QLocale(QStringLiteral("de"))));
        // The translator gets a pointer to a local object. It must be set back to null before this
        // block ends, or it would point to wordings that no longer exist.
        w.translator.setWording(&german);
        w.resize(QSize(400, 860));
        QQuickItem *count = w.shown(QStringLiteral("profiles-count"));
        QVERIFY(count);
        // The truncated property tells whether the text was cut to fit. Real German wording is
        // loaded for this, because the test translator's keys say nothing about the length of real
        // words.
        QVERIFY2(!count->property("truncated").toBool(), qPrintable(textOf(count)));
        w.translator.setWording(nullptr);
        w.resize(QSize(1180, 860));
    }

    QVERIFY(w.tap(QStringLiteral("profile-a1b2c3d4e5f6")));
    QVERIFY(waitUntil([&] { return w.vpn.calls.contains(QStringLiteral("profile a1b2c3d4e5f6")); }));
    QCOMPARE(w.profiles.used, QStringList{QStringLiteral("a1b2c3d4e5f6")});

    // A profile that needs a login asks for it; a dismissed dialog stops.
    QVERIFY(w.tap(QStringLiteral("profile-0a0b0c0d0e0f")));
    // The fake flow has no login set yet, which stands for a dismissed dialog. Once flows.login
    // holds a value, the same tap goes on to connect.
    QVERIFY(waitUntil([&] { return w.flows.calls.contains(QStringLiteral("login 0a0b0c0d0e0f")); }));
    QTest::qWait(20);
    QVERIFY(!w.vpn.calls.contains(QStringLiteral("profile 0a0b0c0d0e0f")));
    w.flows.login = ProfileLogin{vpn::VpnCredentials{QStringLiteral("ann"), QStringLiteral("secret")}, true};
    QVERIFY(w.tap(QStringLiteral("profile-0a0b0c0d0e0f")));
    QVERIFY(waitUntil([&] { return w.vpn.calls.contains(QStringLiteral("profile 0a0b0c0d0e0f")); }));
    // The profile is noted as used together with the user name that was entered, "as ann"; the
    // profile without a login was noted by its id alone.
    QVERIFY(w.profiles.used.contains(QStringLiteral("0a0b0c0d0e0f as ann")));

    // A stored profile that no longer reads starts nothing and says so.
    QVERIFY(w.tap(QStringLiteral("profile-ffffffffffff")));
    // The profile is read before anything starts, so the failure shows up as the general error. It
    // leaves neither a connect call nor a mark that the profile was used.
    QVERIFY(waitUntil([&] { return w.snack() == QLatin1String("errors.generic"); }));
    QVERIFY(!w.vpn.calls.contains(QStringLiteral("profile ffffffffffff")));
    QVERIFY(!w.profiles.used.contains(QStringLiteral("ffffffffffff")));

    // While connecting, an own profile is refused.
    w.root->ui()->snack()->hide();
    w.vpn.update([](VpnFacts &f) {
        f.phase = VpnPhase::connecting;
        f.running = true;
    });
    QVERIFY(w.tap(QStringLiteral("profile-a1b2c3d4e5f6")));
    QVERIFY(waitUntil([&] { return w.snack() == kBlocked; }));
    // The calls add up over the test, and the successful connect from above is still among them.
    // One match means that the tap while connecting added none; a second would make it two.
    QCOMPARE(w.vpn.calls.filter(QStringLiteral("profile a1b2c3d4e5f6")).size(), 1);
}

// Covers imports offered before the window exists and while it runs, their order, a failure in the
// middle, and the guards that a finished flow leaves behind.
void TestHomeScreen::incomingImportsOneAfterAnother()
{
    ScreenWorld w;
    // A file opened with the app waits for the home screen's first frame.
    w.incoming.files << OfferedFile{QByteArray("remote 192.0.2.1\n"), QStringLiteral("first.ovpn")};
    // Set ahead of time but without effect on first.ovpn; it makes the later second.ovpn fail, so
    // the failure falls in the middle of the queue.
    w.flows.failingFile = QStringLiteral("second.ovpn");
    LogCapture log;
    QVERIFY(w.show());
    QVERIFY(waitUntil([&] { return w.flows.calls.contains(QStringLiteral("file first.ovpn")); }));
    QCOMPARE(w.listPrefs.source(), ListSource::theirs);
    // The first import switched the list to the own profiles. Switching back lets the check
    // further down prove that the later imports do it again.
    w.listPrefs.setSource(ListSource::ours);

    // Two files and a link while the app runs: files first, one at a time;
    // a failing one is logged and the rest still handled.
    const int guards = guardsOf(&w.listPrefs);
    // The link goes in first although it is expected last: the order of handling must follow the
    // kind, not the order of arrival. Only the third file goes through offerFile, by which time
    // the other two entries are already queued.
    w.incoming.links << QUrl(QStringLiteral("https://profiles.example/x.ovpn"));
    w.incoming.files << OfferedFile{QByteArray("x"), QStringLiteral("second.ovpn")};
    w.incoming.offerFile(QStringLiteral("third.ovpn"));
    // Four calls are first.ovpn from the start plus the two files and the link. The failing file
    // is counted as well, because the fake notes a call even when it fails.
    QVERIFY(waitUntil([&] { return w.flows.calls.size() == 4; }));
    QCOMPARE(w.flows.calls, (QStringList{QStringLiteral("file first.ovpn"), QStringLiteral("file second.ovpn"),
                                         QStringLiteral("file third.ovpn"),
                                         QStringLiteral("link https://profiles.example/x.ovpn")}));
    QCOMPARE(w.listPrefs.source(), ListSource::theirs);
    QVERIFY(waitUntil([&] { return log.contains(QStringLiteral("handling an incoming import failed")); }));
    const auto failure = log.recordContaining({QStringLiteral("the file is no profile")});
    QVERIFY(failure);
    // The link's flow kept a guard of the list settings while it ran and
    // let it go once: none released twice (the settings would then be
    // freed twice when they go).
    QCOMPARE(guardsOf(&w.listPrefs), guards);
}

// Walks one window through the panel's bodies by changing the facts step by step. The steps build
// on each other: the engine check at the end needs the phase still at connecting.
void TestHomeScreen::panelBodies()
{
    ScreenWorld w;
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("panel-idle")));
    // Without a known address, checking, then unknown.
    w.vpn.update([](VpnFacts &f) {
        f.publicIp.reset();
        f.ipChecking = true;
    });
    QCOMPARE(textOfShown(w, QStringLiteral("public-ip")), QStringLiteral("panel.ip_checking"));
    w.vpn.update([](VpnFacts &f) { f.ipChecking = false; });
    QCOMPARE(textOfShown(w, QStringLiteral("public-ip")), QStringLiteral("panel.ip_unknown"));
    w.vpn.update([](VpnFacts &f) { f.publicIp = QStringLiteral("10.0.0.1"); });
    fakeIpSwitch().setOn(true);
    QCOMPARE(textOfShown(w, QStringLiteral("public-ip")), QStringLiteral("203.0.113.7"));
    fakeIpSwitch().setOn(false);
    QCOMPARE(textOfShown(w, QStringLiteral("public-ip")), QStringLiteral("10.0.0.1"));

    // Connecting a quick run: its place in the plan, the server tried, the cancel.
    w.vpn.update([&](VpnFacts &f) {
        f.phase = VpnPhase::connecting;
        f.running = true;
        f.country = sampleCatalog(w.clock.now()).countries.at(1);
        f.quickPlan = f.quickTarget;
        vpn::RunProgress p;
        p.phase = vpn::ConnectorPhase::attempting;
        p.server = sampleServer();
        // tried counts the servers already given up, so the one under way is tried + 1: one tried
        // gives n=2 in the two progress texts and n=1 in the count of failed ones.
        p.tried = 1;
        f.progress = p;
    });
    QVERIFY(w.waitShown(QStringLiteral("panel-progress")));
    QCOMPARE(textOfShown(w, QStringLiteral("panel-headline")), QStringLiteral("PANEL.CONNECTING"));
    QCOMPARE(textOfShown(w, QStringLiteral("quick-progress-text")), QStringLiteral("panel.quick_trying{n=2,total=5}"));
    QCOMPARE(textOfShown(w, QStringLiteral("panel-target")), QStringLiteral("Netherlands"));
    QCOMPARE(textOfShown(w, QStringLiteral("panel-status")), QStringLiteral("vpn.trying{n=2,total=5}"));
    QCOMPARE(textOfShown(w, QStringLiteral("panel-failed")), QStringLiteral("vpn.failed_so_far{n=1}"));
    QVERIFY(!w.shown(QStringLiteral("quick-connect")));
    w.screenshots(QStringLiteral("panel-connecting"));
    // The fake notes the cancel but does not end the run, so the panel keeps its connecting body
    // and the next steps can go on changing the progress.
    QVERIFY(w.tap(QStringLiteral("panel-cancel")));
    QVERIFY(w.vpn.calls.contains(QStringLiteral("cancel cancel button")));
    // This writes into the progress set above and so has to come before the reset below. While
    // servers are being fetched the panel says probing; with no progress at all it says preparing.
    w.vpn.update([](VpnFacts &f) { f.progress->phase = vpn::ConnectorPhase::fetching; });
    QCOMPARE(textOfShown(w, QStringLiteral("panel-status")), QStringLiteral("panel.probing"));
    w.vpn.update([](VpnFacts &f) { f.progress.reset(); });
    QCOMPARE(textOfShown(w, QStringLiteral("panel-status")), QStringLiteral("panel.preparing"));

    // Without an engine: the idle body whatever the phase, no quick button.
    w.vpn.update([](VpnFacts &f) { f.hasEngine = false; });
    QVERIFY(w.waitShown(QStringLiteral("panel-idle")));
    QVERIFY(!w.shown(QStringLiteral("quick-connect")));
    QCOMPARE(textOfShown(w, QStringLiteral("panel-hint")), QStringLiteral("vpn.engine_refused"));
    // The hint says why, as far as the app can tell.
    const std::pair<HelperAbsence, const char *> reasons[] = {
        {HelperAbsence::notMember, "vpn.helper_not_member"},
        {HelperAbsence::notAdmitted, "vpn.helper_not_admitted"},
        {HelperAbsence::inUse, "vpn.helper_in_use"},
        {HelperAbsence::notRunning, "vpn.engine_refused"},
    };
    for (const auto &[absence, key] : reasons) {
        // The facts change while the panel stays open, so each step also checks that the hint
        // follows a new reason without the panel being rebuilt by the test.
        w.vpn.update([absence](VpnFacts &f) { f.absence = absence; });
        QCOMPARE(textOfShown(w, QStringLiteral("panel-hint")), QString::fromLatin1(key));
    }
}

// The button shows at most three flags in these rows: five countries still give 3. The widths fit
// together as 22 for the first flag and 14 for each further one, 22 + 2 * 14 = 50.
void TestHomeScreen::panelQuickButton_data()
{
    QTest::addColumn<QStringList>("inSession");
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("groupWidth");
    QTest::addColumn<QString>("hint");
    QTest::newRow("none in the session") << QStringList{} << 0 << 0 << "panel.tap_country";
    QTest::newRow("one") << QStringList{"DE"} << 1 << 22 << "panel.quick_or_country";
    QTest::newRow("five") << QStringList{"DE", "NL", "US", "JP", "SE"} << 3 << 50 << "panel.quick_or_country";
}

void TestHomeScreen::panelQuickButton()
{
    QFETCH(QStringList, inSession);
    QFETCH(int, flags);
    QFETCH(int, groupWidth);
    QFETCH(QString, hint);
    ScreenWorld w;
    QVERIFY(w.show());
    w.vpn.update([&](VpnFacts &f) {
        f.quickCountriesInSession = inSession;
        // Without a country in the session there is nothing to connect to quickly, so the target
        // is cleared along with the list. The button must go and the hint must speak of countries
        // alone.
        if (inSession.isEmpty())
            f.quickTarget.reset();
    });
    QCOMPARE(textOfShown(w, QStringLiteral("panel-hint")), hint);
    QQuickItem *button = w.shown(QStringLiteral("quick-connect"));
    QCOMPARE(button != nullptr, flags > 0);
    // In the row without a button the test ends here, so its group width of 0 is never compared.
    if (!button)
        return;
    QQuickItem *group = lumaris::testing::findItemIn(button, QStringLiteral("quick-flags"));
    QVERIFY(group);
    QCOMPARE(qRound(group->width()), groupWidth);
    // Counts the flags that are visible, not those that exist: an item built but hidden would
    // otherwise raise the number above 3.
    int shownFlags = 0;
    for (QQuickItem *flag : lumaris::testing::findItems(w.window, QStringLiteral("quick-flag")))
        shownFlags += lumaris::testing::isShown(flag) ? 1 : 0;
    QCOMPARE(shownFlags, flags);
}

// The message column carries the count from the attempts. The quick button is missing after a
// quick run that found no server and after the engine itself refused; in the other rows it stands
// beside the retry.
void TestHomeScreen::panelResults_data()
{
    QTest::addColumn<QString>("run");      // "country", "quick", "profile refused", "engine refused", "lost", "revoked"
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("quickButton");
    QTest::newRow("country exhausted") << "country" << "vpn.exhausted{n=3}" << true;
    QTest::newRow("quick exhausted") << "quick" << "vpn.quick_exhausted{n=4}" << false;
    QTest::newRow("own profile refused as profile") << "profile refused" << "vpn.exhausted{n=1}" << true;
    QTest::newRow("engine refused") << "engine refused" << "vpn.engine_refused" << false;
    QTest::newRow("lost") << "lost" << "panel.lost" << true;
    QTest::newRow("lost, revoked") << "revoked" << "panel.lost_external" << true;
    QTest::newRow("cancelled") << "cancelled" << "vpn.cancelled" << true;
}

void TestHomeScreen::panelResults()
{
    QFETCH(QString, run);
    QFETCH(QString, message);
    QFETCH(bool, quickButton);
    ScreenWorld w;
    QVERIFY(w.show());
    w.vpn.update([&](VpnFacts &f) {
        f.country = sampleCatalog(w.clock.now()).countries.first();
        // Each row starts as a run without a server, with four attempts for quick and three
        // otherwise. The blocks below then turn it into a refusal, a loss or a cancel.
        finishedRun(f, run == QLatin1String("quick"), run == QLatin1String("quick") ? 4 : 3);
        if (run == QLatin1String("profile refused") || run == QLatin1String("engine refused")) {
            // A refusal ends the run at its first attempt, so the result is built anew with one:
            // the refused profile reads n=1 and not n=3.
            finishedRun(f, false, 1);
            f.result->refusalKind = run == QLatin1String("profile refused") ? vpn::EngineRefusalKind::profile
                                                                            : vpn::EngineRefusalKind::adapter;
            if (run == QLatin1String("profile refused")) {
                // A run belongs to a country or to an own profile, so the country is cleared when
                // the profile is set.
                f.country.reset();
                f.profile = profile("a1b2c3d4e5f6", "Office", "remote x 1194\n");
            }
        }
        // The result below still says exhausted after three attempts. The expected text is
        // "panel.lost" all the same, so a lost session takes precedence over the result; a revoked
        // one gets its own wording.
        if (run == QLatin1String("lost") || run == QLatin1String("revoked")) {
            f.lostReason = QStringLiteral("exited");
            if (run == QLatin1String("revoked"))
                f.lostCause = SessionCause::revoked;
        }
        if (run == QLatin1String("cancelled"))
            f.result->phase = vpn::ConnectorPhase::cancelled;
    });
    QVERIFY(w.waitShown(QStringLiteral("panel-result")));
    QCOMPARE(textOfShown(w, QStringLiteral("panel-message")), message);
    QCOMPARE(w.shown(QStringLiteral("quick-connect")) != nullptr, quickButton);
    QVERIFY(enabled(w.shown(QStringLiteral("try-again"))));
    QVERIFY(w.tap(QStringLiteral("try-again")));
    QVERIFY(waitUntil([&] { return w.vpn.calls.contains(QStringLiteral("retry")); }));
    // The fake notes the retry without starting a run, so the result panel is still there and its
    // dismiss button can be tapped in the same window.
    QVERIFY(w.tap(QStringLiteral("panel-dismiss")));
    QVERIFY(w.vpn.calls.contains(QStringLiteral("dismiss")));
}

// A failed run with the kill switch still blocking: the panel must offer a way out of the block
// next to the retry.
void TestHomeScreen::killSwitchRelease()
{
    ScreenWorld w;
    QVERIFY(w.show());
    w.vpn.update([&](VpnFacts &f) {
        f.country = sampleCatalog(w.clock.now()).countries.first();
        finishedRun(f, false, 2);
        f.killSwitchBlocking = true;
        f.killSwitchActive = true;
    });
    QVERIFY(w.waitShown(QStringLiteral("kill-switch-blocking")));
    QVERIFY(w.shown(QStringLiteral("try-again")));
    w.screenshots(QStringLiteral("panel-kill-switch"));
    // The release has no call of its own; it goes through the same dismiss as the result panel.
    // Whoever changes dismiss changes this button too.
    QVERIFY(w.tap(QStringLiteral("kill-switch-release")));
    QVERIFY(w.vpn.calls.contains(QStringLiteral("dismiss")));
    // Dismissed, the panel is idle again.
    w.vpn.update([](VpnFacts &f) {
        f.phase = VpnPhase::idle;
        f.result.reset();
        f.killSwitchBlocking = false;
    });
    QVERIFY(w.waitShown(QStringLiteral("panel-idle")));
    QVERIFY(!w.shown(QStringLiteral("kill-switch-release")));
}

// One window sees a row of verdicts, so each step also checks that the banner before it has made
// way.
void TestHomeScreen::updateBanner()
{
    ScreenWorld w;
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("home")));
    // The banners shown once the layout has settled.
    const auto banners = [&] {
        QStringList shown;
        // The condition is never met, so this runs for its full 50 ms and gives a banner time to
        // come or go. All three kinds are then looked up, so two banners at once would show as two
        // names.
        waitUntil([&] { return false; }, 50);
        for (const char *kind : {"mandatory", "available", "required"})
            if (w.shown(QStringLiteral("update-banner-") + QLatin1String(kind)))
                shown << QLatin1String(kind);
        return shown;
    };
    // Nothing without a verdict or for the same version.
    QCOMPARE(banners(), QStringList{});
    // 0.1.12 is the running version, as the banner's body below says, so the same number offers
    // nothing and 0.1.13 is the first that counts as newer.
    w.updates.set(api::UpdateStatus::tolerated, QStringLiteral("0.1.12"));
    QCOMPARE(banners(), QStringList{});
    // A newer tolerated version is offered and can be dismissed.
    w.updates.set(api::UpdateStatus::tolerated, QStringLiteral("0.1.13"));
    QCOMPARE(banners(), QStringList{QStringLiteral("available")});
    QCOMPARE(textOfShown(w, QStringLiteral("update-banner-body")),
             QStringLiteral("update.available.body{current=0.1.12,latest=0.1.13}"));
    QVERIFY(!w.shown(QStringLiteral("update-banner-open")));
    w.updates.store = QUrl(QStringLiteral("https://lumaris.app/download"));
    // The store address was assigned directly to the field, so the same verdict is set once more
    // for the banner to take it up. Only then does the open button appear.
    w.updates.set(api::UpdateStatus::tolerated, QStringLiteral("0.1.13"));
    QVERIFY(w.shown(QStringLiteral("update-banner-open")));
    w.screenshots(QStringLiteral("home-update-offer"));
    QVERIFY(w.tap(QStringLiteral("update-banner-open")));
    QVERIFY(waitUntil([&] { return w.links.opened.contains(QStringLiteral("https://lumaris.app/download")); }));
    QVERIFY(w.tap(QStringLiteral("update-banner-dismiss")));
    QVERIFY(w.waitGone(QStringLiteral("update-banner-available")));
    // A dismissal holds for the version it was given for: 0.1.13 stays away, and 0.1.14 brings the
    // banner back.
    w.updates.set(api::UpdateStatus::tolerated, QStringLiteral("0.1.14"));
    QCOMPARE(banners(), QStringList{QStringLiteral("available")});
    // Required: no dismiss; mandatory: the block sign.
    w.updates.set(api::UpdateStatus::required, QStringLiteral("0.2.0"));
    QCOMPARE(banners(), QStringList{QStringLiteral("required")});
    QVERIFY(!w.shown(QStringLiteral("update-banner-dismiss")));
    w.updates.set(api::UpdateStatus::mandatory, QStringLiteral("0.2.0"));
    QCOMPARE(banners(), QStringList{QStringLiteral("mandatory")});
    QCOMPARE(w.shown(QStringLiteral("update-banner-icon"))->property("name").toString(), QStringLiteral("block"));
}

// Sorting, favourites, grouping and search are tried in one window and build on each other: the
// favourite set early on still leads the list after the change to sorting by name.
void TestHomeScreen::countryList()
{
    ScreenWorld w;
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("country-DE")));
    // Sorted by servers, one untitled section.
    const auto order = [&] {
        // The positions are read from the laid-out items, so a frame must have passed since the
        // last change of order.
        lumaris::testing::waitForFrame(w.window);
        QStringList codes;
        QList<QQuickItem *> cards;
        for (const char *code : {"DE", "NL", "US", "JP", "SE"})
            if (QQuickItem *c = w.shown(QStringLiteral("country-") + QLatin1String(code)))
                cards << c;
        // Reading order: by row first, then from left to right within a row. This works for cards
        // standing side by side as well as for a single column.
        std::sort(cards.begin(), cards.end(), [](QQuickItem *a, QQuickItem *b) {
            const QPointF pa = a->mapToScene({}), pb = b->mapToScene({});
            return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
        });
        for (QQuickItem *c : cards)
            codes << c->objectName().mid(8);
        return codes;
    };
    QCOMPARE(order(), (QStringList{"US", "DE", "NL", "JP", "SE"}));
    // A favourite makes two sections.
    QVERIFY(w.tap(QStringLiteral("fav-JP")));
    QVERIFY(w.waitShown(QStringLiteral("section-favorites")));
    QVERIFY(w.shown(QStringLiteral("section-all")));
    QCOMPARE(w.listPrefs.favorites(), (QSet<QString>{QStringLiteral("JP")}));
    // The sort menu: distance is offered (the session knows where we are).
    QVERIFY(w.tap(QStringLiteral("sort-menu")));
    QVERIFY(w.waitShown(QStringLiteral("menu-CountrySort.distance")));
    QVERIFY(w.shown(QStringLiteral("menu-CountrySort.servers-check")));
    w.screenshots(QStringLiteral("home-sort-menu"));
    // Turned dark while open, the menu turns with the scheme: a dark surface
    // beside its entries, not a white one under light text.
    w.setDark(true);
    lumaris::testing::waitForFrame(w.window);
    {
        QQuickItem *entry = w.shown(QStringLiteral("menu-CountrySort.name"));
        QVERIFY(entry);
        // Six pixels in from the entry's right edge and halfway down, where the menu's surface
        // shows and no text is in the way.
        const QPoint spot = entry->mapToScene(QPointF(entry->width() - 6, entry->height() / 2)).toPoint();
        // qGray runs from 0 for black to 255 for white, so a surface left white would read 255 and
        // fail the limit of 96.
        const int grey = qGray(w.window->grabWindow().pixel(spot));
        QVERIFY2(grey < 96, qPrintable(QStringLiteral("the dark menu's surface is grey %1").arg(grey)));
    }
    w.setDark(false);
    QVERIFY(w.tap(QStringLiteral("menu-CountrySort.name")));
    QVERIFY(waitUntil([&] { return w.listPrefs.sort() == CountrySort::name; }));
    // The menu has to be gone before the group menu is tapped, as an open menu would lie over the
    // screen.
    QVERIFY(w.waitGone(QStringLiteral("menu-CountrySort.distance")));
    // JP leads although its name is not the first, because the favourites section stands above the
    // rest; the others follow by name.
    QCOMPARE(order(), (QStringList{"JP", "DE", "NL", "SE", "US"}));
    // Grouped by continent.
    QVERIFY(w.tap(QStringLiteral("group-menu")));
    QVERIFY(w.waitShown(QStringLiteral("menu-CountryGroup.continent")));
    QVERIFY(w.tap(QStringLiteral("menu-CountryGroup.continent")));
    QVERIFY(w.waitShown(QStringLiteral("section-continent.EU")));
    QVERIFY(w.shown(QStringLiteral("section-continent.NA")));
    w.screenshots(QStringLiteral("home-grouped"));

    // A search that matches nothing, then the full list again.
    QQuickItem *search = w.shown(QStringLiteral("country-search"));
    QVERIFY(search);
    search->setProperty("text", QStringLiteral("atlantis"));
    QVERIFY(w.waitShown(QStringLiteral("countries-no-match")));
    QVERIFY(!w.shown(QStringLiteral("country-DE")));
    // Spaces around the text and small letters must not matter: " de " still finds DE and leaves
    // out US.
    search->setProperty("text", QStringLiteral(" de "));
    QVERIFY(w.waitShown(QStringLiteral("country-DE")));
    QVERIFY(!w.shown(QStringLiteral("country-US")));
    search->setProperty("text", QString());
    QVERIFY(w.waitShown(QStringLiteral("country-US")));

    // The target's card is highlighted while connecting, not after.
    QCOMPARE(w.shown(QStringLiteral("country-DE"))->property("target").toBool(), false);
    w.vpn.update([&](VpnFacts &f) {
        f.phase = VpnPhase::connecting;
        f.running = true;
        f.country = sampleCatalog(w.clock.now()).countries.first();
    });
    QVERIFY(waitUntil([&] { return w.shown(QStringLiteral("country-DE"))->property("target").toBool(); }));
    // Only the phase and running go back; the country stays DE. So the highlight must follow the
    // phase and not merely the presence of a country.
    w.vpn.update([](VpnFacts &f) {
        f.phase = VpnPhase::idle;
        f.running = false;
    });
    QVERIFY(waitUntil([&] { return !w.shown(QStringLiteral("country-DE"))->property("target").toBool(); }));
}

// The two widths give the two forms of the list, cards side by side and single rows, with the same
// height so that the long list reaches far below the window in both.
void TestHomeScreen::aLongListBuildsWhatIsNearAndReachesEveryCountry_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("cards") << QSize(1180, 860);
    QTest::newRow("rows") << QSize(560, 860);
}

void TestHomeScreen::aLongListBuildsWhatIsNearAndReachesEveryCountry()
{
    QFETCH(QSize, size);
    constexpr int kCountries = 60;
    const QString last = QStringLiteral("CH"); // the 60th
    ScreenWorld w({.withSession = false, .size = size});
    // The catalogue goes into the store before the window is shown, so the screen reads all 60
    // countries from the cache and needs no session.
    w.store->cached = api::CachedSession{longCatalog(w.clock.now(), kCountries), w.clock.now()};
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("country-AA")));
    // Key presses move the focus only in an active window, so the Tab part below depends on this.
    w.window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(w.window));
    // What is near the screen is built, also once the cards just beyond it
    // are ready; not the whole list.
    const auto built = [&] {
        int n = 0;
        // Counts the cards that exist, visible or not, since the point is how many are built. With
        // 60 countries the limit is 60 * 2 / 3 = 40.
        for (const api::CountryInfo &c : w.store->cached->config.countries)
            n += lumaris::testing::findItems(w.window, QStringLiteral("country-") + c.code).size();
        return n;
    };
    QTest::qWait(300);
    QVERIFY2(built() > 4 && built() < kCountries * 2 / 3, qPrintable(QStringLiteral("%1 cards built").arg(built())));

    // Tab from the first country reaches every one, each shown as it comes.
    for (int i = 0; i < 40 && focusedName(w.window) != QLatin1String("country-AA"); ++i)
        QTest::keyClick(w.window, Qt::Key_Tab);
    QCOMPARE(focusedName(w.window), QStringLiteral("country-AA"));
    QSet<QString> reached;
    // A country has two stops, its card and its favourite button, so about 120 presses cross the
    // list. The bound of 240 leaves room and still ends the loop when the focus gets stuck.
    for (int i = 0; i < 4 * kCountries && focusedName(w.window) != QLatin1String("country-") + last; ++i) {
        QTest::keyClick(w.window, Qt::Key_Tab);
        // The list scrolls to follow the focus, so a frame has to pass before the focused item can
        // be expected on screen.
        QVERIFY(lumaris::testing::waitForFrame(w.window));
        QVERIFY2(lumaris::testing::isShown(w.window->activeFocusItem()), qPrintable(focusedName(w.window)));
        if (focusedName(w.window).startsWith(QLatin1String("country-")))
            reached << focusedName(w.window);
    }
    // 59 and not 60: AA had the focus before the loop began and is not among the names collected.
    QCOMPARE(reached.size(), kCountries - 1);
    // After a walk through the whole list the number is still below 40, so cards left behind are
    // let go again and do not pile up.
    QVERIFY2(built() < kCountries * 2 / 3, qPrintable(QStringLiteral("%1 cards built").arg(built())));

    // Back at the top, Backtab from the panel enters the list at its end,
    // as it did when every card was built.
    w.shown(QStringLiteral("country-scroll"))->setProperty("contentY", 0);
    QVERIFY(lumaris::testing::waitForFrame(w.window));
    QVERIFY(w.shown(QStringLiteral("country-AA")));
    QQuickItem *panel = w.shown(QStringLiteral("panel-details")); // the panel's first control
    QVERIFY(panel);
    panel->forceActiveFocus(Qt::TabFocusReason);
    // The view is at the top while the 60th country lies far below, so the list must bring its end
    // into being for the focus to land there. The favourite button is that country's last stop,
    // then its card.
    QTest::keyClick(w.window, Qt::Key_Backtab);
    QCOMPARE(focusedName(w.window), QStringLiteral("fav-") + last);
    QTest::keyClick(w.window, Qt::Key_Backtab);
    QCOMPARE(focusedName(w.window), QStringLiteral("country-") + last);
    QVERIFY(lumaris::testing::waitForFrame(w.window));
    QVERIFY(lumaris::testing::isShown(w.window->activeFocusItem()));
}

// Takes one window through two failed loads and a good one. The way out, the retry or the refresh
// button, must work after each failure.
void TestHomeScreen::countryListFailures()
{
    // No cache and no API: the failure panel; its retry refreshes again.
    ScreenWorld w({.withSession = false});
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("countries-failed")));
    QCOMPARE(w.countries.phase(), CountriesPhase::failed);
    // The API's own error text is no message for a person: the panel says
    // in the user's words that the service was out of reach.
    QVERIFY(w.countries.lastErrorText().startsWith(QStringLiteral("ApiAllHostsFailedException")));
    QCOMPARE(textOfShown(w, QStringLiteral("countries-failed-message")), QStringLiteral("errors.unreachable"));
    w.screenshots(QStringLiteral("home-no-servers"));
    // A refresh that fails with an error that is no API error still ends
    // loading, and the refresh button comes back.
    w.store->failure = QStringLiteral("disk went away");
    LogCapture log;
    QVERIFY(w.tap(QStringLiteral("countries-retry")));
    // The phase was already failed before the tap, so waiting for the phase alone would pass at
    // once. The log record proves that the second refresh ran before the phase is read.
    QVERIFY(waitUntil([&] { return log.recordContaining({QStringLiteral("refresh failed: ")}).has_value(); }));
    QVERIFY(log.recordContaining({QStringLiteral("disk went away")}));
    QVERIFY(waitUntil([&] { return w.countries.phase() == CountriesPhase::failed; }));
    QVERIFY(w.shown(QStringLiteral("countries-failed")));
    QVERIFY(enabled(w.shown(QStringLiteral("refresh-countries"))));
    // With a session back the list shows.
    w.store->failure.clear();
    w.store->cached = api::CachedSession{sampleCatalog(w.clock.now()), w.clock.now()};
    QVERIFY(w.tap(QStringLiteral("refresh-countries")));
    QVERIFY(w.waitShown(QStringLiteral("country-DE")));
}

// Minutes are cut, not rounded: 5430 s is 90 min 30 s and shows 90, and 59 s shows 0. For -600 s
// the plain division would give -10, which is held at 0.
void TestHomeScreen::sessionMinutesLeft_data()
{
    QTest::addColumn<int>("expiresInSeconds");
    QTest::addColumn<int>("minutes");
    QTest::newRow("an hour and a half") << 5430 << 90;
    QTest::newRow("under a minute") << 59 << 0;
    // Never below 0: an expired session shows no minutes left.
    QTest::newRow("expired ten minutes ago") << -600 << 0;
}

void TestHomeScreen::sessionMinutesLeft()
{
    QFETCH(int, expiresInSeconds);
    QFETCH(int, minutes);
    ScreenWorld w;
    QVERIFY(w.show());
    // Without the development actions the status line has no minutes, so there would be nothing to
    // compare; the row is skipped and does not fail.
    if (!w.root->ui()->devActions())
        QSKIP("the minutes left are shown in development builds");
    api::ServerCatalog catalog = sampleCatalog(w.clock.now());
    catalog.expiresAt = w.clock.now() + std::chrono::seconds(expiresInSeconds);
    w.countries.onSession(api::SessionSnapshot{catalog, w.clock.now(), api::SessionSource::network});
    const QString expected = QStringLiteral("countries.status_online{countries=5,servers=61} · "
                                            "countries.session_left{minutes=%1}")
                                 .arg(minutes);
    QVERIFY2(waitUntil([&] { return textOfShown(w, QStringLiteral("country-status")) == expected; }),
             qPrintable(textOfShown(w, QStringLiteral("country-status"))));
}

// The modal may cover the screen in the idle and finished rows. It must stay away while a tunnel
// is being built or is up, and while the kill switch blocks, because the control in the last
// column is then the way out.
void TestHomeScreen::baseSearchNeverCoversALiveTunnel_data()
{
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("killSwitchBlocking");
    QTest::addColumn<bool>("modal");
    QTest::addColumn<QString>("control"); // what the user must still reach
    QTest::newRow("idle") << int(VpnPhase::idle) << false << true << "";
    QTest::newRow("connecting") << int(VpnPhase::connecting) << false << false << "panel-cancel";
    QTest::newRow("connected") << int(VpnPhase::connected) << false << false << "connected-disconnect";
    QTest::newRow("finished") << int(VpnPhase::finished) << false << true << "";
    QTest::newRow("finished, kill switch on") << int(VpnPhase::finished) << true << false << "kill-switch-release";
}

void TestHomeScreen::baseSearchNeverCoversALiveTunnel()
{
    QFETCH(int, phase);
    QFETCH(bool, killSwitchBlocking);
    QFETCH(bool, modal);
    QFETCH(QString, control);
    ScreenWorld w;
    // No base server answers (the API is unreachable through the tunnel).
    w.base.state = BaseStatus::exhausted;
    w.base.lastTrigger = BaseTrigger::failover;
    w.base.race = RaceResult{std::nullopt, {}, 3, std::chrono::seconds(4)};
    QVERIFY(w.show());
    w.vpn.update([&](VpnFacts &f) {
        if (VpnPhase(phase) == VpnPhase::connected) {
            // A connected state needs more than a phase, so the facts are replaced whole. The
            // return keeps the lines below from writing over them.
            f = connectedFacts(w.clock.now());
            return;
        }
        f.phase = VpnPhase(phase);
        f.running = f.phase == VpnPhase::connecting;
        f.country = sampleCatalog(w.clock.now()).countries.first();
        if (f.phase == VpnPhase::finished)
            finishedRun(f, false, 2);
        f.killSwitchBlocking = killSwitchBlocking;
    });
    QTest::qWait(20);
    // The two limits serve different ends: up to 5 s for a modal that should come, and 200 ms to
    // see that none does, since that case waits out its full time.
    QCOMPARE(w.waitShown(QStringLiteral("base-search-modal"), modal ? 5000 : 200), modal);
    if (control.isEmpty())
        return;
    QVERIFY(w.waitShown(control));
    // The tap matters as much as the look: a control may be on screen and still lie under a modal
    // that takes the tap, and then the expected call would be missing.
    QVERIFY(w.tap(control));
    const QString expected = control == QLatin1String("panel-cancel")
                                 ? QStringLiteral("cancel cancel button")
                                 : (control == QLatin1String("connected-disconnect") ? QStringLiteral("disconnect")
                                                                                     : QStringLiteral("dismiss"));
    QVERIFY2(waitUntil([&] { return w.vpn.calls.contains(expected); }), qPrintable(w.vpn.calls.join(',')));
    // When the tunnel is gone the modal comes back.
    w.vpn.update([](VpnFacts &f) {
        f = VpnFacts{};
        f.hasEngine = true;
    });
    QVERIFY(w.waitShown(QStringLiteral("base-search-modal")));
}

void TestHomeScreen::switchToTheConnectedView()
{
    ScreenWorld w;
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("list")));
    // With motion reduced the switch is immediate: the next frame shows the
    // connected view and no longer the list.
    w.vpn.update([&](VpnFacts &f) { f = connectedFacts(w.clock.now()); });
    QVERIFY(lumaris::testing::waitForFrame(w.window));
    QVERIFY(w.shown(QStringLiteral("connected-view")));
    QVERIFY(!w.shown(QStringLiteral("list")));
    // Only the phase goes back and the other facts of the connection stay, so the choice between
    // the list and the connected view must rest on the phase.
    w.vpn.update([](VpnFacts &f) { f.phase = VpnPhase::idle; });
    QVERIFY(lumaris::testing::waitForFrame(w.window));
    QVERIFY(w.shown(QStringLiteral("list")));
    QVERIFY(!w.shown(QStringLiteral("connected-view")));
}

void TestHomeScreen::quickConnectComesWithTheFirstServerList()
{
    // A first start: no cached list, and the controller, as the real one,
    // answers the quick target from the session it sees when asked.
    ScreenWorld w({.withSession = false});
    w.vpn.current.quickTarget.reset();
    w.vpn.current.quickCountriesInSession.clear();
    // The hook captures the world by reference and is kept inside it, so it cannot outlive what it
    // reads. Without a snapshot, or with one that has no quick target, it leaves the facts as they
    // are and no button shows.
    w.vpn.fromSession = [&w](VpnFacts &f) {
        const auto &snapshot = w.countries.snapshot();
        if (!snapshot || !snapshot->config.quickConnect)
            return;
        f.quickTarget = snapshot->config.quickConnect;
        f.quickCountriesInSession = snapshot->config.quickConnect->countries;
    };
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("panel-idle")));
    QVERIFY(!w.shown(QStringLiteral("quick-connect")));
    QCOMPARE(textOfShown(w, QStringLiteral("panel-hint")), QStringLiteral("panel.tap_country"));
    // The list arrives; the controller itself has not changed.
    w.countries.onSession(api::SessionSnapshot{sampleCatalog(w.clock.now()), w.clock.now(), api::SessionSource::network});
    QVERIFY(w.waitShown(QStringLiteral("country-DE")));
    QVERIFY(w.waitShown(QStringLiteral("quick-connect")));
    QCOMPARE(textOfShown(w, QStringLiteral("panel-hint")), QStringLiteral("panel.quick_or_country"));
    QVERIFY(w.tap(QStringLiteral("quick-connect")));
    QVERIFY(waitUntil([&] { return w.vpn.calls.contains(QStringLiteral("quick q7")); }));
}

void TestHomeScreen::buttonsStandAtTheirFullHeight()
{
    // What a user sees of a button is its background: Quick connect 54 high,
    // Disconnect 58 (the toolkit's buttons keep 12 px of room around it).
    const auto drawnHeight = [](QQuickItem *button) {
        auto *background = button ? button->property("background").value<QQuickItem *>() : nullptr;
        return background ? qRound(background->height()) : -1;
    };
    ScreenWorld w;
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("quick-connect")));
    QCOMPARE(drawnHeight(w.shown(QStringLiteral("quick-connect"))), 54);
    w.vpn.update([&](VpnFacts &f) { f = connectedFacts(w.clock.now()); });
    QVERIFY(w.waitShown(QStringLiteral("connected-disconnect")));
    QCOMPARE(drawnHeight(w.shown(QStringLiteral("connected-disconnect"))), 58);
    // The same height is asked for at 560 wide, where a crowded layout could squeeze the button.
    w.resize(QSize(560, 860));
    QCOMPARE(drawnHeight(w.shown(QStringLiteral("connected-disconnect"))), 58);
}

void TestHomeScreen::menuButtonKeepsItsRoomAfterAWideWindow()
{
    // From wide to narrow: the menu button unfolds to its full size beside
    // the logo, and a tap on it opens the drawer.
    ScreenWorld w({.size = QSize(1590, 1100)});
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("country-DE")));
    w.resize(QSize(560, 860));
    QVERIFY(w.waitShown(QStringLiteral("open-menu")));
    QQuickItem *button = w.shown(QStringLiteral("open-menu"));
    QQuickItem *logo = w.shown(QStringLiteral("app-bar-logo"));
    QVERIFY(logo);
    // The button and the logo have different local coordinates, so both rectangles are brought
    // into the scene's before their edges are compared.
    const QRectF buttonRect = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
    const QRectF logoRect = logo->mapRectToScene(QRectF(0, 0, logo->width(), logo->height()));
    // The button must have at least the width it asks for, and never under 40. Either check alone
    // could pass for a button that was squeezed together with its implicit width.
    QVERIFY2(button->width() >= button->implicitWidth() && button->width() >= 40,
             qPrintable(QStringLiteral("menu button %1 wide").arg(button->width())));
    // Touching edges are allowed, overlapping ones are not: a logo lying over the button could
    // take its taps.
    QVERIFY2(buttonRect.right() <= logoRect.left(),
             qPrintable(QStringLiteral("menu button ends at %1, logo starts at %2").arg(buttonRect.right()).arg(logoRect.left())));
    w.screenshots(QStringLiteral("home-narrow-after-wide"));
    QVERIFY(w.tap(QStringLiteral("open-menu")));
    QVERIFY(w.waitShown(QStringLiteral("app-drawer")));
    // Widened again with the drawer open: the menu is in the app bar and the
    // drawer is gone.
    w.resize(QSize(1180, 860));
    QVERIFY(w.waitGone(QStringLiteral("app-drawer")));
    QVERIFY(w.waitShown(QStringLiteral("menu-stats")));
}

// The class with Q_OBJECT is declared in this .cpp and not in a header, so moc's output for it has
// to be included at the end, after the class is known.
LUMARIS_WINDOW_TEST_MAIN(TestHomeScreen)
#include "tst_home_screen.moc"
