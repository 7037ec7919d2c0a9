// The connected view in a real window: its layouts by width, the status by
// the tunnel's state, the exit-IP card, the details tiles with the two
// switches, the entrance and the rate figures. The controller is a fake
// behind the screens' interface; texts are the test translator's keys.

#include <fakes/screen_world.h>

#include "ui/fake_ip_switch.h"
#include "ui/painters.h"
#include "ui/service_views.h"

#include <test_support.h>
#include <window_harness.h>

#include <QClipboard>
#include <QDesktopServices>
#include <QFontInfo>
#include <QScopeGuard>
#include <QGuiApplication>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::app::testing;
using lumaris::testing::findItemIn;
using lumaris::testing::textOf;
using lumaris::testing::waitUntil;

namespace {

// The value line of a details tile.
QString tileValue(const ScreenWorld &w, const QString &tile)
{
    return textOf(findItemIn(w.shown(tile), QStringLiteral("value")));
}

// The points of a row and a column of the window where only the glow shows
// whose colour is not within 2 of a texel at or next to where the glow's
// picture maps them (the picture is stretched without filtering).
int glowMismatches(const QImage &shot, const QImage &picture, int row, int column)
{
    const double sx = double(picture.width()) / shot.width(), sy = double(picture.height()) / shot.height();
    const auto matches = [&](int x, int y) {
        const QRgb seen = shot.pixel(x, y);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const QPoint texel(std::clamp(int((x + 0.5) * sx) + dx, 0, picture.width() - 1),
                                   std::clamp(int((y + 0.5) * sy) + dy, 0, picture.height() - 1));
                const QRgb p = picture.pixel(texel);
                if (qAbs(qRed(p) - qRed(seen)) <= 2 && qAbs(qGreen(p) - qGreen(seen)) <= 2
                    && qAbs(qBlue(p) - qBlue(seen)) <= 2)
                    return true;
            }
        return false;
    };
    int mismatches = 0;
    for (int x = 0; x < shot.width(); ++x)
        mismatches += matches(x, row) ? 0 : 1;
    for (int y = 0; y < shot.height(); ++y)
        mismatches += matches(column, y) ? 0 : 1;
    return mismatches;
}

// Stands in for the desktop's browser: takes every https link it is given.
class Browser : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

// The family a label asks for and the one the font system matched for it:
// an empty family asks for none and gets whatever the machine's fonts make
// of that (a serif face on many desktops).
QString faceOf(const QQuickItem *label)
{
    const QFont font = label->property("font").value<QFont>();
    return font.family() + QStringLiteral(" → ") + QFontInfo(font).family();
}

QStringList shownTiles(const ScreenWorld &w)
{
    QStringList ids;
    for (const char *id : {"tile-download", "tile-upload", "tile-protocol", "tile-server", "tile-connect_time",
                           "tile-location", "tile-network", "tile-real_ip", "tile-dns", "kill-switch-tile",
                           "local-network-tile", "tile-attempt"})
        if (w.shown(QLatin1String(id)))
            ids << QLatin1String(id);
    return ids;
}

} // namespace

class TestConnectedView : public QObject {
    Q_OBJECT

private slots:
    void layoutByWidth_data();
    void layoutByWidth();
    void statusFollowsTheTunnel();
    void exitIpCard();
    void ipInformationOpensItsPage();
    void detailTiles();
    void textsInTheAppsFace();
    void switchTiles();
    void ratesCountToTheirNewFigure();
    void entranceIsImmediateWithReducedMotion();
    void detailsSheetLinesStandOneBelowAnother();
    void glowTilesShowTheWholePicture();
};

void TestConnectedView::layoutByWidth_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("wide");
    QTest::addColumn<int>("orb");
    QTest::newRow("719") << 719 << false << 190;
    QTest::newRow("720") << 720 << true << 0;
    QTest::newRow("1180") << 1180 << true << 0;
}

void TestConnectedView::layoutByWidth()
{
    QFETCH(int, width);
    QFETCH(bool, wide);
    QFETCH(int, orb);
    ScreenWorld w({.size = QSize(width, 860)});
    w.vpn.current = connectedFacts(w.clock.now());
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("connected-view")));
    QQuickItem *orbItem = w.shown(QStringLiteral("connection-orb"));
    QQuickItem *disconnect = w.shown(QStringLiteral("connected-disconnect"));
    QQuickItem *traffic = w.shown(QStringLiteral("traffic-card"));
    QVERIFY(orbItem && disconnect && traffic);
    if (!wide) {
        QCOMPARE(qRound(orbItem->width()), orb);
        // Below the scrolling column, at the bottom of the window.
        const QPointF at = disconnect->mapToScene(QPointF(0, disconnect->height()));
        QVERIFY2(at.y() > 860 - 24, qPrintable(QString::number(at.y())));
        QVERIFY(traffic->mapToScene({}).y() > orbItem->mapToScene({}).y());
    } else {
        // Two columns: the orb and the button on the left, the cards right of them.
        QCOMPARE(qRound(orbItem->width()),
                 qRound(ScreenGeometry::wideOrbSize(w.shown(QStringLiteral("connected-left"))->height())));
        QVERIFY(traffic->mapToScene({}).x() > disconnect->mapToScene({}).x() + disconnect->width());
    }
    QCOMPARE(orbItem->property("accessibleName").toString(), QStringLiteral("connection orb protected"));
    if (width != 720)
        w.screenshots(QStringLiteral("connected-") + (wide ? QStringLiteral("wide") : QStringLiteral("narrow")));
}

void TestConnectedView::statusFollowsTheTunnel()
{
    ScreenWorld w;
    w.vpn.current = connectedFacts(w.clock.now());
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("connected-view")));
    QCOMPARE(textOfShown(w, QStringLiteral("connected-status")), QStringLiteral("CONNECTED.STATUS_PROTECTED"));
    QCOMPARE(textOfShown(w, QStringLiteral("connected-title")), QStringLiteral("Germany"));
    QCOMPARE(textOfShown(w, QStringLiteral("connected-subtitle")),
             QStringLiteral("Frankfurt, Hesse · Example Carrier GmbH"));
    QCOMPARE(textOfShown(w, QStringLiteral("connection-timer")), QStringLiteral("12:34"));
    QVERIFY(w.shown(QStringLiteral("power")));

    // Reconnecting, then up again.
    w.vpn.update([](VpnFacts &f) { f.snapshot->state = vpn::TunnelState::reconnecting; });
    QCOMPARE(textOfShown(w, QStringLiteral("connected-status")), QStringLiteral("CONNECTED.STATUS_RECONNECTING"));
    QCOMPARE(w.shown(QStringLiteral("connection-orb"))->property("mode").toString(), QStringLiteral("reconnecting"));
    w.screenshots(QStringLiteral("connected-reconnecting"));
    w.vpn.update([](VpnFacts &f) { f.snapshot->state = vpn::TunnelState::up; });
    QCOMPARE(w.shown(QStringLiteral("connection-orb"))->property("mode").toString(), QStringLiteral("protected"));

    // Disconnecting: the chip says so, the orb stops, the button waits.
    QVERIFY(w.tap(QStringLiteral("connected-disconnect")));
    QVERIFY(waitUntil([&] { return w.vpn.calls.contains(QStringLiteral("disconnect")); }));
    w.vpn.update([](VpnFacts &f) { f.phase = VpnPhase::disconnecting; });
    QCOMPARE(textOfShown(w, QStringLiteral("connected-status")), QStringLiteral("CONNECTED.STATUS_DISCONNECTING"));
    QQuickItem *orb = w.shown(QStringLiteral("connection-orb"));
    QCOMPARE(orb->property("mode").toString(), QStringLiteral("stopping"));
    QQuickItem *faded = findItemIn(orb, QStringLiteral("orb-content"));
    QVERIFY(waitUntil([&] { return qAbs(faded->opacity() - 0.45) < 0.01; }));
    QVERIFY(w.shown(QStringLiteral("busy")));
    QVERIFY(!w.shown(QStringLiteral("power")));
    QVERIFY(!w.shown(QStringLiteral("connected-disconnect"))->isEnabled());
    w.screenshots(QStringLiteral("connected-disconnecting"));
}

void TestConnectedView::exitIpCard()
{
    ScreenWorld w;
    w.vpn.current = connectedFacts(w.clock.now());
    w.vpn.current.verified = false;
    w.vpn.current.verifying = true;
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("verifying")));
    // The exit IP is shown as it is, even under the fake-IP switch.
    fakeIpSwitch().setOn(true);
    QCOMPARE(textOfShown(w, QStringLiteral("exit-ip")), QStringLiteral("198.51.100.23"));
    w.vpn.update([](VpnFacts &f) {
        f.verifying = false;
        f.verified = true;
    });
    QVERIFY(w.waitShown(QStringLiteral("verified")));
    QVERIFY(w.tap(QStringLiteral("copy-ip")));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("198.51.100.23"));
    QCOMPARE(w.snack(), QStringLiteral("connected.copied"));
    // The information page that no application opens is told.
    w.links.opens = false;
    QVERIFY(w.tap(QStringLiteral("ip8-link")));
    QVERIFY(waitUntil([&] { return w.snack() == QLatin1String("connected.ip8_failed"); }));
    QCOMPARE(w.links.opened.size(), 1);
    // Without an exit IP: a dash and no copy button; not verified.
    w.vpn.update([](VpnFacts &f) {
        f.exitIp.reset();
        f.verified = false;
    });
    QVERIFY(w.waitGone(QStringLiteral("copy-ip")));
    QCOMPARE(textOfShown(w, QStringLiteral("exit-ip")), QStringLiteral("—"));
    QVERIFY(w.shown(QStringLiteral("unconfirmed")));
    fakeIpSwitch().setOn(false);
}

void TestConnectedView::ipInformationOpensItsPage()
{
    // The app's own opener decides, the desktop's browser opens.
    Browser browser;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    const auto restore = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); });
    AppLinkOpener opener;
    ScreenWorld w;
    w.linkOpener = &opener;
    w.vpn.current = connectedFacts(w.clock.now());
    QVERIFY(w.show());
    QVERIFY(w.tap(QStringLiteral("ip8-link")));
    QVERIFY(waitUntil([&] { return !browser.opened.isEmpty(); }));
    QCOMPARE(browser.opened, QList<QUrl>{QUrl(QStringLiteral("https://ip8.com/"))});
    QTest::qWait(50);
    QCOMPARE(w.snack(), QString());
}

void TestConnectedView::textsInTheAppsFace()
{
    ScreenWorld w;
    w.vpn.current = connectedFacts(w.clock.now());
    ConnectRun earlier;
    earlier.country = QStringLiteral("NL");
    earlier.result = QStringLiteral("connected");
    w.vpn.current.recentRuns = {earlier};
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("tile-protocol")));
    const QString face = faceOf(w.shown(QStringLiteral("connected-title")));
    QVERIFY(!face.startsWith(QLatin1String(" ")) && !face.contains(QLatin1String("Mono")));
    // The tiles' values, an address among them in the monospace face.
    for (const char *tile : {"tile-protocol", "tile-server", "tile-location", "tile-dns", "tile-attempt"}) {
        QQuickItem *value = findItemIn(w.shown(QLatin1String(tile)), QStringLiteral("value"));
        QVERIFY(value);
        QCOMPARE(faceOf(value), face);
    }
    QVERIFY(faceOf(findItemIn(w.shown(QStringLiteral("tile-real_ip")), QStringLiteral("value"))).contains(QLatin1String("Mono")));
    // The details sheet's two headings; its other lines are monospace.
    QVERIFY(w.tap(QStringLiteral("open-details")));
    QVERIFY(w.waitShown(QStringLiteral("details-sheet-list")));
    QList<QQuickItem *> headings;
    QVERIFY(waitUntil([&] {
        headings.clear();
        for (QQuickItem *line : lumaris::testing::findItems(w.window, QStringLiteral("details-line")))
            if (line->property("heading").toBool())
                headings << line;
        return headings.size() == 2;
    }));
    for (QQuickItem *heading : headings)
        QVERIFY2(faceOf(heading) == face, qPrintable(textOf(heading) + QStringLiteral(": ") + faceOf(heading)));
}

void TestConnectedView::detailTiles()
{
    ScreenWorld w;
    w.vpn.current = connectedFacts(w.clock.now());
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("tile-attempt")));
    QCOMPARE(shownTiles(w).size(), 12);
    QCOMPARE(tileValue(w, QStringLiteral("tile-protocol")), QStringLiteral("UDP"));
    QCOMPARE(tileValue(w, QStringLiteral("tile-connect_time")), QStringLiteral("3.5 s"));
    // Figures carry the language's decimal mark.
    w.translator.setLocale(QStringLiteral("de"));
    QTRY_COMPARE(tileValue(w, QStringLiteral("tile-connect_time")), QStringLiteral("3,5 s"));
    w.translator.setLocale(QStringLiteral("keys"));
    QTRY_COMPARE(tileValue(w, QStringLiteral("tile-connect_time")), QStringLiteral("3.5 s"));
    // A connect under a second reads in milliseconds, not "0.0 s".
    for (const auto &[ms, text] : {std::pair{42, "42 ms"}, std::pair{999, "999 ms"}, std::pair{1000, "1.0 s"}}) {
        w.vpn.update([ms = ms](VpnFacts &f) {
            f.result->attempt->connectedMs = ms;
            f.result->attempts.back().connectedMs = ms;
        });
        QTRY_COMPARE(tileValue(w, QStringLiteral("tile-connect_time")), QLatin1String(text));
    }
    QCOMPARE(tileValue(w, QStringLiteral("tile-network")), QStringLiteral("network_types.cable_dsl"));
    QCOMPARE(tileValue(w, QStringLiteral("tile-dns")), QStringLiteral("10.8.0.1"));
    // Connected, but the tunnel's DNS is not set: the DNS tile says so.
    w.vpn.update([](VpnFacts &f) { f.tunnelDnsProblem = QStringLiteral("tunnel DNS not set: the resolver did not answer"); });
    QTRY_COMPARE(tileValue(w, QStringLiteral("tile-dns")), QStringLiteral("connected.dns_not_set"));
    w.vpn.update([](VpnFacts &f) { f.tunnelDnsProblem.reset(); });
    QTRY_COMPARE(tileValue(w, QStringLiteral("tile-dns")), QStringLiteral("10.8.0.1"));
    QCOMPARE(tileValue(w, QStringLiteral("tile-attempt")), QStringLiteral("2/5"));
    QCOMPARE(tileValue(w, QStringLiteral("tile-real_ip")), QStringLiteral("203.0.113.50"));
    fakeIpSwitch().setOn(true);
    QCOMPARE(tileValue(w, QStringLiteral("tile-real_ip")), QStringLiteral("203.0.113.7"));
    fakeIpSwitch().setOn(false);
    // Without the helper engine there are no switch tiles.
    w.vpn.update([](VpnFacts &f) { f.hasHelper = false; });
    QVERIFY(w.waitGone(QStringLiteral("kill-switch-tile")));
    QCOMPARE(shownTiles(w),
             (QStringList{"tile-download", "tile-upload", "tile-protocol", "tile-server", "tile-connect_time",
                          "tile-location", "tile-network", "tile-real_ip", "tile-dns", "tile-attempt"}));
}

void TestConnectedView::switchTiles()
{
    ScreenWorld w;
    w.vpn.current = connectedFacts(w.clock.now());
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("kill-switch-tile")));
    QCOMPARE(tileValue(w, QStringLiteral("kill-switch-tile")), QStringLiteral("connected.kill_switch_on"));
    // Off by the user: the snack at once; the tile follows the helper.
    QVERIFY(w.tap(QStringLiteral("kill-switch-tile")));
    QCOMPARE(w.vpn.calls.last(), QStringLiteral("kill switch off"));
    QCOMPARE(w.snack(), QStringLiteral("connected.kill_switch_turned_off"));
    QCOMPARE(tileValue(w, QStringLiteral("kill-switch-tile")), QStringLiteral("connected.kill_switch_on"));
    w.vpn.update([](VpnFacts &f) { f.killSwitchActive = false; });
    QCOMPARE(tileValue(w, QStringLiteral("kill-switch-tile")), QStringLiteral("connected.kill_switch_off"));

    // The local network: taken, then refused by the helper and undone.
    QCOMPARE(tileValue(w, QStringLiteral("local-network-tile")), QStringLiteral("connected.local_network_blocked"));
    QVERIFY(w.tap(QStringLiteral("local-network-tile")));
    QVERIFY(waitUntil([&] {
        return tileValue(w, QStringLiteral("local-network-tile")) == QLatin1String("connected.local_network_allowed");
    }));
    QCOMPARE(w.snack(), QStringLiteral("connected.local_network_turned_on"));
    w.vpn.lanTaken = false;
    QVERIFY(w.tap(QStringLiteral("local-network-tile")));
    QVERIFY(waitUntil([&] { return w.snack() == QLatin1String("errors.generic"); }));
    QCOMPARE(w.vpn.calls.last(), QStringLiteral("allow lan off"));
    QCOMPARE(tileValue(w, QStringLiteral("local-network-tile")), QStringLiteral("connected.local_network_allowed"));
}

void TestConnectedView::ratesCountToTheirNewFigure()
{
    lumaris::testing::setTestMotionReduced(false);
    ScreenWorld w;
    w.vpn.current = connectedFacts(w.clock.now());
    w.vpn.current.snapshot->samples.last().speedIn = 1'000'000;
    QVERIFY(w.show());
    lumaris::testing::setTestMotionReduced(true);
    QVERIFY(w.waitShown(QStringLiteral("tile-download")));
    // The first figure stands at once.
    QCOMPARE(tileValue(w, QStringLiteral("tile-download")), QStringLiteral("1.0 MB/s"));
    w.vpn.update([](VpnFacts &f) { f.snapshot->samples.last().speedIn = 3'000'000; });
    QSet<QString> seen;
    QVERIFY(waitUntil([&] {
        seen << tileValue(w, QStringLiteral("tile-download"));
        return seen.contains(QStringLiteral("3.0 MB/s"));
    }, 3000));
    // It passed figures in between on the way.
    seen.remove(QStringLiteral("1.0 MB/s"));
    seen.remove(QStringLiteral("3.0 MB/s"));
    QVERIFY2(!seen.isEmpty(), "the rate jumped");

    // With reduced motion the new figure stands at once.
    w.root->ui()->motion()->setSetting(QStringLiteral("on"));
    w.vpn.update([](VpnFacts &f) { f.snapshot->samples.last().speedIn = 5'000'000; });
    QCOMPARE(tileValue(w, QStringLiteral("tile-download")), QStringLiteral("5.0 MB/s"));
}

void TestConnectedView::entranceIsImmediateWithReducedMotion()
{
    for (const bool reduced : {false, true}) {
        lumaris::testing::setTestMotionReduced(reduced);
        ScreenWorld w;
        w.vpn.current = connectedFacts(w.clock.now());
        QVERIFY(w.show());
        lumaris::testing::setTestMotionReduced(true);
        QQuickItem *button = findItemIn(w.shown(QStringLiteral("connected-left")), QStringLiteral("connected-disconnect"));
        QVERIFY(button);
        // The last of the seven parts comes in last; reduced, it is there at once.
        if (reduced)
            QCOMPARE(button->opacity(), 1.0);
        else
            QVERIFY2(button->opacity() < 1.0, qPrintable(QString::number(button->opacity())));
        QVERIFY(waitUntil([&] { return button->opacity() == 1.0; }, 3000));
    }
}

void TestConnectedView::detailsSheetLinesStandOneBelowAnother()
{
    ScreenWorld w;
    w.vpn.current = connectedFacts(w.clock.now());
    QVERIFY(w.show());
    QVERIFY(w.tap(QStringLiteral("open-details")));
    QVERIFY(w.waitShown(QStringLiteral("details-sheet-list")));
    QTest::qWait(300); // the sheet slides in
    QList<QQuickItem *> lines;
    QVERIFY(waitUntil([&] {
        lines = lumaris::testing::findItems(w.window, QStringLiteral("details-line"));
        return lines.size() >= 4;
    }));
    // Each line has a height and starts below the one before it.
    qreal bottom = -1;
    for (QQuickItem *line : lines) {
        const QRectF r = line->mapRectToScene(QRectF(0, 0, line->width(), line->height()));
        QVERIFY2(r.height() > 4, qPrintable(textOf(line)));
        QVERIFY2(r.top() >= bottom - 0.5, qPrintable(QStringLiteral("\"%1\" overlaps the line above").arg(textOf(line))));
        bottom = r.bottom();
    }
    QCOMPARE(textOf(lines.first()), QStringLiteral("details.title"));
    w.screenshots(QStringLiteral("details-sheet"));
    // Escape closes the sheet.
    QTest::keyClick(w.window, Qt::Key_Escape);
    QVERIFY(w.waitGone(QStringLiteral("details-sheet-list")));
}

// The glow is drawn in tiles that share one picture: together they show all
// of it, each part where it belongs, across every seam between them. The
// row above the cards and the gap between the columns show only the glow.
void TestConnectedView::glowTilesShowTheWholePicture()
{
    ScreenWorld w({.size = QSize(1180, 860)});
    w.vpn.current = connectedFacts(w.clock.now());
    QVERIFY(w.show());
    QVERIFY(w.waitShown(QStringLiteral("connected-view")));
    auto *glow = qobject_cast<GlowPainter *>(w.shown(QStringLiteral("glow-picture")));
    QVERIFY(glow);
    QVERIFY(lumaris::testing::waitForFrame(w.window));
    const QImage shot = w.window->grabWindow();
    const auto *left = w.shown(QStringLiteral("connected-left"));
    const int gap = qRound(left->mapToScene(QPointF(left->width(), 0)).x()) + 8;
    QCOMPARE(glowMismatches(shot, glow->picture(), 100, gap), 0);
    // The same check sees the picture of another moment of the drift.
    GlowPainter later;
    later.setSize(glow->size());
    later.setTextureSize(glow->textureSize());
    later.setBase(glow->base());
    later.setColors(glow->colors());
    later.setLoop(glow->loop() + 0.3);
    QVERIFY(glowMismatches(shot, later.picture(), 100, gap) > 0);
}

LUMARIS_WINDOW_TEST_MAIN(TestConnectedView)
#include "tst_connected_view.moc"
