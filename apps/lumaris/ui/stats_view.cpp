/*
 * Turns the recorded runs into the texts, rows and tiles of a statistics screen, grouped by
 * country. The history, the preferences and the UI kit are attached through setters; a change in
 * one of them drops the cached Built and emits changed(), and the next getter that needs the
 * groups computes them once for all the others. User choices are written to the preferences or the
 * history, not to the view, which follows through their change signals. With a source missing, the
 * getters fall back to empty values or bare translation keys.
 */
#include "ui_support.h"
#include "stats_view.h"

#include <lumaris_base/log.h>

namespace lumaris::app {
namespace {

const Logger kStatsViewLog(QStringLiteral("app.ui.stats"));

const QString kDot = QStringLiteral(" · ");

QString noFigure() { return QString::fromUtf16(kNoFigure); }

// A call from the screen: nothing it throws reaches QML.
template <class F> void guarded(const char *what, F &&call)
{
    // A failure is logged with `what` in front, as in "resetting the statistics failed", and then
    // dropped; whatever the call did before it threw stays done.
    try {
        call();
    } catch (const std::exception &e) {
        kStatsViewLog.warning(QLatin1String(what) + QStringLiteral(" failed"), e);
    }
}

} // namespace

StatsView::StatsView(QObject *parent) : QObject(parent) {}

void StatsView::setStats(CountryStats *stats)
{
    // The direct rebuild() shows the new source's data at once, without waiting for its next
    // change signal.
    if (followSource(this, m_stats, stats, &CountryStats::changed, &StatsView::rebuild))
        rebuild();
}

void StatsView::setPrefs(StatsPrefs *prefs)
{
    if (followSource(this, m_prefs, prefs, &StatsPrefs::changed, &StatsView::rebuild))
        rebuild();
}

void StatsView::setUi(UiKit *ui)
{
    // Built holds no translated text, but the getters translate on each read, so a new language
    // still needs changed() to make QML read them again. The kit also supplies the clock for
    // built().
    if (followSource(this, m_ui, ui, &UiKit::localeChanged, &StatsView::rebuild))
        rebuild();
}

void StatsView::rebuild()
{
    // Must come before the signal: bindings read the getters again while changed() is being
    // emitted and would otherwise get the old groups.
    m_built.valid = false;
    emit changed();
}

// Computes on first use after a rebuild(), so several changes in a row cost one grouping if nobody
// reads in between. The returned reference shows new content after the next recomputation; don't
// keep it across a change.
const StatsView::Built &StatsView::built() const
{
    if (m_built.valid)
        return m_built;
    Built b;
    // Set even when a source is missing, so the empty result is cached too; attaching the source
    // later invalidates it.
    b.valid = true;
    // The week and month windows end at the moment of the rebuild.
    b.now = m_ui ? m_ui->clock().now() : systemClock().now();
    if (m_stats && m_prefs) {
        const QList<StatsRun> runs = m_stats->runs();
        b.groups = groupStatsRuns(runs, StatsFilter::of(*m_prefs), b.now, m_prefs->sort());
        // Counted over all runs, not the filtered ones, so choosing one origin doesn't remove the
        // others from the choice.
        b.origins = statsOrigins(runs);
        b.largest = largestMeasure(b.groups, m_prefs->sort());
    }
    // Stored whole at the end: if the grouping throws, the cache stays invalid and the next read
    // tries again.
    m_built = std::move(b);
    return m_built;
}

QString StatsView::tr(const QString &key, const QVariantMap &args) const { return m_ui ? m_ui->tr(key, args) : key; }

QString StatsView::resetBody() const
{
    const qsizetype n = m_stats ? m_stats->runs().size() : 0;
    return tr(QStringLiteral("stats.reset_body"), {{QStringLiteral("n"), QString::number(n)}});
}

QString StatsView::sort() const { return m_prefs ? statsSortName(m_prefs->sort()) : QString(); }

QStringList StatsView::sortValues() const
{
    // The screen gets the sorts in this order, and a new StatsSort value appears only once it is
    // added here.
    QStringList names;
    for (const StatsSort s : {StatsSort::connectTime, StatsSort::throughput, StatsSort::success, StatsSort::time,
                              StatsSort::traffic, StatsSort::runs})
        names << statsSortName(s);
    return names;
}

QString StatsView::sortTooltip() const
{
    return tr(QStringLiteral("sort.tooltip"), {{QStringLiteral("value"), tr(QStringLiteral("stats.sort.") + sort())}});
}

QString StatsView::period() const { return m_prefs ? statsPeriodName(m_prefs->period()) : QString(); }

QStringList StatsView::periodValues() const
{
    return {statsPeriodName(StatsPeriod::week), statsPeriodName(StatsPeriod::month), statsPeriodName(StatsPeriod::all)};
}

// A single origin offers no choice and stays hidden, unless an origin filter is set: then the
// control must remain so that the user can clear it.
bool StatsView::originShown() const { return built().origins.size() >= 2 || originSet(); }

QString StatsView::originLabel() const
{
    if (m_prefs && m_prefs->origin())
        for (const OriginCount &o : built().origins)
            if (o.origin.key() == *m_prefs->origin())
                return tr(QStringLiteral("stats.from"), {{QStringLiteral("place"), placeLabel(o.origin)}});
    return tr(QStringLiteral("stats.from_all"));
}

QVariantList StatsView::origins() const
{
    QVariantList out;
    // With no origin chosen, no entry is checked. A place with three runs is labelled with its
    // name and "(3)".
    const std::optional<QString> chosen = m_prefs ? m_prefs->origin() : std::nullopt;
    for (const OriginCount &o : built().origins) {
        const QString key = o.origin.key();
        out << QVariantMap{{QStringLiteral("key"), key},
                           {QStringLiteral("label"), placeLabel(o.origin) + QStringLiteral(" (")
                                                         + QString::number(o.count) + QLatin1Char(')')},
                           {QStringLiteral("checked"), chosen && *chosen == key}};
    }
    return out;
}

QString StatsView::body() const
{
    // "empty" means nothing is recorded at all; "filtered" means there are runs, but none passes
    // the chosen period and origin.
    if (!hasRuns())
        return QStringLiteral("empty");
    return built().groups.isEmpty() ? QStringLiteral("filtered") : QStringLiteral("list");
}

QVariantList StatsView::tiles() const
{
    // Totals of the filtered groups, so the tiles follow the period and origin just as the rows
    // do.
    const StatsTotals t = StatsTotals::of(built().groups);
    const auto tile = [this](const char *name, const QString &value) {
        return QVariantMap{{QStringLiteral("key"), QStringLiteral("kpi-") + QLatin1String(name)},
                           {QStringLiteral("label"), tr(QStringLiteral("stats.kpi.") + QLatin1String(name)).toUpper()},
                           {QStringLiteral("value"), value}};
    };
    // The share is taken of the decided runs, not of all: 3 ok out of 4 decided is 0.75 even if
    // there were 5 runs. With none decided there is no share, which also avoids dividing by zero.
    const std::optional<double> success = t.decided > 0 ? std::optional(double(t.ok) / double(t.decided)) : std::nullopt;
    return {tile("runs", QString::number(t.runs)), tile("success", percentText(success)),
            tile("time", tr(spanText(t.time))), tile("traffic", formatBytes(t.traffic))};
}

QString StatsView::sortTitle() const { return tr(QStringLiteral("stats.sort.") + sort()); }

QString StatsView::sortExplain() const { return tr(QStringLiteral("stats.explain.") + sort()); }

// Leaves out the measure that the list is sorted by, since rows() already gives it as "measure";
// the run count stays in every case. Figures without data are skipped, except the success rate,
// which is left to percentText().
QString StatsView::summaryOf(const StatsGroup &g, StatsSort sort) const
{
    QStringList parts;
    parts << (m_ui ? m_ui->plural(QStringLiteral("stats.runs"), double(g.runs)) : QString::number(g.runs));
    if (sort != StatsSort::success)
        parts << percentText(g.successRate());
    if (sort != StatsSort::connectTime && g.medianConnectMs)
        parts << secondsText(g.medianConnectMs);
    if (sort != StatsSort::throughput && g.peakIn > 0)
        parts << tr(QStringLiteral("stats.peak_short"), {{QStringLiteral("rate"), formatRate(g.peakIn)}});
    if (sort != StatsSort::time && g.time > 0)
        parts << tr(spanText(g.time));
    if (sort != StatsSort::traffic && g.in + g.out > 0)
        parts << formatBytes(g.in + g.out);
    return parts.join(kDot);
}

QVariantList StatsView::rows() const
{
    QVariantList out;
    // Without preferences there is no sort to pick the measure by, so there are no rows. Otherwise
    // the rows keep the order of the groups, and the bars are scaled against their largest
    // measure.
    if (!m_prefs)
        return out;
    const StatsSort sort = m_prefs->sort();
    const Built &b = built();
    const Translate translate = [this](const QString &key, const QVariantMap &args) { return tr(key, args); };
    for (const StatsGroup &g : b.groups) {
        // A group without the measure draws an empty bar.
        const double fraction = std::clamp(barFraction(g, sort, b.largest).value_or(0.0), 0.0, 1.0);
        out << QVariantMap{{QStringLiteral("code"), g.country},
                           {QStringLiteral("measure"), measureText(g, sort, translate)},
                           {QStringLiteral("fraction"), fraction},
                           {QStringLiteral("summary"), summaryOf(g, sort)}};
    }
    return out;
}

QString StatsView::footnote() const
{
    return tr(QStringLiteral("stats.footnote"), {{QStringLiteral("n"), QString::number(CountryStats::kKeep)}});
}

int StatsView::kpiColumns(double width) { return width >= kFourTilesFrom ? 4 : 2; }

double StatsView::kpiTileWidth(double width)
{
    const int columns = kpiColumns(width);
    // Four columns have three gaps between them, so three gaps come off the width before it is
    // split by four; two columns lose one. A width smaller than the gaps gives 0, not a negative
    // size.
    return std::max(0.0, (width - (columns - 1) * kTileGap) / columns);
}

QVariantMap StatsView::details(const QString &code) const
{
    const Built &b = built();
    // Searches the filtered groups, so the figures agree with the row that was opened; a country
    // that the filter hides gives an empty map.
    const auto it = std::find_if(b.groups.cbegin(), b.groups.cend(), [&](const StatsGroup &g) { return g.country == code; });
    if (it == b.groups.cend())
        return {};
    const StatsGroup &g = *it;
    QVariantList lines;
    // The short name builds both the item key and the translation key: "runs" gives
    // "stats-detail-runs" and "stats.detail.runs".
    const auto line = [&](const char *name, const QString &value) {
        lines << QVariantMap{{QStringLiteral("key"), QStringLiteral("stats-detail-") + QLatin1String(name)},
                             {QStringLiteral("label"), tr(QStringLiteral("stats.detail.") + QLatin1String(name))},
                             {QStringLiteral("value"), value}};
    };
    const auto downUp = [this](const QString &down, const QString &up) {
        return tr(QStringLiteral("stats.down_up"), {{QStringLiteral("down"), down}, {QStringLiteral("up"), up}});
    };
    line("runs", QString::number(g.runs));
    line("outcomes", tr(QStringLiteral("stats.detail.outcomes_value"),
                        {{QStringLiteral("ok"), g.ok}, {QStringLiteral("failed"), g.failed()},
                         {QStringLiteral("cancelled"), g.cancelled}}));
    line("success", percentText(g.successRate()));
    line("connect_median", secondsText(g.medianConnectMs));
    line("connect_best", secondsText(g.bestConnectMs));
    line("tried", oneDecimal(g.averageTried));
    // A peak in either direction is enough to show both, so the other one may read as a zero rate.
    line("peak", g.peakIn > 0 || g.peakOut > 0 ? downUp(formatRate(g.peakIn), formatRate(g.peakOut)) : noFigure());
    line("average", g.averageIn > 0 ? formatRate(g.averageIn) : noFigure());
    line("time", tr(spanText(g.time)));
    line("traffic", downUp(formatBytes(g.in), formatBytes(g.out)));
    // The age counts from the moment of the last rebuild, the same one that bounds the period, so
    // it stands still until the next change.
    line("last", tr(ageLabel(g.last, b.now)));
    return {{QStringLiteral("code"), g.country}, {QStringLiteral("lines"), lines}};
}

void StatsView::setSort(const QString &name)
{
    guarded("choosing a statistics sort", [&] {
        // A name that matches no sort is ignored and the current sort stays.
        if (const auto sort = statsSortFromName(name); sort && m_prefs)
            m_prefs->setSort(*sort);
    });
}

void StatsView::setPeriod(const QString &name)
{
    guarded("choosing a statistics period", [&] {
        if (const auto period = statsPeriodFromName(name); period && m_prefs)
            m_prefs->setPeriod(*period);
    });
}

void StatsView::setOrigin(const QString &key)
{
    guarded("choosing a statistics origin", [&] {
        // The key is one from origins(); it is stored without checking that a run with it exists.
        if (m_prefs)
            m_prefs->setOrigin(key);
    });
}

void StatsView::showAllOrigins()
{
    guarded("showing every statistics origin", [&] {
        if (m_prefs)
            m_prefs->setOrigin(std::nullopt);
    });
}

void StatsView::resetHistory()
{
    guarded("resetting the statistics", [&] {
        if (!m_stats)
            return;
        // Comes before the message: if clearing throws, guarded() logs it and "stats.reset_done"
        // is not shown.
        m_stats->clear();
        if (m_ui) {
            m_ui->snack()->hide();
            m_ui->showSnack(QStringLiteral("stats.reset_done"));
        }
    });
}

} // namespace lumaris::app
