#pragma once
// The figures of the statistics screen, computed afresh from the history:
// which records count under the present filter, one group per destination
// country with its measures, the totals of the tiles, the places the user
// connected from, the sort orders with their measures and bars, and the
// text forms of the figures. Pure functions of their arguments.

#include "country_stats.h"
#include "stats_prefs.h"

#include "ui/formatters.h"

#include <QList>
#include <QString>

#include <optional>

namespace lumaris::app {

// What a figure reads when there is none.
inline constexpr auto kNoFigure = u"\u2014";

struct StatsFilter {
    StatsPeriod period = StatsPeriod::all;
    std::optional<QString> origin; // a RunOrigin key, none for every place

    static StatsFilter of(const StatsPrefs &prefs) { return {prefs.period(), prefs.origin()}; }
    // Own-profile runs never count; a record exactly at the period's start does.
    bool accepts(const StatsRun &run, Instant now) const;
};

struct StatsGroup {
    QString country;
    qint64 runs = 0;
    qint64 ok = 0;
    qint64 cancelled = 0;
    Instant last;
    std::optional<qint64> medianConnectMs;
    std::optional<qint64> bestConnectMs;
    qint64 peakIn = 0;
    qint64 peakOut = 0;
    qint64 averageIn = 0; // bytes per second over the connected time
    qint64 time = 0;      // whole seconds
    qint64 in = 0;
    qint64 out = 0;
    double averageTried = 0;

    qint64 failed() const { return runs - ok - cancelled; }
    // ok / (runs - cancelled); none when every run was cancelled.
    std::optional<double> successRate() const;

    static StatsGroup of(const QString &country, const QList<StatsRun> &runs);
};

struct StatsTotals {
    qint64 runs = 0;
    qint64 ok = 0;
    qint64 decided = 0;
    qint64 time = 0;
    qint64 traffic = 0;

    static StatsTotals of(const QList<StatsGroup> &groups);
};

struct OriginCount {
    RunOrigin origin;
    qint64 count = 0;
};

// None for no values; the middle value, or the truncated mean of the two middle ones.
std::optional<qint64> medianOf(QList<qint64> values);

// The accepted records grouped by country, in display order for `sort`.
QList<StatsGroup> groupStatsRuns(const QList<StatsRun> &runs, const StatsFilter &filter, Instant now, StatsSort sort);
// Negative when a comes first: the sort's measure, groups without it last,
// then more runs first, then the country code.
int compareStatsGroups(const StatsGroup &a, const StatsGroup &b, StatsSort sort);
std::optional<double> sortMeasure(const StatsGroup &group, StatsSort sort);
// The bar's share of the largest measure among the shown groups (the success
// rate itself under `success`); none draws an empty bar.
std::optional<double> barFraction(const StatsGroup &group, StatsSort sort, double largest);
// The largest measure among the groups, a group without one counting as 0.
double largestMeasure(const QList<StatsGroup> &groups, StatsSort sort);
QString measureText(const StatsGroup &group, StatsSort sort, const Translate &tr);

// Every place in the whole history (own-profile runs included) with its
// number of records, the most frequent first, then by key.
QList<OriginCount> statsOrigins(const QList<StatsRun> &runs);

// "67 %", or the dash for none.
QString percentText(std::optional<double> rate);
// "1.3 s", or the dash for none.
QString secondsText(std::optional<qint64> ms);
// "span.seconds", "span.minutes" or "span.hours" with its arguments.
KeyText spanText(qint64 seconds);
// "<city>, <country>", the parts that are known.
QString placeLabel(const RunOrigin &origin);
// A real number with one decimal, halves away from zero.
QString oneDecimal(double value);

} // namespace lumaris::app
