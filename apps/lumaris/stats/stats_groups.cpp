/*
 * Turns the list of stored runs into sorted per-country figures, and those into text.
 * groupStatsRuns drops the runs its filter refuses, collects the rest by country, lets
 * StatsGroup::of add up each country and sorts the result with compareStatsGroups. The bars build
 * on these groups: largestMeasure finds the scale that barFraction divides by, and both read their
 * value through sortMeasure. An absent figure travels as an empty optional and becomes a dash only
 * in the text functions.
 */
#include "stats_groups.h"

#include <algorithm>
#include <map>

namespace lumaris::app {
namespace {

// Compared with StatsRun::result. A run with any other result counts as failed, because
// StatsGroup::failed is what remains after these two.
const QString kConnected = QStringLiteral("connected");
const QString kCancelled = QStringLiteral("cancelled");

// -1, 0 or 1 for a before, equal to or after b.
template <class T> int order(const T &a, const T &b) { return a < b ? -1 : (b < a ? 1 : 0); }

// The primary order of a measure that some groups lack: groups with it
// first (ascending or descending), groups without it after them.
template <class T> int byMeasure(const std::optional<T> &a, const std::optional<T> &b, bool ascending)
{
    if (a && b)
        return ascending ? order(*a, *b) : order(*b, *a);
    if (a)
        return -1;
    if (b)
        return 1;
    // With the measure missing on both sides the result is 0, so the caller's tie-breakers decide.
    return 0;
}

} // namespace

bool StatsFilter::accepts(const StatsRun &run, Instant now) const
{
    if (run.profile)
        return false;
    // With `week` the limit is 168 hours before now: a run exactly that old stays, an older one
    // goes. `all` has no length, so the time is not looked at.
    if (const auto length = statsPeriodLength(period); length && run.at < now - *length)
        return false;
    // The key is compared whole, so the same country with another city does not match. A run
    // without a stored place fails every origin filter but passes when none is set.
    if (origin && (!run.from || run.from->key() != *origin))
        return false;
    return true;
}

std::optional<double> StatsGroup::successRate() const
{
    // With 10 runs, 6 of them ok and 2 cancelled, the rate is 6 / 8 = 0.75. The check below also
    // keeps an empty group from dividing by zero.
    const qint64 decided = runs - cancelled;
    if (decided <= 0)
        return std::nullopt;
    return double(ok) / double(decided);
}

// Adds everything up in one pass. The caller must pass only runs of this country that already
// passed the filter, since neither is checked here.
StatsGroup StatsGroup::of(const QString &country, const QList<StatsRun> &runs)
{
    StatsGroup g;
    g.country = country;
    g.runs = runs.size();
    QList<qint64> connectTimes;
    qint64 tried = 0;
    qint64 timedIn = 0;
    bool first = true;
    for (const StatsRun &r : runs) {
        // A connected run without a connect time still counts as ok; it just does not enter the
        // median and the best time.
        if (r.result == kConnected) {
            ++g.ok;
            if (r.connectMs)
                connectTimes << *r.connectMs;
        } else if (r.result == kCancelled) {
            ++g.cancelled;
        }
        // The list is ordered by when records were added, not by their time, so every run is
        // compared. The first one sets `last` unconditionally, so the default value never takes
        // part.
        if (first || r.at > g.last)
            g.last = r.at;
        first = false;
        // The peaks the sessions recorded, as recorded: a session without
        // one has none, whatever its mean rate.
        g.peakIn = std::max(g.peakIn, r.peakIn);
        g.peakOut = std::max(g.peakOut, r.peakOut);
        g.time += r.sessionS;
        g.in += r.in;
        g.out += r.out;
        // Bytes of a session shorter than a second have no time to divide by.
        if (r.sessionS > 0)
            timedIn += r.in;
        tried += r.tried;
    }
    g.medianConnectMs = medianOf(connectTimes);
    if (!connectTimes.isEmpty())
        g.bestConnectMs = *std::min_element(connectTimes.cbegin(), connectTimes.cend());
    // Whole bytes per second, truncated. 5,000 bytes in 4 s plus 300 bytes in 0 s give 5000 / 4 =
    // 1250, although g.in holds 5300.
    g.averageIn = g.time > 0 ? timedIn / g.time : 0;
    g.averageTried = g.runs > 0 ? double(tried) / double(g.runs) : 0;
    return g;
}

// Sums the groups rather than the runs, so the totals cover just what the filter let through.
// `decided` is the denominator for an overall success rate; averaging the groups' rates would
// weigh small groups too heavily.
StatsTotals StatsTotals::of(const QList<StatsGroup> &groups)
{
    StatsTotals t;
    for (const StatsGroup &g : groups) {
        t.runs += g.runs;
        t.ok += g.ok;
        t.decided += g.runs - g.cancelled;
        t.time += g.time;
        t.traffic += g.in + g.out;
    }
    return t;
}

// Takes the list by value because it sorts it. {900, 100, 400} gives 400; {100, 400, 500, 900} has
// mid = 2 and gives (400 + 500) / 2 = 450.
std::optional<qint64> medianOf(QList<qint64> values)
{
    if (values.isEmpty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const qsizetype mid = values.size() / 2;
    if (values.size() % 2 == 1)
        return values.at(mid);
    return (values.at(mid - 1) + values.at(mid)) / 2;
}

QList<StatsGroup> groupStatsRuns(const QList<StatsRun> &runs, const StatsFilter &filter, Instant now, StatsSort sort)
{
    QStringList countries; // in order of first appearance
    std::map<QString, QList<StatsRun>> byCountry;
    for (const StatsRun &r : runs) {
        if (!filter.accepts(r, now))
            continue;
        // operator[] creates the list on first sight of a country, so an empty list here means a
        // new one. Later visits find at least one run, and the country is noted once.
        auto &list = byCountry[r.country];
        if (list.isEmpty())
            countries << r.country;
        list << r;
    }
    QList<StatsGroup> groups;
    for (const QString &c : countries)
        groups << StatsGroup::of(c, byCountry[c]);
    std::stable_sort(groups.begin(), groups.end(),
                     [sort](const StatsGroup &a, const StatsGroup &b) { return compareStatsGroups(a, b, sort) < 0; });
    return groups;
}

int compareStatsGroups(const StatsGroup &a, const StatsGroup &b, StatsSort sort)
{
    int primary = 0;
    switch (sort) {
    case StatsSort::connectTime:
        primary = byMeasure(a.medianConnectMs, b.medianConnectMs, true);
        break;
    case StatsSort::throughput:
        // A peak of 0 means that no session recorded one, so it becomes none and sorts last
        // instead of counting as a slow group.
        primary = byMeasure(a.peakIn > 0 ? std::optional(a.peakIn) : std::nullopt,
                            b.peakIn > 0 ? std::optional(b.peakIn) : std::nullopt, false);
        break;
    case StatsSort::success:
        primary = byMeasure(a.successRate(), b.successRate(), false);
        break;
    case StatsSort::time:
        primary = order(b.time, a.time);
        break;
    case StatsSort::traffic:
        primary = order(b.in + b.out, a.in + a.out);
        break;
    case StatsSort::runs:
        primary = order(b.runs, a.runs);
        break;
    }
    if (primary != 0)
        return primary;
    if (const int r = order(b.runs, a.runs); r != 0)
        return r;
    // Each country has one group in a list from groupStatsRuns, so two of its groups never tie
    // here and the order does not depend on the input.
    return order(a.country, b.country);
}

// Each case must name the same figure as its case in compareStatsGroups, or the bars would not
// follow the order of the rows.
std::optional<double> sortMeasure(const StatsGroup &group, StatsSort sort)
{
    switch (sort) {
    case StatsSort::connectTime:
        return group.medianConnectMs ? std::optional(double(*group.medianConnectMs)) : std::nullopt;
    case StatsSort::throughput:
        return group.peakIn > 0 ? std::optional(double(group.peakIn)) : std::nullopt;
    case StatsSort::success:
        return group.successRate();
    case StatsSort::time:
        return double(group.time);
    case StatsSort::traffic:
        return double(group.in + group.out);
    case StatsSort::runs:
        return double(group.runs);
    }
    return std::nullopt;
}

double largestMeasure(const QList<StatsGroup> &groups, StatsSort sort)
{
    double largest = 0;
    for (const StatsGroup &g : groups)
        largest = std::max(largest, sortMeasure(g, sort).value_or(0));
    return largest;
}

std::optional<double> barFraction(const StatsGroup &group, StatsSort sort, double largest)
{
    const auto measure = sortMeasure(group, sort);
    if (!measure)
        return std::nullopt;
    // The rate is already a share between 0 and 1; scaling it would show the best group as full
    // even at 40 %.
    if (sort == StatsSort::success)
        return measure;
    // Peaks of 200 and 800 give bars of 0.25 and 1. Under connectTime the slowest group has the
    // fullest bar. `largest` is 0 when no group has a positive measure, hence the guard.
    return largest > 0 ? *measure / largest : 0.0;
}

QString measureText(const StatsGroup &group, StatsSort sort, const Translate &tr)
{
    switch (sort) {
    case StatsSort::connectTime:
        return secondsText(group.medianConnectMs);
    case StatsSort::throughput:
        return group.peakIn > 0 ? formatRate(group.peakIn) : QString::fromUtf16(kNoFigure);
    case StatsSort::success:
        return percentText(group.successRate());
    case StatsSort::time: {
        const KeyText span = spanText(group.time);
        return tr(span.key, span.args);
    }
    case StatsSort::traffic:
        return formatBytes(group.in + group.out);
    case StatsSort::runs:
        return QString::number(group.runs);
    }
    return {};
}

QList<OriginCount> statsOrigins(const QList<StatsRun> &runs)
{
    QList<OriginCount> origins;
    std::map<QString, qsizetype> indexOf;
    for (const StatsRun &r : runs) {
        if (!r.from)
            continue;
        // Notes the index the new entry is about to get, so the append must follow at once. For a
        // known key the stored index stays as it is. The indices hold only until the sort below.
        const auto [it, added] = indexOf.try_emplace(r.from->key(), origins.size());
        if (added)
            origins << OriginCount{*r.from, 0};
        ++origins[it->second].count;
    }
    std::stable_sort(origins.begin(), origins.end(), [](const OriginCount &a, const OriginCount &b) {
        if (a.count != b.count)
            return a.count > b.count;
        return a.origin.key() < b.origin.key();
    });
    return origins;
}

QString percentText(std::optional<double> rate)
{
    if (!rate)
        return QString::fromUtf16(kNoFigure);
    // A rate of 2 / 3 is 66.67 after scaling and reads "67 %".
    return QString::number(roundHalfAway(*rate * 100.0)) + QStringLiteral(" %");
}

QString secondsText(std::optional<qint64> ms)
{
    if (!ms)
        return QString::fromUtf16(kNoFigure);
    // Tenths of a second from the whole milliseconds, halves away from zero,
    // without a detour through binary fractions.
    const qint64 magnitude = *ms < 0 ? -*ms : *ms;
    // 1,250 ms is 12 tenths with 50 left over, which rounds up to 13 and reads 1.3 s.
    const qint64 tenths = magnitude / 100 + (magnitude % 100 >= 50 ? 1 : 0);
    // The sign depends on the rounded figure: -40 ms becomes 0 tenths and must not read as minus
    // zero.
    const QString sign = *ms < 0 && tenths > 0 ? QStringLiteral("-") : QString();
    return sign + QString::number(tenths / 10) + decimalMark() + QString::number(tenths % 10) + QStringLiteral(" s");
}

KeyText spanText(qint64 seconds)
{
    if (seconds < 60)
        return {QStringLiteral("span.seconds"), {{QStringLiteral("n"), seconds}}};
    const qint64 minutes = seconds / 60;
    if (minutes < 60)
        return {QStringLiteral("span.minutes"), {{QStringLiteral("n"), minutes}}};
    const qint64 hours = seconds / 3600;
    // 7,500 s is 125 minutes, so h = 2 and m = 125 - 120 = 5. Leftover seconds are dropped.
    return {QStringLiteral("span.hours"), {{QStringLiteral("h"), hours}, {QStringLiteral("m"), minutes - 60 * hours}}};
}

QString placeLabel(const RunOrigin &origin)
{
    QStringList parts;
    if (origin.city)
        parts << *origin.city;
    if (origin.country)
        parts << *origin.country;
    return parts.join(QStringLiteral(", "));
}

QString oneDecimal(double value)
{
    // -1.25 becomes -12.5, then -13 tenths, and reads -1.3. The sign is taken after rounding, so
    // -0.04 shows no minus.
    const qint64 tenths = roundHalfAway(value * 10.0);
    const qint64 magnitude = tenths < 0 ? -tenths : tenths;
    return (tenths < 0 ? QStringLiteral("-") : QString()) + QString::number(magnitude / 10) + decimalMark()
           + QString::number(magnitude % 10);
}

} // namespace lumaris::app
