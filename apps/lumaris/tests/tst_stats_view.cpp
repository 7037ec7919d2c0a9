// The statistics screen's view model over the real history and settings:
// what the body shows, the rows' measures and summary lines under each
// sort, the tiles, a country's details, the place menu, and that every
// change of the history, the settings or the clock's time is followed.
// Texts are the test translator's keys with arguments.

#include "core/preferences.h"
#include "ui/stats_view.h"

#include <fake_clock.h>
#include <test_support.h>
#include <window_harness.h>

#include <QSignalSpy>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace std::chrono_literals;

namespace {

// Feeds hand-made runs into a real CountryStats and compares what a StatsView derives from them
// with figures worked out by hand. Before a test runs, init connects the view by pointer to the
// kit, the history and the settings. A test then adds runs or sets a sort, period or place, and
// reads the view's variant lists through helpers that flatten them. One fake clock serves both
// sides: record dates runs back from it, and the view measures ages and the week against it. The
// dash marks a figure that cannot be worked out, as distinct from a zero.
const QString kViewDash = QString::fromUtf16(kNoFigure);

// UiKit takes a link opener by reference, so one has to exist even though no test here follows a
// link. It answers false and opens nothing.
class NoLinks final : public LinkOpener {
public:
    QCoro::Task<bool> openExternalLink(QUrl) override { co_return false; }
};

// The last two fields stay unset because country and city are enough to tell places apart: the
// view names this place by a key such as "JP|Tokyo".
RunOrigin viewPlace(const char *country, const char *city)
{
    return RunOrigin{QLatin1String(country), QLatin1String(city), std::nullopt, std::nullopt};
}

QVariantMap rowOf(const StatsView &view, const QString &code)
{
    for (const QVariant &row : view.rows())
        if (row.toMap().value(QStringLiteral("code")).toString() == code)
            return row.toMap();
    return {};
}

// Keeps the view's own order, so comparing with a list tests the sorting as well as which
// countries are shown.
QStringList codesOf(const StatsView &view)
{
    QStringList codes;
    for (const QVariant &row : view.rows())
        codes << row.toMap().value(QStringLiteral("code")).toString();
    return codes;
}

// The map orders by key and a repeated key overwrites the earlier one, so display order and
// duplicates do not show here. The tiles test checks the labels as a list for that reason.
QMap<QString, QString> tilesOf(const StatsView &view)
{
    QMap<QString, QString> tiles;
    for (const QVariant &t : view.tiles())
        tiles.insert(t.toMap().value(QStringLiteral("key")).toString(), t.toMap().value(QStringLiteral("value")).toString());
    return tiles;
}

// Cuts the prefix off by length without checking it, so "stats-detail-runs" becomes "runs" and a
// differently named key would arrive mangled and fail the comparison. A hidden or unknown country
// gives an empty map.
QMap<QString, QString> detailsOf(const StatsView &view, const QString &code)
{
    QMap<QString, QString> lines;
    for (const QVariant &l : view.details(code).value(QStringLiteral("lines")).toList())
        lines.insert(l.toMap().value(QStringLiteral("key")).toString().mid(int(qstrlen("stats-detail-"))),
                     l.toMap().value(QStringLiteral("value")).toString());
    return lines;
}

} // namespace

class TestStatsView : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void bodyByHistory();
    void rowsBySort_data();
    void rowsBySort();
    void tiles();
    void details();
    void placeMenu();
    void followsHistorySettingsAndTime();
    void resetEmptiesAndSaysSo();

private:
    StatsRun record(const char *id, const char *country, const char *result, Duration age) const;
    // DE: two connects and a cancel from Berlin; JP: two cancels from Tokyo.
    void fillSample();

    std::unique_ptr<lumaris::testing::FakeClock> m_clock;
    // A plain member, so init does not renew it: the locale "de" set in
    // followsHistorySettingsAndTime stays for the tests that run after it.
    lumaris::testing::KeyTranslator m_translator;
    NoLinks m_links;
    std::unique_ptr<UiKit> m_ui;
    std::unique_ptr<MemoryPreferences> m_preferences;
    std::unique_ptr<StatsPrefs> m_prefs;
    std::unique_ptr<CountryStats> m_stats;
    std::unique_ptr<StatsView> m_view;
};

// Qt Test calls this before each test function and each data row, so no history or setting carries
// over from one to the next. The order matters because each object is handed references or
// pointers to those made before it.
void TestStatsView::init()
{
    m_clock = std::make_unique<lumaris::testing::FakeClock>();
    m_ui = std::make_unique<UiKit>(AppFlavor::current(), *m_clock, m_links, &m_translator);
    m_preferences = std::make_unique<MemoryPreferences>();
    m_prefs = std::make_unique<StatsPrefs>(*m_preferences);
    // The history's own source of a place answers with none. The runs come in through addAll with
    // their place already set, or deliberately without one.
    m_stats = std::make_unique<CountryStats>([] { return std::optional<RunOrigin>(); },
                                             std::make_shared<CountryStatsMemoryStore>());
    m_view = std::make_unique<StatsView>();
    m_view->setUi(m_ui.get());
    m_view->setStats(m_stats.get());
    m_view->setPrefs(m_prefs.get());
}

// Takes things down in the reverse order of init, the view first, since it holds plain pointers to
// the kit, the history and the settings. The clock goes last because the kit was built on a
// reference to it.
void TestStatsView::cleanup()
{
    m_view.reset();
    m_stats.reset();
    m_prefs.reset();
    m_preferences.reset();
    m_ui.reset();
    m_clock.reset();
}

// Sets just the fields every sample needs. The place, the profile and the measured figures keep
// their defaults until the caller fills them in.
StatsRun TestStatsView::record(const char *id, const char *country, const char *result, Duration age) const
{
    StatsRun r;
    r.id = QLatin1String(id);
    r.country = QLatin1String(country);
    r.result = QLatin1String(result);
    r.at = m_clock->now() - age;
    return r;
}

void TestStatsView::fillSample()
{
    StatsRun a = record("d1", "DE", "connected", 1h);
    a.connectMs = 1000;
    a.tried = 1;
    a.sessionS = 3000;
    a.in = 2'000'000;
    a.out = 600'000;
    a.peakIn = 2500;
    a.peakOut = 700;
    StatsRun b = record("d2", "DE", "connected", 2h);
    // With 1000 ms in d1 the median is 1250.5 ms, shown as "1.3 s", which differs from both single
    // values.
    b.connectMs = 1501;
    b.tried = 2;
    b.sessionS = 725;
    b.in = 1'000'000;
    b.out = 400'000;
    b.peakIn = 1500;
    b.peakOut = 900;
    StatsRun c = record("d3", "DE", "cancelled", 3h);
    StatsRun j1 = record("j1", "JP", "cancelled", 4h);
    j1.tried = 1;
    StatsRun j2 = record("j2", "JP", "cancelled", 5h);
    j2.tried = 1;
    for (StatsRun *r : {&a, &b, &c})
        r->from = viewPlace("DE", "Berlin");
    for (StatsRun *r : {&j1, &j2})
        r->from = viewPlace("JP", "Tokyo");
    // One call for all five runs, which followsHistorySettingsAndTime relies on when it expects a
    // single change signal.
    m_stats->addAll({a, b, c, j1, j2});
}

void TestStatsView::bodyByHistory()
{
    QCOMPARE(m_view->body(), QStringLiteral("empty"));
    QVERIFY(!m_view->hasRuns());
    QCOMPARE(m_view->rowCount(), 0);

    // Only own-profile runs: something is kept, nothing is shown.
    StatsRun own = record("p1", "NL", "connected", 1h);
    own.profile = QStringLiteral("a1b2c3d4e5f6");
    m_stats->addAll({own});
    QCOMPARE(m_view->body(), QStringLiteral("filtered"));
    QVERIFY(m_view->hasRuns());
    QCOMPARE(m_view->resetBody(), QStringLiteral("stats.reset_body{n=1}"));

    fillSample();
    QCOMPARE(m_view->body(), QStringLiteral("list"));
    QCOMPARE(m_view->rowCount(), 2);
    QCOMPARE(m_view->footnote(), QStringLiteral("stats.footnote{n=1000}"));
    // The reset text counts what is kept, not what is shown: the own-profile run and the five
    // samples make 6, while the list has two rows.
    QCOMPARE(m_view->resetBody(), QStringLiteral("stats.reset_body{n=6}"));
}

// Each row gives the expected texts for one sort. JP has a dash where it has no figure at all, but
// a real zero for time and traffic, which are sums and exist without any connect.
void TestStatsView::rowsBySort_data()
{
    QTest::addColumn<QString>("sort");
    QTest::addColumn<QString>("deMeasure");
    QTest::addColumn<QString>("deSummary");
    QTest::addColumn<QString>("jpMeasure");
    QTest::addColumn<double>("jpBar");
    // The run count opens the summary under every sort, even "runs", where it is also the measure.
    // The other parts drop out when they are the measure.
    const QString runs = QStringLiteral("stats.runs#3");
    const QString rate = QStringLiteral("100 %"), median = QStringLiteral("1.3 s");
    const QString peak = QStringLiteral("stats.peak_short{rate=2.5 KB/s}");
    const QString time = QStringLiteral("span.hours{h=1,m=2}"), traffic = QStringLiteral("4.0 MB");
    const auto join = [](const QStringList &parts) { return parts.join(QStringLiteral(" · ")); };
    // The sort's own measure leaves the summary line.
    QTest::newRow("connectTime") << "connectTime" << median << join({runs, rate, peak, time, traffic}) << kViewDash << 0.0;
    QTest::newRow("throughput") << "throughput" << "2.5 KB/s" << join({runs, rate, median, time, traffic}) << kViewDash << 0.0;
    QTest::newRow("success") << "success" << rate << join({runs, median, peak, time, traffic}) << kViewDash << 0.0;
    QTest::newRow("time") << "time" << time << join({runs, rate, median, peak, traffic}) << "span.seconds{n=0}" << 0.0;
    QTest::newRow("traffic") << "traffic" << traffic << join({runs, rate, median, peak, time}) << "0 B" << 0.0;
    // JP's bar is its 2 runs against the leader's 3. The value must be a double, because Qt Test
    // rejects data whose type differs from the column's.
    QTest::newRow("runs") << "runs" << "3" << join({runs, rate, median, peak, time, traffic}) << "2" << 2.0 / 3;
}

void TestStatsView::rowsBySort()
{
    QFETCH(QString, sort);
    QFETCH(QString, deMeasure);
    QFETCH(QString, deSummary);
    QFETCH(QString, jpMeasure);
    QFETCH(double, jpBar);
    fillSample();
    m_view->setSort(sort);
    QCOMPARE(m_view->sort(), sort);
    QCOMPARE(m_view->sortTooltip(), QStringLiteral("sort.tooltip{value=stats.sort.%1}").arg(sort));
    QCOMPARE(m_view->sortTitle(), QStringLiteral("stats.sort.") + sort);
    QCOMPARE(m_view->sortExplain(), QStringLiteral("stats.explain.") + sort);
    // DE leads every sort; JP, all cancelled, has no rate and no median.
    QCOMPARE(codesOf(*m_view), (QStringList{"DE", "JP"}));
    const QVariantMap de = rowOf(*m_view, QStringLiteral("DE")), jp = rowOf(*m_view, QStringLiteral("JP"));
    QCOMPARE(de.value("measure").toString(), deMeasure);
    QCOMPARE(de.value("summary").toString(), deSummary);
    // Bars are relative to the first row, so the leader's is full under each sort.
    QCOMPARE(de.value("fraction").toDouble(), 1.0);
    QCOMPARE(jp.value("measure").toString(), jpMeasure);
    QVERIFY(qAbs(jp.value("fraction").toDouble() - jpBar) < 1e-9);
    // For JP the rate stays in the summary as a dash, while its median, peak, time and traffic are
    // left out. Under the success sort the rate is the measure, so the run count stands alone.
    const QString jpSummary = sort == QLatin1String("success") ? QStringLiteral("stats.runs#2")
                                                               : QStringLiteral("stats.runs#2 · ") + kViewDash;
    QCOMPARE(jp.value("summary").toString(), jpSummary);
}

void TestStatsView::tiles()
{
    fillSample();
    // The tiles add up both countries, 3 + 2 = 5 runs. Success is 100 % because the three
    // cancelled runs count neither for nor against it: 2 connects of 2 decided runs.
    QCOMPARE(tilesOf(*m_view), (QMap<QString, QString>{{"kpi-runs", "5"},
                                                      {"kpi-success", "100 %"},
                                                      {"kpi-time", "span.hours{h=1,m=2}"},
                                                      {"kpi-traffic", "4.0 MB"}}));
    // Labels in upper case, in display order.
    QStringList labels;
    for (const QVariant &t : m_view->tiles())
        labels << t.toMap().value(QStringLiteral("label")).toString();
    QCOMPARE(labels, (QStringList{"STATS.KPI.RUNS", "STATS.KPI.SUCCESS", "STATS.KPI.TIME", "STATS.KPI.TRAFFIC"}));
    // Nothing decided among what is shown: no success figure.
    m_view->setOrigin(QStringLiteral("JP|Tokyo"));
    QCOMPARE(tilesOf(*m_view).value("kpi-success"), kViewDash);
    QCOMPARE(tilesOf(*m_view).value("kpi-runs"), QStringLiteral("2"));

    // The layout changes from two to four columns at a width of 520. The expected widths leave 8
    // between tiles: (519 - 8) / 2 = 255.5, and (520 - 3 * 8) / 4 = 124.
    for (const auto &[width, columns, tile] : {std::tuple{519.0, 2, 255.5}, {520.0, 4, 124.0}, {760.0, 4, 184.0}}) {
        QCOMPARE(StatsView::kpiColumns(width), columns);
        QCOMPARE(StatsView::kpiTileWidth(width), tile);
    }
}

void TestStatsView::details()
{
    fillSample();
    // The average is download over session time, 3,000,000 / 3725 = 805 B/s. The tried figure
    // takes in the cancelled run too: 3 attempts over 3 runs give 1.0, where the two connects
    // alone would give 1.5. The maps are compared whole, so an extra or missing line fails as
    // well.
    QCOMPARE(detailsOf(*m_view, QStringLiteral("DE")),
             (QMap<QString, QString>{{"runs", "3"},
                                     {"outcomes", "stats.detail.outcomes_value{cancelled=1,failed=0,ok=2}"},
                                     {"success", "100 %"},
                                     {"connect_median", "1.3 s"},
                                     {"connect_best", "1.0 s"},
                                     {"tried", "1.0"},
                                     {"peak", "stats.down_up{down=2.5 KB/s,up=900 B/s}"},
                                     {"average", "805 B/s"},
                                     {"time", "span.hours{h=1,m=2}"},
                                     {"traffic", "stats.down_up{down=3.0 MB,up=1.0 MB}"},
                                     {"last", "age.hours{n=1}"}}));
    QCOMPARE(detailsOf(*m_view, QStringLiteral("JP")),
             (QMap<QString, QString>{{"runs", "2"},
                                     {"outcomes", "stats.detail.outcomes_value{cancelled=2,failed=0,ok=0}"},
                                     {"success", kViewDash},
                                     {"connect_median", kViewDash},
                                     {"connect_best", kViewDash},
                                     {"tried", "1.0"},
                                     {"peak", kViewDash},
                                     {"average", kViewDash},
                                     {"time", "span.seconds{n=0}"},
                                     {"traffic", "stats.down_up{down=0 B,up=0 B}"},
                                     {"last", "age.hours{n=4}"}}));
    // A country the filter hides has no details.
    m_view->setOrigin(QStringLiteral("JP|Tokyo"));
    QVERIFY(m_view->details(QStringLiteral("DE")).isEmpty());
}

void TestStatsView::placeMenu()
{
    // One place only: nothing to choose.
    StatsRun one = record("d1", "DE", "connected", 1h);
    one.from = viewPlace("DE", "Berlin");
    m_stats->addAll({one});
    QVERIFY(!m_view->originShown());

    // The sample brings a run with the id d1 again. The menu below still counts 3 for Berlin, not
    // 4, so a repeated id does not add a second run.
    fillSample();
    QVERIFY(m_view->originShown());
    QCOMPARE(m_view->originLabel(), QStringLiteral("stats.from_all"));
    const auto menu = [&] {
        QStringList entries;
        for (const QVariant &o : m_view->origins())
            entries << o.toMap().value("label").toString() + (o.toMap().value("checked").toBool() ? "*" : "");
        return entries;
    };
    // No entry has the star, because no single place is chosen yet.
    QCOMPARE(menu(), (QStringList{"Berlin, DE (3)", "Tokyo, JP (2)"}));
    m_view->setOrigin(QStringLiteral("JP|Tokyo"));
    QCOMPARE(m_prefs->origin(), std::optional<QString>(QStringLiteral("JP|Tokyo")));
    QCOMPARE(m_view->originLabel(), QStringLiteral("stats.from{place=Tokyo, JP}"));
    QCOMPARE(menu(), (QStringList{"Berlin, DE (3)", "Tokyo, JP (2)*"}));
    QCOMPARE(codesOf(*m_view), QStringList{"JP"});

    // The history goes; the chosen place stays, and so does the button.
    m_stats->clear();
    QVERIFY(m_view->originShown());
    // The stored place no longer occurs in the history, so the label falls back to the one for all
    // places although the filter is still set. The next run, from Amsterdam, is hidden by it.
    QCOMPARE(m_view->originLabel(), QStringLiteral("stats.from_all"));
    StatsRun later = record("n1", "NL", "connected", 1min);
    later.from = viewPlace("NL", "Amsterdam");
    m_stats->addAll({later});
    QCOMPARE(m_view->body(), QStringLiteral("filtered"));
    m_view->showAllOrigins();
    QCOMPARE(m_prefs->origin(), std::nullopt);
    QCOMPARE(m_view->body(), QStringLiteral("list"));
    // With the choice gone and a single place in the history, there is nothing left to pick and
    // the button disappears.
    QVERIFY(!m_view->originShown());
}

void TestStatsView::followsHistorySettingsAndTime()
{
    QSignalSpy changed(m_view.get(), &StatsView::changed);
    fillSample();
    // Five runs added in one call give one signal, not five.
    QCOMPARE(changed.size(), 1);
    m_view->setPeriod(QStringLiteral("week"));
    QCOMPARE(m_prefs->period(), StatsPeriod::week);
    QCOMPARE(changed.size(), 2);
    // Names that are no value change nothing.
    m_view->setSort(QStringLiteral("fastest"));
    m_view->setPeriod(QStringLiteral("year"));
    QCOMPARE(m_prefs->sort(), StatsSort::connectTime);
    QCOMPARE(m_prefs->period(), StatsPeriod::week);
    QCOMPARE(changed.size(), 2);
    QCOMPARE(codesOf(*m_view), (QStringList{"DE", "JP"}));

    // The week's window ends when the figures are rebuilt: time alone
    // changes nothing, the next change of settings takes the new time.
    m_clock->advance(7 * 24h - 150min);
    QCOMPARE(codesOf(*m_view), (QStringList{"DE", "JP"}));
    m_view->setSort(QStringLiteral("runs"));
    // The clock moved 165.5 h. The DE runs are now 166.5, 167.5 and 168.5 h old and the JP runs
    // 169.5 and 170.5 h, so with a limit of 168 h just d1 and d2 remain.
    QCOMPARE(codesOf(*m_view), QStringList{"DE"});
    QCOMPARE(rowOf(*m_view, QStringLiteral("DE")).value("measure").toString(), QStringLiteral("2"));

    // A change of language translates again.
    m_translator.setLocale(QStringLiteral("de"));
    // The four signals are the added runs, the period, the sort and the language. The two invalid
    // names and the passing of time gave none.
    QCOMPARE(changed.size(), 4);
}

void TestStatsView::resetEmptiesAndSaysSo()
{
    fillSample();
    // Another message is put up first, so the check below proves that the reset replaces what is
    // showing.
    m_ui->showSnack(QStringLiteral("something.else"));
    m_view->resetHistory();
    QVERIFY(m_stats->runs().isEmpty());
    QCOMPARE(m_view->body(), QStringLiteral("empty"));
    QVERIFY(!m_view->hasRuns());
    QCOMPARE(m_ui->snack()->text(), QStringLiteral("stats.reset_done"));
    QVERIFY(m_ui->snack()->shown());
    // Waits for the history's pending save to end before cleanup destroys the history.
    lumaris::testing::runTask(m_stats->saved().task());
}

QTEST_MAIN(TestStatsView)
#include "tst_stats_view.moc"
