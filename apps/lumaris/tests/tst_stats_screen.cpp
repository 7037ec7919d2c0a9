// The statistics screen in a real window, opened from the home screen's
// menu: the empty and filtered states, the tiles by width, the rows with
// their bars, the sort menu, the period and place filters, a country's
// details and the reset. The history and its settings are the real
// services in memory; texts are the test translator's keys.

#include "stats/stats_groups.h"
#include "ui/stats_view.h"

#include <fakes/screen_world.h>

#include <test_support.h>
#include <window_harness.h>

#include <QQuickItem>
#include <QRegularExpression>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::app::testing;
using namespace std::chrono_literals;
using lumaris::testing::findItemIn;
using lumaris::testing::textOf;
using lumaris::testing::waitUntil;

namespace {

// Stands on the page wherever a group has no figure, such as a success rate when all its runs were
// cancelled.
const QString kScreenDash = QString::fromUtf16(kNoFigure);

// City and country come back in two forms below: the filter setting "JP|Tokyo" and the menu text
// "Tokyo, JP (2)". The last two fields stay unset.
RunOrigin place(const char *country, const char *city)
{
    return RunOrigin{QLatin1String(country), QLatin1String(city), std::nullopt, std::nullopt};
}

// The age is taken off the world's own clock, so a run of 1h reads as exactly one hour old until a
// test advances that clock. Fields not set here keep their defaults; callers add times and traffic
// where a figure depends on them.
StatsRun record(const ScreenWorld &w, const char *id, const char *country, const char *result, Duration age,
                const RunOrigin &from)
{
    StatsRun r;
    r.id = QLatin1String(id);
    r.country = QLatin1String(country);
    r.result = QLatin1String(result);
    r.at = w.clock.now() - age;
    r.from = from;
    return r;
}

// DE: two connects and a cancel; JP: two cancels, from Tokyo; US: one
// connect three weeks ago; and a country code that looks like markup.
void fillSample(ScreenWorld &w)
{
    const RunOrigin berlin = place("DE", "Berlin");
    // DE's two connects carry the figures the tests work out: sessions of 3000 + 725 = 3725 s show
    // as 1 h 2 min, the traffic adds up to 4,000,000 bytes, and the higher incoming peak, 2500, is
    // the one shown.
    StatsRun a = record(w, "d1", "DE", "connected", 1h, berlin);
    a.connectMs = 1000;
    a.tried = 1;
    a.sessionS = 3000;
    a.in = 2'000'000;
    a.out = 600'000;
    a.peakIn = 2500;
    a.peakOut = 700;
    StatsRun b = record(w, "d2", "DE", "connected", 2h, berlin);
    // With 1000 ms from the other run the middle lies at 1250.5; the bar test expects the median
    // as 1250.
    b.connectMs = 1501;
    b.tried = 2;
    b.sessionS = 725;
    b.in = 1'000'000;
    b.out = 400'000;
    b.peakIn = 1500;
    b.peakOut = 900;
    // The only US run is 21 days old, so the week filter empties that row. Its 4200 ms is the
    // slowest median and sets the scale of the connect time bars.
    StatsRun us = record(w, "u1", "US", "connected", 21 * 24h, berlin);
    us.connectMs = 4200;
    us.tried = 3;
    us.sessionS = 60;
    us.in = 200'000;
    us.peakIn = 900;
    // The one failure among the runs: 3 connected against 1 exhausted gives the overall 75 %, as
    // the three cancelled runs do not count towards the rate.
    StatsRun odd = record(w, "z1", "<b>ZZ</b>", "exhausted", 30min, berlin);
    odd.tried = 4;
    // Listed from oldest to newest. Five runs start in Berlin and two in Tokyo, whatever country
    // they went to; the place menu counts by these.
    w.stats.addAll({us, record(w, "j2", "JP", "cancelled", 5h, place("JP", "Tokyo")),
                    record(w, "j1", "JP", "cancelled", 4h, place("JP", "Tokyo")),
                    record(w, "d3", "DE", "cancelled", 3h, berlin), b, a, odd});
}

// Opens the page from the home screen's menu and waits for the push to end.
bool openStats(ScreenWorld &w)
{
    // The country row shows that the home screen has its content before the menu is touched.
    if (!w.show() || !w.waitShown(QStringLiteral("country-DE")))
        return false;
    // Below 600 wide the menu sits in the drawer.
    if (w.shown(QStringLiteral("open-menu"))
        && (!w.tap(QStringLiteral("open-menu")) || !w.waitShown(QStringLiteral("app-drawer"))))
        return false;
    if (!w.waitShown(QStringLiteral("menu-stats")) || !w.tap(QStringLiteral("menu-stats")))
        return false;
    // The page already counts as shown while it is still being pushed, so the navigator must also
    // stop being busy. If no navigator is found, the wait runs out and the result is false.
    QQuickItem *nav = lumaris::testing::findItem(w.window, QStringLiteral("navigator"));
    return w.waitShown(QStringLiteral("stats"))
           && waitUntil([&] { return nav && !nav->property("busy").toBool(); }, 5000);
}

// Looks only inside the given tile or row, because child names such as "value" and "measure"
// repeat from one to the next.
QString childText(const ScreenWorld &w, const QString &item, const char *child)
{
    return textOf(findItemIn(w.shown(item), QLatin1String(child)));
}

// Scene coordinates make items with different parents comparable. An item that is not shown gives
// -1.
double sceneY(const ScreenWorld &w, const QString &name)
{
    QQuickItem *item = w.shown(name);
    return item ? item->mapToScene(QPointF()).y() : -1;
}

// Gives the order on screen, whatever the order of `codes`. Codes without a shown row are left
// out, so comparing with a full list also catches a missing row; a row whose code is not in
// `codes` goes unnoticed.
QStringList rowsTopDown(const ScreenWorld &w, const QStringList &codes)
{
    QList<std::pair<double, QString>> shown;
    for (const QString &c : codes)
        if (w.shown(QStringLiteral("stats-") + c))
            shown << std::pair{sceneY(w, QStringLiteral("stats-") + c), c};
    std::sort(shown.begin(), shown.end());
    QStringList out;
    for (const auto &[y, c] : shown)
        out << c;
    return out;
}

// A shown menu entry by its text (the place entries carry no key).
QQuickItem *menuEntry(QQuickItem *root, const QString &text)
{
    // Ends the search when the caller has no root to offer.
    if (!root)
        return nullptr;
    // The class is matched by name, which needs no private Qt header. The visibility check passes
    // over entries that exist in a menu but are not on screen.
    if (root->inherits("QQuickMenuItem") && textOf(root) == text && lumaris::testing::isShown(root))
        return root;
    // Depth first through the visual tree. Started at the window's content item it also reaches
    // open menus, since Qt Quick Controls puts its popup overlay there.
    for (QQuickItem *child : root->childItems())
        if (QQuickItem *found = menuEntry(child, text))
            return found;
    return nullptr;
}

// Waits until the page's details sheet or reset dialog ("detailsState",
// "resetState") has come to rest in `state`.
bool popupAt(const ScreenWorld &w, const char *which, const char *state)
{
    // The page is looked up again at each poll, so no pointer outlives a page that goes away. A
    // misspelt property reads as an empty string and ends in a timeout.
    return waitUntil([&] {
        QQuickItem *page = w.shown(QStringLiteral("stats"));
        return page && page->property(which).toString() == QLatin1String(state);
    });
}

// Reads the fraction the painter has at this moment, which during an animation is not yet the
// final one. A missing row or painter gives -1, so it cannot pass for an empty bar, which is 0.
double barOf(const ScreenWorld &w, const QString &code)
{
    QQuickItem *painter = findItemIn(w.shown(QStringLiteral("stats-") + code), QStringLiteral("stats-bar-painter"));
    return painter ? painter->property("fraction").toDouble() : -1;
}

} // namespace

// Qt Test runs each private slot as a test, and the `_data` slot supplies the rows for the test it
// is named after. Every test builds its own ScreenWorld, so runs and settings do not carry over;
// only the reduced motion switch is shared, and the test that changes it puts it back.
class TestStatsScreen : public QObject {
    Q_OBJECT

private slots:
    void emptyHistory();
    void ownProfileRunsOnly();
    void historyByCountry();
    void tilesPerRowByWidth_data();
    void tilesPerRowByWidth();
    void sortMenu();
    void periodAndPlace();
    void detailsSheet();
    void resetFlow();
    void barsMoveToTheirValue();
};

void TestStatsScreen::emptyHistory()
{
    // Narrowing the window relays the page and its closed dialog.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("Binding loop detected")));
    ScreenWorld w;
    QVERIFY(openStats(w));
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-title"))), QStringLiteral("stats.title"));
    QVERIFY(w.shown(QStringLiteral("stats-period")));
    QQuickItem *empty = w.shown(QStringLiteral("stats-empty"));
    QVERIFY(empty);
    QCOMPARE(empty->property("title").toString(), QStringLiteral("stats.empty"));
    QCOMPARE(empty->property("subtitle").toString(), QStringLiteral("stats.empty_hint"));
    QCOMPARE(empty->property("icon").toString(), QStringLiteral("bar_chart"));
    // Reset stays visible with no history but cannot be pressed, as there is nothing to delete.
    QVERIFY(!w.shown(QStringLiteral("stats-reset"))->isEnabled());
    for (const char *absent : {"kpi-runs", "stats-sort-note", "stats-footnote", "stats-from"})
        QVERIFY2(!w.shown(QLatin1String(absent)), absent);
    w.screenshots(QStringLiteral("stats-empty"));

    // In German, on a narrow window: the hint wraps inside it.
    Translations german;
    german.setConsoleLogging(false);
    // The wording has to be loaded before the translator is pointed at it. Real sentences are
    // needed here: a bare key has no spaces at which to wrap.
    lumaris::testing::runTask(german.initialise(QLocale(QStringLiteral("de"))));
    w.translator.setWording(&german);
    w.resize(QSize(400, 700));
    QQuickItem *hint = w.shown(QStringLiteral("stats-empty-message"));
    QVERIFY(hint);
    const QRectF r = hint->mapRectToScene(QRectF(0, 0, hint->width(), hint->height()));
    // Two separate conditions: the item lies inside the 400 wide window, and the text painted
    // stays inside the item. A text that does not wrap can paint wider than its item, so the first
    // alone proves little. The 0.5 allows for fractional text widths.
    QVERIFY2(r.left() >= 0 && r.right() <= 400 && hint->property("paintedWidth").toReal() <= hint->width() + 0.5,
             qPrintable(QStringLiteral("hint from %1 to %2, %3 wide painted").arg(r.left()).arg(r.right()).arg(hint->property("paintedWidth").toReal())));
    // `german` is declared after `w` and so destroyed before it; the translator returns to its
    // keys while the object still exists.
    w.translator.setWording(nullptr);
    w.resize(QSize(1180, 860));

    // Back to the home screen.
    QVERIFY(w.tap(QStringLiteral("stats-back")));
    QVERIFY(w.waitGone(QStringLiteral("stats")));
    QVERIFY(w.waitShown(QStringLiteral("home")));
}

// A run made with a profile of its own is part of the history but not of these statistics, even
// though it names a country. The page is therefore empty in its "filtered" form, and reset stays
// enabled because there is a run to delete.
void TestStatsScreen::ownProfileRunsOnly()
{
    ScreenWorld w;
    StatsRun own = record(w, "p1", "NL", "connected", 1h, place("DE", "Berlin"));
    own.profile = QStringLiteral("a1b2c3d4e5f6");
    w.stats.addAll({own});
    QVERIFY(openStats(w));
    QQuickItem *empty = w.shown(QStringLiteral("stats-empty"));
    QVERIFY(empty);
    QCOMPARE(empty->property("title").toString(), QStringLiteral("stats.empty_filtered"));
    QCOMPARE(empty->property("icon").toString(), QStringLiteral("filter_alt_off"));
    QVERIFY(w.shown(QStringLiteral("stats-reset"))->isEnabled());
    QVERIFY(!w.shown(QStringLiteral("kpi-runs")));
}

void TestStatsScreen::historyByCountry()
{
    ScreenWorld w;
    fillSample(w);
    QVERIFY(openStats(w));
    QVERIFY(w.waitShown(QStringLiteral("stats-DE")));
    // All seven runs count here, cancelled and failed ones included.
    QCOMPARE(childText(w, QStringLiteral("kpi-runs"), "value"), QStringLiteral("7"));
    QCOMPARE(childText(w, QStringLiteral("kpi-runs"), "label"), QStringLiteral("STATS.KPI.RUNS"));
    QCOMPARE(childText(w, QStringLiteral("kpi-success"), "value"), QStringLiteral("75 %"));
    // DE's 4,000,000 bytes and the 200,000 of US; the other runs carry no traffic.
    QCOMPARE(childText(w, QStringLiteral("kpi-traffic"), "value"), QStringLiteral("4.2 MB"));
    // No sort has been chosen yet, so this is the default order.
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-sort-title"))), QStringLiteral("stats.sort.connectTime"));
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-sort-explain"))), QStringLiteral("stats.explain.connectTime"));
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-footnote"))), QStringLiteral("stats.footnote{n=1000}"));

    // Fastest median first; those without one after, more runs first.
    const QStringList codes{"DE", "US", "JP", "<b>ZZ</b>"};
    // DE has a median of 1250 ms and US 4200 ms. JP and the odd code have none, and JP goes first
    // of these with 2 runs against 1.
    QCOMPARE(rowsTopDown(w, codes), (QStringList{"DE", "US", "JP", "<b>ZZ</b>"}));
    QCOMPARE(childText(w, QStringLiteral("stats-DE"), "name"), QStringLiteral("Germany"));
    QCOMPARE(childText(w, QStringLiteral("stats-DE"), "measure"), QStringLiteral("1.3 s"));
    // Three runs, yet 100 %: the cancelled one counts as a run but not against the rate.
    QCOMPARE(childText(w, QStringLiteral("stats-DE"), "summary"),
             QStringLiteral("stats.runs#3 · 100 % · stats.peak_short{rate=2.5 KB/s} · span.hours{h=1,m=2} · 4.0 MB"));
    QCOMPARE(childText(w, QStringLiteral("stats-JP"), "measure"), kScreenDash);
    // The slowest median fills its bar; a group without one has an empty bar.
    QCOMPARE(barOf(w, QStringLiteral("US")), 1.0);
    // Bars are shares of the slowest median: 1250 of 4200 fills about 0.3 of the width.
    QCOMPARE(barOf(w, QStringLiteral("DE")), 1250.0 / 4200.0);
    QCOMPARE(barOf(w, QStringLiteral("JP")), 0.0);
    // A name from outside is shown as written, never as markup.
    QQuickItem *odd = findItemIn(w.shown(QStringLiteral("stats-<b>ZZ</b>")), QStringLiteral("name"));
    QVERIFY(odd);
    QCOMPARE(textOf(odd), QStringLiteral("<b>ZZ</b>"));
    // The text alone would read the same if it were set to render markup, so the format is checked
    // as well.
    QCOMPARE(odd->property("textFormat").toInt(), int(Qt::PlainText));
    w.screenshots(QStringLiteral("stats"));
    w.resize(QSize(420, 860));
    w.screenshots(QStringLiteral("stats-narrow"));
}

void TestStatsScreen::tilesPerRowByWidth_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("columns");
    // The tiles have the window less 32 of margins.
    QTest::newRow("519 for the tiles") << 551 << 2;
    QTest::newRow("520 for the tiles") << 552 << 4;
    QTest::newRow("760 wide body") << 1180 << 4;
}

void TestStatsScreen::tilesPerRowByWidth()
{
    QFETCH(int, width);
    QFETCH(int, columns);
    // The size is given at construction, so the page is first laid out at this width. The two
    // narrow rows lie below 600 and reach the page through the drawer.
    ScreenWorld w({.size = QSize(width, 860)});
    fillSample(w);
    QVERIFY(openStats(w));
    QVERIFY(w.waitShown(QStringLiteral("kpi-traffic")));
    QQuickItem *tiles = w.shown(QStringLiteral("stats-tiles"));
    QCOMPARE(qRound(tiles->width()), std::min(width, 760) - 32);
    // Runs and traffic share a line only with four columns; with two, traffic moves to a lower
    // one.
    const bool oneRow = qFuzzyCompare(sceneY(w, QStringLiteral("kpi-runs")), sceneY(w, QStringLiteral("kpi-traffic")));
    QCOMPARE(oneRow, columns == 4);
    // Holds in both layouts, as the first two tiles are side by side even with two columns.
    QCOMPARE(sceneY(w, QStringLiteral("kpi-runs")) == sceneY(w, QStringLiteral("kpi-success")), true);
    // The expected width comes from the view's own function, fed with the measured width of the
    // tiles, so this checks that the layout follows it.
    QCOMPARE(w.shown(QStringLiteral("kpi-runs"))->width(), StatsView::kpiTileWidth(tiles->width()));
}

void TestStatsScreen::sortMenu()
{
    ScreenWorld w;
    fillSample(w);
    QVERIFY(openStats(w));
    QVERIFY(w.tap(QStringLiteral("stats-sort")));
    // Only the entry in use carries a check mark, here the default sort.
    QVERIFY(w.waitShown(QStringLiteral("stats-sort-connectTime-check")));
    for (const char *name : {"throughput", "success", "time", "traffic", "runs"})
        QVERIFY2(w.shown(QStringLiteral("stats-sort-") + QLatin1String(name)), name);
    w.screenshots(QStringLiteral("stats-sort-menu"));
    QVERIFY(w.tap(QStringLiteral("stats-sort-success")));
    // The tap has to reach the stored setting, not just the menu; the title and the rows are
    // checked after that.
    QVERIFY(waitUntil([&] { return w.statsPrefs.sort() == StatsSort::success; }));
    QVERIFY(w.waitGone(QStringLiteral("stats-sort-success")));
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-sort-title"))), QStringLiteral("stats.sort.success"));
    // DE and US (all connected) tie on the rate, DE has more runs; JP, all
    // cancelled, comes last.
    QCOMPARE(rowsTopDown(w, {"DE", "US", "JP", "<b>ZZ</b>"}), (QStringList{"DE", "US", "<b>ZZ</b>", "JP"}));
    QCOMPARE(childText(w, QStringLiteral("stats-JP"), "measure"), kScreenDash);
    // Without connects the rate, peak, time and traffic parts drop out of the summary and the run
    // count stands alone.
    QCOMPARE(childText(w, QStringLiteral("stats-JP"), "summary"), QStringLiteral("stats.runs#2"));
    QCOMPARE(barOf(w, QStringLiteral("JP")), 0.0);
    // Opened a second time to see that the check mark has moved to the new sort.
    QVERIFY(w.tap(QStringLiteral("stats-sort")));
    QVERIFY(w.waitShown(QStringLiteral("stats-sort-success-check")));
    QVERIFY(!w.shown(QStringLiteral("stats-sort-connectTime-check")));
}

void TestStatsScreen::periodAndPlace()
{
    ScreenWorld w;
    fillSample(w);
    QVERIFY(openStats(w));
    QVERIFY(w.waitShown(QStringLiteral("stats-US")));
    // The week leaves out the connect of three weeks ago.
    QVERIFY(w.tap(QStringLiteral("stats-period-week")));
    // The setting has changed by the time the tap returns, while the row may take longer to go and
    // is waited for.
    QCOMPARE(w.statsPrefs.period(), StatsPeriod::week);
    QVERIFY(w.waitGone(QStringLiteral("stats-US")));
    // Seven less the one US run; the cancelled and failed runs are recent and stay.
    QCOMPARE(childText(w, QStringLiteral("kpi-runs"), "value"), QStringLiteral("6"));
    QVERIFY(w.tap(QStringLiteral("stats-period-all")));
    QVERIFY(w.waitShown(QStringLiteral("stats-US")));

    // Two places: the button offers them, the most frequent first.
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-from-label"))), QStringLiteral("stats.from_all"));
    QVERIFY(w.tap(QStringLiteral("stats-from")));
    QVERIFY(w.waitShown(QStringLiteral("stats-from-all")));
    QVERIFY(findItemIn(w.shown(QStringLiteral("stats-from-all")), QStringLiteral("check")));
    // Counts the runs started from Berlin: three to DE, one to US and the one with the odd code.
    QVERIFY(menuEntry(w.window->contentItem(), QStringLiteral("Berlin, DE (5)")));
    QQuickItem *tokyo = menuEntry(w.window->contentItem(), QStringLiteral("Tokyo, JP (2)"));
    QVERIFY(tokyo);
    QVERIFY(sceneY(w, QStringLiteral("stats-from-all")) < tokyo->mapToScene(QPointF()).y());
    w.screenshots(QStringLiteral("stats-places"));
    QVERIFY(lumaris::testing::click(tokyo));
    // The chosen place is stored as country and city joined by a bar, not as the text of the
    // entry.
    QVERIFY(waitUntil([&] { return w.statsPrefs.origin() == std::optional<QString>(QStringLiteral("JP|Tokyo")); }));
    QVERIFY(w.waitGone(QStringLiteral("stats-DE")));
    QVERIFY(w.shown(QStringLiteral("stats-JP")));
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-from-label"))), QStringLiteral("stats.from{place=Tokyo, JP}"));
    // Both runs from Tokyo were cancelled, so even the total has no rate to show.
    QCOMPARE(childText(w, QStringLiteral("kpi-success"), "value"), kScreenDash);

    // The history goes, the chosen place stays: later runs from elsewhere
    // are filtered out until every place is shown again.
    w.stats.clear();
    QVERIFY(w.waitShown(QStringLiteral("stats-empty")));
    // The label no longer names Tokyo, but the setting still holds it, as the next run shows by
    // being filtered out.
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-from-label"))), QStringLiteral("stats.from_all"));
    w.stats.addAll({record(w, "n1", "NL", "connected", 1min, place("NL", "Amsterdam"))});
    QVERIFY(waitUntil([&] {
        QQuickItem *e = w.shown(QStringLiteral("stats-empty"));
        return e && e->property("title").toString() == QLatin1String("stats.empty_filtered");
    }));
    // Amsterdam is the only place in the history now. The button is still there because a place is
    // chosen, and it is the way back to all runs.
    QVERIFY(w.tap(QStringLiteral("stats-from")));
    QVERIFY(w.waitShown(QStringLiteral("stats-from-all")));
    QVERIFY(w.tap(QStringLiteral("stats-from-all")));
    QVERIFY(w.waitShown(QStringLiteral("stats-NL")));
    QCOMPARE(w.statsPrefs.origin(), std::nullopt);
    // One place left and none chosen: the button goes.
    QVERIFY(w.waitGone(QStringLiteral("stats-from")));
}

void TestStatsScreen::detailsSheet()
{
    ScreenWorld w;
    fillSample(w);
    QVERIFY(openStats(w));
    QVERIFY(w.tap(QStringLiteral("stats-DE")));
    // The texts are read once the sheet is at rest, not while it is still opening.
    QVERIFY(popupAt(w, "detailsState", "open"));
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-details-name"))), QStringLiteral("Germany"));
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-detail-success"))), QStringLiteral("100 %"));
    // The smaller of DE's 1000 and 1501 ms.
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-detail-connect_best"))), QStringLiteral("1.0 s"));
    w.screenshots(QStringLiteral("stats-details"));
    // Refers to DE's newest run, one hour old on the world's clock.
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-detail-last"))), QStringLiteral("age.hours{n=1}"));
    QTest::keyClick(w.window, Qt::Key_Escape);
    QVERIFY(popupAt(w, "detailsState", "closed"));
    QVERIFY(!w.shown(QStringLiteral("stats-details")));

    // All cancelled: no rate, no connect times.
    QVERIFY(w.tap(QStringLiteral("stats-JP")));
    QVERIFY(popupAt(w, "detailsState", "open"));
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-details-name"))), QStringLiteral("Japan"));
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-detail-success"))), kScreenDash);
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-detail-connect_median"))), kScreenDash);
    // Cancelled runs have a count of their own and are not added to the failed ones.
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-detail-outcomes"))),
             QStringLiteral("stats.detail.outcomes_value{cancelled=2,failed=0,ok=0}"));
}

void TestStatsScreen::resetFlow()
{
    // The dialog lays out without feeding a size back into itself.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("[Bb]inding loop")));
    ScreenWorld w;
    fillSample(w);
    QVERIFY(openStats(w));
    // Cancelled, or closed another way: the history stays.
    QVERIFY(w.tap(QStringLiteral("stats-reset")));
    QVERIFY(popupAt(w, "resetState", "open"));
    // The dialog names the number of runs in the whole history.
    QCOMPARE(textOf(w.shown(QStringLiteral("stats-reset-body"))), QStringLiteral("stats.reset_body{n=7}"));
    {
        // The confirm button stands clear of the dialog's lower edge.
        QQuickItem *confirm = w.shown(QStringLiteral("stats-reset-confirm"));
        QQuickItem *popup = confirm;
        // Climbs from the button to the item Qt Quick Controls shows a popup in, which also holds
        // the background. Without such an ancestor the loop ends on null and the next check fails.
        while (popup && !popup->inherits("QQuickPopupItem"))
            popup = popup->parentItem();
        QVERIFY(popup);
        auto *surface = popup->property("background").value<QQuickItem *>();
        QVERIFY(surface);
        // Distance between the two lower edges, both in scene coordinates because button and
        // background have different parents.
        const qreal gap = surface->mapToScene(QPointF(0, surface->height())).y() - confirm->mapToScene(QPointF(0, confirm->height())).y();
        QVERIFY2(gap >= 12, qPrintable(QString::number(gap)));
    }
    w.screenshots(QStringLiteral("stats-reset"));
    QVERIFY(w.tap(QStringLiteral("stats-reset-cancel")));
    QVERIFY(popupAt(w, "resetState", "closed"));
    QVERIFY(w.tap(QStringLiteral("stats-reset")));
    QVERIFY(popupAt(w, "resetState", "open"));
    QTest::keyClick(w.window, Qt::Key_Escape);
    QVERIFY(popupAt(w, "resetState", "closed"));
    // Covers both ways out, the cancel button and Escape: neither has removed a run.
    QCOMPARE(w.stats.runs().size(), 7);

    QVERIFY(w.tap(QStringLiteral("stats-reset")));
    QVERIFY(popupAt(w, "resetState", "open"));
    QVERIFY(w.tap(QStringLiteral("stats-reset-confirm")));
    // The message is waited for first, and the history is looked at once it has appeared.
    QVERIFY(waitUntil([&] { return w.snack() == QLatin1String("stats.reset_done"); }));
    QVERIFY(w.stats.runs().isEmpty());
    QVERIFY(w.waitShown(QStringLiteral("stats-empty")));
    QCOMPARE(w.shown(QStringLiteral("stats-empty"))->property("title").toString(), QStringLiteral("stats.empty"));
    QVERIFY(!w.shown(QStringLiteral("stats-reset"))->isEnabled());
    // The snack bar leaves after its 4 s on the app's clock.
    w.clock.advance(4s);
    QVERIFY(waitUntil([&] { return w.snack().isEmpty(); }));
}

void TestStatsScreen::barsMoveToTheirValue()
{
    // This test needs the animations, so reduced motion is off before the world is built. The
    // guard turns it on again for the tests that follow, also when a failed check returns early;
    // declared before `w`, it runs after the world is gone.
    lumaris::testing::setTestMotionReduced(false);
    const auto restore = qScopeGuard([] { lumaris::testing::setTestMotionReduced(true); });
    ScreenWorld w;
    fillSample(w);
    // By number of runs DE has 3, JP 2 and US 1, so DE fills its bar, JP's stops at 2/3 and US's
    // at 1/3.
    w.statsPrefs.setSort(StatsSort::runs);
    QVERIFY(openStats(w));
    QVERIFY(w.waitShown(QStringLiteral("stats-DE")));
    QVERIFY(waitUntil([&] { return barOf(w, QStringLiteral("DE")) == 1.0; }, 3000));
    QVERIFY(waitUntil([&] { return barOf(w, QStringLiteral("JP")) == 2.0 / 3.0; }, 3000));
    // Standing still, a bar paints no more.
    QQuickItem *painter = findItemIn(w.shown(QStringLiteral("stats-DE")), QStringLiteral("stats-bar-painter"));
    // Shows that the counter works at all; a counter stuck at 0 would pass the standstill check
    // below.
    QVERIFY(painter->property("paints").toInt() > 0);
    int paints = -1;
    // Polls until a pause of 300 ms brings no new paint, then keeps that count in `paints` for a
    // second pause to confirm.
    QVERIFY(waitUntil([&] {
        const int before = painter->property("paints").toInt();
        QTest::qWait(300);
        paints = painter->property("paints").toInt();
        return paints == before;
    }, 3000));
    QTest::qWait(300);
    QCOMPARE(painter->property("paints").toInt(), paints);

    // A new row: the rows are made again and each bar grows from 0.
    w.stats.addAll({record(w, "s1", "SE", "connected", 1min, place("DE", "Berlin"))});
    // SE adds a single run, so DE's target is still 3/3 = 1. A value in between can only be seen
    // because the bar started over. The painter found earlier belongs to the old rows and must not
    // be used from here on.
    QVERIFY(waitUntil([&] {
        const double de = barOf(w, QStringLiteral("DE"));
        return de > 0.0 && de < 1.0;
    }, 3000));
    QVERIFY(waitUntil([&] { return barOf(w, QStringLiteral("DE")) == 1.0; }, 3000));
    // Another sort keeps the rows: JP's row moves from the bar it showed.
    const double before = barOf(w, QStringLiteral("US"));
    // The US bar serves as a mark for the next wait: JP's 2/3 lies above it.
    QVERIFY(before > 0.0);
    w.statsPrefs.setSort(StatsSort::traffic);
    // JP has no traffic and moves from 2/3 to 0. A value above 0 but below the mark catches it on
    // the way down; a row made anew would start at 0 and never show one.
    QVERIFY(waitUntil([&] {
        const double jp = barOf(w, QStringLiteral("JP"));
        return jp > 0.0 && jp < before;
    }, 3000));
    QVERIFY(waitUntil([&] { return barOf(w, QStringLiteral("JP")) == 0.0; }, 3000));
}

// The class with Q_OBJECT is defined in this .cpp, so its moc output has to be included at the
// end.
LUMARIS_WINDOW_TEST_MAIN(TestStatsScreen)
#include "tst_stats_screen.moc"
