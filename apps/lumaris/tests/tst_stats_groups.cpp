// The statistics screen's figures as tables: which records count under a
// filter, one country's measures, the six sort orders with their measures
// and bars, the places the user connected from, and the text forms.

#include "stats/stats_groups.h"

#include <window_harness.h>

#include <QTest>

#include <cmath>

using namespace lumaris;
using namespace lumaris::app;

namespace {

// Checks the statistics from single records up to the texts and bars on the screen. Records pass a
// filter, are gathered into one group per country, and the groups are then sorted, measured and
// put into words. The sorting tests start from groups written by hand, so a fault in the sums
// cannot hide one in the order. Ages count back from this fixed instant, which keeps the results
// independent of the real date. Where the code answers with an empty optional, most tables write
// -1, and the texts show the dash.
const Instant kNow = Instant::fromMillis(1'800'000'000'000);
// Taken from the constant of the code under test, so the expected texts follow it if the sign
// changes.
const QString kDash = QString::fromUtf16(kNoFigure);

StatsRun record(const char *country, const char *result, Duration age)
{
    // The counter runs on through the whole program, so ids are unique across tests. Which id a
    // record gets depends on the tests run before it, so no test should compare ids.
    static int next = 0;
    StatsRun r;
    r.id = QStringLiteral("r%1").arg(++next);
    r.country = QLatin1String(country);
    r.result = QLatin1String(result);
    // A negative age puts the record into the future, which the filter table makes use of.
    r.at = kNow - age;
    return r;
}

// "DE|Berlin" -> {DE, Berlin}; an empty part is unknown.
RunOrigin originOf(const QString &key)
{
    // value() gives an empty string for a part that is missing, so a key without a bar is read as
    // a country alone. Empty parts leave their field unset instead of storing an empty text.
    const QStringList parts = key.split(QLatin1Char('|'));
    RunOrigin o;
    if (!parts.value(0).isEmpty())
        o.country = parts.value(0);
    if (!parts.value(1).isEmpty())
        o.city = parts.value(1);
    return o;
}

// Fills only the fields that the sort orders need. The bytes sent stay at their default, so the
// traffic of such a group is just the value passed as traffic.
StatsGroup group(const char *country, qint64 runs, qint64 ok, qint64 cancelled, std::optional<qint64> median,
                 qint64 peakIn, qint64 time, qint64 traffic)
{
    StatsGroup g;
    g.country = QLatin1String(country);
    g.runs = runs;
    g.ok = ok;
    g.cancelled = cancelled;
    g.medianConnectMs = median;
    g.peakIn = peakIn;
    g.time = time;
    g.in = traffic;
    return g;
}

// Five countries whose measures order differently under each sort; AT and
// DE tie on the median and on the number of runs, US and DE on the rate.
QList<StatsGroup> sampleGroups()
{
    // The success rate leaves cancelled runs out. US has 1 good run of 5 with 4 cancelled, so 100
    // %; NL has one failed run, so 0 %; JP has only cancelled runs and thus no rate at all.
    return {group("DE", 3, 3, 0, 1200, 5000, 300, 1000), group("AT", 3, 2, 0, 1200, 0, 600, 5000),
            group("US", 5, 1, 4, 3000, 9000, 100, 200), group("JP", 2, 0, 2, std::nullopt, 0, 0, 0),
            group("NL", 1, 0, 0, std::nullopt, 100, 0, 0)};
}

// Writes the key with its arguments instead of a translation, as in "span.minutes{n=10}", so the
// expected texts do not hang on the wording of any language.
QString keyText(const QString &key, const QVariantMap &args) { return lumaris::testing::KeyTranslator::render(key, args); }

} // namespace

// The expected texts have a decimal point, as in English. The display language is shared by the
// whole program, so a test that changes it has to set it back.
class TestStatsGroups : public QObject {
    Q_OBJECT

private slots:
    void filter_data()
    {
        QTest::addColumn<int>("period");
        QTest::addColumn<QString>("origin"); // the filter's place; empty: every place
        QTest::addColumn<qint64>("ageUs");
        QTest::addColumn<bool>("ownProfile");
        QTest::addColumn<QString>("from"); // the record's place; empty: none
        QTest::addColumn<bool>("accepted");
        // Ages are in microseconds, which allows rows that miss a limit by the smallest step.
        const qint64 day = 86'400'000'000;
        const int week = int(StatsPeriod::week), month = int(StatsPeriod::month), all = int(StatsPeriod::all);
        QTest::newRow("all time, a year old") << all << "" << 365 * day << false << "" << true;
        QTest::newRow("own profile never counts") << all << "" << day << true << "" << false;
        // The limit belongs to the period: exactly 7 days still count, one microsecond more does
        // not. The month is a fixed 30 days, not a calendar month.
        QTest::newRow("week, exactly 7 days") << week << "" << 7 * day << false << "" << true;
        QTest::newRow("week, a microsecond older") << week << "" << 7 * day + 1 << false << "" << false;
        QTest::newRow("month, exactly 30 days") << month << "" << 30 * day << false << "" << true;
        QTest::newRow("month, a microsecond older") << month << "" << 30 * day + 1 << false << "" << false;
        // A record dated after now, as left behind by a clock that was set back, is kept: only too
        // great an age excludes it.
        QTest::newRow("recorded in the future") << week << "" << -day << false << "" << true;
        QTest::newRow("same place") << all << "DE|Berlin" << day << false << "DE|Berlin" << true;
        // The whole key is compared. A record that knows only the country is not counted under a
        // city of that country, nor is one without a place.
        QTest::newRow("another place") << all << "DE|Berlin" << day << false << "DE|" << false;
        QTest::newRow("place wanted, none recorded") << all << "DE|Berlin" << day << false << "" << false;
    }
    void filter()
    {
        QFETCH(int, period);
        QFETCH(QString, origin);
        QFETCH(qint64, ageUs);
        QFETCH(bool, ownProfile);
        QFETCH(QString, from);
        QFETCH(bool, accepted);
        StatsRun r = record("DE", "connected", Duration(ageUs));
        // Any profile on the record marks it as the user's own, and that alone excludes it,
        // whatever period is chosen.
        if (ownProfile)
            r.profile = QStringLiteral("a1b2c3d4e5f6");
        if (!from.isEmpty())
            r.from = originOf(from);
        // An empty column has to become nullopt, meaning every place. An optional holding an empty
        // text would be a filter on a place instead.
        StatsFilter f{StatsPeriod(period), origin.isEmpty() ? std::nullopt : std::optional(origin)};
        QCOMPARE(f.accepts(r, kNow), accepted);
    }

    void medians_data()
    {
        QTest::addColumn<QList<qint64>>("values");
        QTest::addColumn<qint64>("median"); // -1: none
        QTest::newRow("none") << QList<qint64>{} << qint64(-1);
        QTest::newRow("one") << QList<qint64>{700} << qint64(700);
        // The mean of 1000 and 1501 is 1250.5 and is cut to 1250, not rounded. The values come in
        // unsorted here and in the row of three, so the function has to order them itself.
        QTest::newRow("two, mean") << QList<qint64>{1501, 1000} << qint64(1250);
        QTest::newRow("two, mean truncated") << QList<qint64>{1000, 1001} << qint64(1000);
        QTest::newRow("three, middle") << QList<qint64>{5000, 1000, 1200} << qint64(1200);
    }
    void medians()
    {
        QFETCH(QList<qint64>, values);
        QFETCH(qint64, median);
        // No connect time is negative, so -1 can stand for "no median" without being mistaken for
        // a value.
        QCOMPARE(medianOf(values).value_or(-1), median);
    }

    void oneCountry()
    {
        // The oldest record comes first in the list and the newest last, while the highest
        // incoming and outgoing peaks sit in different records.
        StatsRun fast = record("DE", "connected", std::chrono::hours(3));
        fast.connectMs = 1000;
        fast.tried = 1;
        fast.sessionS = 100;
        fast.in = 5000;
        fast.out = 1000;
        fast.peakIn = 800;
        fast.peakOut = 100;
        StatsRun slow = record("DE", "connected", std::chrono::hours(1));
        slow.connectMs = 1501;
        slow.tried = 2;
        slow.sessionS = 50;
        slow.in = 1000;
        slow.out = 500;
        slow.peakIn = 1200;
        slow.peakOut = 50;
        StatsRun cancelled = record("DE", "cancelled", std::chrono::hours(2));
        StatsRun failed = record("DE", "exhausted", std::chrono::minutes(30));
        // The failed run has 3 tries so that it would show in the average if it were counted: (1 +
        // 2 + 3) / 3 is 2, but 1.5 is expected.
        failed.tried = 3;

        const StatsGroup g = StatsGroup::of(QStringLiteral("DE"), {fast, slow, cancelled, failed});
        QCOMPARE(g.runs, qint64(4));
        QCOMPARE(g.ok, qint64(2));
        QCOMPARE(g.cancelled, qint64(1));
        QCOMPARE(g.failed(), qint64(1));
        // Two good runs out of three decided ones. The cancelled run is left out; counting it
        // would give 2 of 4.
        QCOMPARE(g.successRate().value_or(-1), 2.0 / 3.0);
        QCOMPARE(g.last, failed.at); // the latest, not the first
        // The mean of 1000 and 1501, cut to whole milliseconds. Runs without a connect time do not
        // take part.
        QCOMPARE(g.medianConnectMs, std::optional<qint64>(1250));
        QCOMPARE(g.bestConnectMs, std::optional<qint64>(1000));
        // Each direction has its own maximum: 1200 comes from the slow run, 100 from the fast one.
        QCOMPARE(g.peakIn, qint64(1200));
        QCOMPARE(g.peakOut, qint64(100));
        QCOMPARE(g.time, qint64(150));
        QCOMPARE(g.in, qint64(6000));
        QCOMPARE(g.out, qint64(1500));
        // All bytes over all session time: 6000 / 150 s = 40. It is not the mean of the two
        // sessions' own rates, which would be 35.
        QCOMPARE(g.averageIn, qint64(40));
        QCOMPARE(g.averageTried, 1.5);

        // Every run cancelled: no rate, and the totals count nothing decided.
        const StatsGroup none = StatsGroup::of(QStringLiteral("JP"), {record("JP", "cancelled", std::chrono::hours(1))});
        QCOMPARE(none.successRate(), std::nullopt);
        // Without any session time the average is 0; a division by the time must not happen.
        QCOMPARE(none.averageIn, qint64(0));
        const StatsTotals t = StatsTotals::of({g, none});
        QCOMPARE(t.runs, qint64(5));
        QCOMPARE(t.ok, qint64(2));
        // Decided means good or failed: 3 from DE and none from JP, though JP's cancelled run is
        // among the 5 runs.
        QCOMPARE(t.decided, qint64(3));
        QCOMPARE(t.time, qint64(150));
        // Both directions count: 6000 received and 1500 sent.
        QCOMPARE(t.traffic, qint64(7500));
        QCOMPARE(StatsTotals::of({none}).decided, qint64(0));
    }

    // A group's peak is the largest its sessions recorded, whatever their
    // mean rates: a peak sampled below a session's mean stays as sampled (the
    // average may then stand above it), and bytes of a session shorter than
    // a second are not spread over the others' time.
    void recordedPeakIsKept_data()
    {
        QTest::addColumn<qint64>("sessionS");
        QTest::addColumn<qint64>("in");
        QTest::addColumn<qint64>("sampledPeak");
        QTest::addColumn<qint64>("peak");
        QTest::addColumn<qint64>("average");
        // The steady session beside it: 100 s, 100,000 bytes, peak 2,000.
        QTest::newRow("peak sampled below the mean") << qint64(10) << qint64(50'000) << qint64(1'000) << qint64(2'000)
                                                     << qint64(1'363);
        // The higher sample wins over the steady session's 2,000. The average is 110,000 bytes
        // over 110 s, so 1,000.
        QTest::newRow("a higher peak") << qint64(10) << qint64(10'000) << qint64(9'000) << qint64(9'000) << qint64(1'000);
        // A session without a sample still counts in the average: 190,000 bytes over 130 s give
        // 1,461 after the fraction is cut.
        QTest::newRow("no sample at all") << qint64(30) << qint64(90'000) << qint64(0) << qint64(2'000) << qint64(1'461);
        // The 4,000,000 bytes have no second to be spread over. Put over the steady session's 100
        // s they would give 41,000; the expected 1,000 comes from that session alone.
        QTest::newRow("under a second, with bytes") << qint64(0) << qint64(4'000'000) << qint64(0) << qint64(2'000)
                                                    << qint64(1'000);
    }

    void recordedPeakIsKept()
    {
        QFETCH(qint64, sessionS);
        QFETCH(qint64, in);
        QFETCH(qint64, sampledPeak);
        QFETCH(qint64, peak);
        QFETCH(qint64, average);
        StatsRun steady = record("DE", "connected", std::chrono::hours(2));
        steady.sessionS = 100;
        steady.in = 100'000;
        steady.peakIn = 2'000;
        StatsRun odd = record("DE", "connected", std::chrono::hours(1));
        odd.sessionS = sessionS;
        odd.in = in;
        odd.peakIn = sampledPeak;
        const StatsGroup g = StatsGroup::of(QStringLiteral("DE"), {steady, odd});
        QCOMPARE(g.peakIn, peak);
        QCOMPARE(g.averageIn, average);
        // Bytes left out of the average are still part of the traffic, so the two figures need not
        // agree with each other.
        QCOMPARE(g.in, steady.in + in); // the traffic still counts every byte
    }

    void sessionsWithoutAPeakReadAsNone()
    {
        // Data moved, but no session recorded a peak: sorted by throughput
        // every measure reads "—" and every bar is empty.
        QList<StatsRun> runs;
        for (const char *country : {"DE", "NL"}) {
            StatsRun r = record(country, "connected", std::chrono::hours(1));
            // 600,000 bytes in 60 s give the average of 10,000 checked below. It shows that the
            // dash comes from the missing peak and not from a lack of data.
            r.sessionS = 60;
            r.in = 600'000;
            r.out = 60'000;
            runs << r;
        }
        const QList<StatsGroup> groups = groupStatsRuns(runs, {StatsPeriod::all, std::nullopt}, kNow, StatsSort::throughput);
        QCOMPARE(groups.size(), 2);
        const double largest = largestMeasure(groups, StatsSort::throughput);
        for (const StatsGroup &g : groups) {
            QCOMPARE(g.peakIn, qint64(0));
            QCOMPARE(measureText(g, StatsSort::throughput, keyText), kDash);
            // With no peak anywhere the largest measure is no usable divisor, so the bar has to be
            // none instead of a fraction.
            QCOMPARE(barFraction(g, StatsSort::throughput, largest), std::nullopt);
            QCOMPARE(g.averageIn, qint64(10'000));
        }
    }

    // Equal measures are ordered by the number of runs, more first, and then by country code. AT
    // and DE have 3 runs each, so AT leads; US with 5 runs comes before DE with 3 when both have
    // 100 %. Groups without a figure come last.
    void sorts_data()
    {
        QTest::addColumn<int>("sort");
        QTest::addColumn<QStringList>("order");
        QTest::addColumn<QStringList>("measures");
        QTest::addColumn<QList<double>>("bars"); // -1: none (an empty bar)
        // The shortest time comes first, but the bar grows with the time: the slowest, 3.0 s,
        // fills it and 1.2 s gives 0.4.
        QTest::newRow("connectTime") << int(StatsSort::connectTime) << QStringList{"AT", "DE", "US", "JP", "NL"}
                                     << QStringList{"1.2 s", "1.2 s", "3.0 s", kDash, kDash}
                                     << QList<double>{0.4, 0.4, 1, -1, -1};
        QTest::newRow("throughput") << int(StatsSort::throughput) << QStringList{"US", "DE", "NL", "AT", "JP"}
                                    << QStringList{"9.0 KB/s", "5.0 KB/s", "100 B/s", kDash, kDash}
                                    << QList<double>{1, 5000.0 / 9000, 100.0 / 9000, -1, -1};
        // NL's rate of 0 % is a figure and gets a bar of length 0. JP has no rate, so it shows a
        // dash, has no bar and stands behind NL.
        QTest::newRow("success") << int(StatsSort::success) << QStringList{"US", "DE", "AT", "NL", "JP"}
                                 << QStringList{"100 %", "100 %", "67 %", "0 %", kDash}
                                 << QList<double>{1, 1, 2.0 / 3, 0, -1};
        // Zero seconds is a figure here, so JP and NL get a text and a bar of 0, not a dash. US's
        // 100 s are cut to one minute in the text, while the bar uses the exact 100 / 600.
        QTest::newRow("time") << int(StatsSort::time) << QStringList{"AT", "DE", "US", "JP", "NL"}
                              << QStringList{"span.minutes{n=10}", "span.minutes{n=5}", "span.minutes{n=1}",
                                             "span.seconds{n=0}", "span.seconds{n=0}"}
                              << QList<double>{1, 0.5, 1.0 / 6, 0, 0};
        // A kilobyte is 1000 bytes in these texts: 5000 bytes read "5.0 KB".
        QTest::newRow("traffic") << int(StatsSort::traffic) << QStringList{"AT", "DE", "US", "JP", "NL"}
                                 << QStringList{"5.0 KB", "1.0 KB", "200 B", "0 B", "0 B"}
                                 << QList<double>{1, 0.2, 0.04, 0, 0};
        QTest::newRow("runs") << int(StatsSort::runs) << QStringList{"US", "AT", "DE", "JP", "NL"}
                              << QStringList{"5", "3", "3", "2", "1"} << QList<double>{1, 0.6, 0.6, 0.4, 0.2};
    }
    void sorts()
    {
        QFETCH(int, sort);
        QFETCH(QStringList, order);
        QFETCH(QStringList, measures);
        QFETCH(QList<double>, bars);
        const StatsSort s = StatsSort(sort);
        // Whatever order the groups come in.
        for (const bool reversed : {false, true}) {
            QList<StatsGroup> groups = sampleGroups();
            if (reversed)
                std::reverse(groups.begin(), groups.end());
            // A stable sort leaves groups that compare as equal in the order they came in. If the
            // comparison failed to settle a tie, the normal and the reversed pass would differ and
            // one of them would fail.
            std::stable_sort(groups.begin(), groups.end(),
                             [s](const StatsGroup &a, const StatsGroup &b) { return compareStatsGroups(a, b, s) < 0; });
            QStringList codes, texts;
            QList<double> fractions;
            const double largest = largestMeasure(groups, s);
            for (const StatsGroup &g : groups) {
                codes << g.country;
                texts << measureText(g, s, keyText);
                // No bar turns into -1, which keeps it apart from a bar of length 0.
                fractions << barFraction(g, s, largest).value_or(-1);
            }
            // This comes before the loop over the bars because it proves that there is one group
            // for each expected bar; a mismatch ends the test here.
            QCOMPARE(codes, order);
            QCOMPARE(texts, measures);
            for (int i = 0; i < bars.size(); ++i)
                QVERIFY2(std::abs(fractions[i] - bars[i]) < 1e-9, qPrintable(codes[i]));
        }
    }

    void groupsWithoutAnyMeasure()
    {
        // Nobody moved data: every bar is empty, nothing divides by zero.
        const QList<StatsGroup> idle{group("JP", 2, 0, 2, std::nullopt, 0, 0, 0),
                                     group("NL", 1, 0, 0, std::nullopt, 0, 0, 0)};
        // A peak of 0 and a missing median both mean that there is no figure, so there is no bar
        // either.
        for (const StatsSort s : {StatsSort::throughput, StatsSort::connectTime})
            for (const StatsGroup &g : idle)
                QCOMPARE(barFraction(g, s, largestMeasure(idle, s)), std::nullopt);
        // For time and traffic 0 is a true value. The largest is 0 too, and the fraction must come
        // out as 0 and not as 0 / 0.
        for (const StatsSort s : {StatsSort::time, StatsSort::traffic})
            for (const StatsGroup &g : idle)
                QCOMPARE(barFraction(g, s, largestMeasure(idle, s)), std::optional(0.0));
    }

    void groupingKeepsFilterAndOrder()
    {
        QList<StatsRun> runs;
        // The ages of 8 and 9 days lie outside the week but inside all time, so the same list
        // gives different groups under the two periods.
        runs << record("DE", "connected", std::chrono::hours(1)) << record("AT", "connected", std::chrono::hours(2))
             << record("DE", "exhausted", std::chrono::hours(24 * 8)) << record("SE", "connected", std::chrono::hours(24 * 9));
        // Equal connect times make DE and AT tie on the median, which leaves the order to the
        // number of runs.
        runs[0].connectMs = 900;
        runs[1].connectMs = 900;
        StatsRun own = record("NL", "connected", std::chrono::hours(1));
        own.profile = QStringLiteral("a1b2c3d4e5f6");
        runs << own;
        const auto codes = [](const QList<StatsGroup> &groups) {
            QStringList out;
            for (const StatsGroup &g : groups)
                out << g.country + QLatin1Char('/') + QString::number(g.runs);
            return out;
        };
        // DE wins the tie with 2 runs, one of them failed but still counted. SE has no connect
        // time and goes last.
        QCOMPARE(codes(groupStatsRuns(runs, {StatsPeriod::all, std::nullopt}, kNow, StatsSort::connectTime)),
                 (QStringList{"DE/2", "AT/1", "SE/1"}));
        // Within the week DE keeps one run, so the runs tie as well and the country code puts AT
        // first. SE has no run left and vanishes instead of showing zero.
        QCOMPARE(codes(groupStatsRuns(runs, {StatsPeriod::week, std::nullopt}, kNow, StatsSort::connectTime)),
                 (QStringList{"AT/1", "DE/1"}));
        // A country whose only record is dropped by the filter makes no group at all, so the list
        // is empty.
        QCOMPARE(groupStatsRuns({own}, {}, kNow, StatsSort::runs).size(), 0);
    }

    void origins()
    {
        const auto from = [](const char *country, const char *result, const char *key, double lat) {
            StatsRun r = record(country, result, std::chrono::hours(1));
            r.from = originOf(QLatin1String(key));
            // The latitude is not part of the key, so records of the same place can carry
            // different values here.
            r.from->lat = lat;
            return r;
        };
        StatsRun own = from("NL", "connected", "FR|Paris", 48.9);
        own.profile = QStringLiteral("a1b2c3d4e5f6");
        // Six of the seven records have a place; the one made by record() directly has none and
        // adds to no count. Results do not matter: the cancelled run is one of Vienna's two.
        // Berlin comes twice, with latitudes 52.5 and 52.6, to show which one is kept.
        const QList<StatsRun> runs{from("DE", "connected", "DE|Berlin", 52.5), record("DE", "connected", std::chrono::hours(2)),
                                   from("AT", "cancelled", "AT|Vienna", 48.2), from("DE", "exhausted", "DE|", 51.0),
                                   from("AT", "connected", "AT|Vienna", 48.2), from("DE", "connected", "DE|Berlin", 52.6),
                                   own};
        const QList<OriginCount> origins = statsOrigins(runs);
        QStringList seen;
        for (const OriginCount &o : origins)
            seen << o.origin.key() + QLatin1Char('=') + QString::number(o.count);
        // Most records first, then by key; own-profile runs count here.
        QCOMPARE(seen, (QStringList{"AT|Vienna=2", "DE|Berlin=2", "DE|=1", "FR|Paris=1"}));
        // The first origin seen for a key is the one kept.
        QCOMPARE(origins[1].origin.lat, std::optional(52.5));
    }

    // The texts are made while the rows are built, so the display language in force at that moment
    // decides their form.
    void texts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const auto span = [](qint64 s) { const KeyText t = spanText(s); return keyText(t.key, t.args); };
        QTest::newRow("percent none") << percentText(std::nullopt) << kDash;
        QTest::newRow("percent two thirds") << percentText(2.0 / 3) << "67 %";
        // 12.5 % rounds up to 13 %. The value 0.125 is exact in binary, so the row tests the rule
        // for halves and no rounding error.
        QTest::newRow("percent half up") << percentText(0.125) << "13 %";
        QTest::newRow("percent zero") << percentText(0.0) << "0 %";
        QTest::newRow("seconds none") << secondsText(std::nullopt) << kDash;
        QTest::newRow("seconds 1250 ms") << secondsText(1250) << "1.3 s";
        QTest::newRow("seconds 1249 ms") << secondsText(1249) << "1.2 s";
        QTest::newRow("seconds 0 ms") << secondsText(0) << "0.0 s";
        // Rounding takes this to 60.0, and the text stays in seconds; it does not change over to a
        // minute.
        QTest::newRow("seconds 59999 ms") << secondsText(59999) << "60.0 s";
        QTest::newRow("span 59 s") << span(59) << "span.seconds{n=59}";
        QTest::newRow("span 60 s") << span(60) << "span.minutes{n=1}";
        // Spans are cut, not rounded: 59 min 59 s read as 59 minutes.
        QTest::newRow("span 3599 s") << span(3599) << "span.minutes{n=59}";
        // 3725 s are 1 h, 2 min and 5 s; the 5 s are dropped once hours are shown.
        QTest::newRow("span 3725 s") << span(3725) << "span.hours{h=1,m=2}";
        // Hours are not turned into days, so 27 stays 27.
        QTest::newRow("span 27 h") << span(27 * 3600 + 60) << "span.hours{h=27,m=1}";
        QTest::newRow("place city and country") << placeLabel(originOf("DE|Berlin")) << "Berlin, DE";
        QTest::newRow("place country") << placeLabel(originOf("DE|")) << "DE";
        QTest::newRow("place city") << placeLabel(originOf("|Berlin")) << "Berlin";
        QTest::newRow("one decimal, half up") << oneDecimal(1.25) << "1.3";
        QTest::newRow("one decimal, whole") << oneDecimal(2) << "2.0";
        QTest::newRow("one decimal, thirds") << oneDecimal(4.0 / 3) << "1.3";
    }
    void texts()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    void germanTextsTakeTheComma()
    {
        setDisplayLanguage(QStringLiteral("de"));
        // Both texts must be made while German is set. The negative value shows that halves round
        // away from zero: -1.25 becomes -1,3.
        const QString seconds = secondsText(1250), tried = oneDecimal(-1.25);
        // English is set back before the comparisons. A failing QCOMPARE leaves the function at
        // once, and German would then stay on for whatever runs after it.
        setDisplayLanguage(QStringLiteral("en"));
        QCOMPARE(seconds, QStringLiteral("1,3 s"));
        QCOMPARE(tried, QStringLiteral("-1,3"));
    }
};

QTEST_GUILESS_MAIN(TestStatsGroups)
#include "tst_stats_groups.moc"
