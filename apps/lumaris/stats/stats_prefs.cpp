/*
 * Holds the statistics settings in memory and mirrors them to the preferences. The constructor
 * reads them once; after that the getters answer from the members. A setter ignores the present
 * value, otherwise it changes its member, starts the write without waiting for it and emits
 * changed, so listeners may run before the value is stored. reset does wait for its removals.
 */
#include "stats_prefs.h"

#include "core/preferences.h"

#include <lumaris_base/async.h>
#include <lumaris_base/log.h>
#include <lumaris_base/value_names.h>

namespace lumaris::app {
namespace {

const Logger kStatsPrefsLog(QStringLiteral("app.stats"));

// These texts are what the preferences hold. Renaming one makes a stored choice unreadable, and
// the constructor then falls back to the default.
constexpr ValueNames<StatsSort, 6> kSorts{{
    {StatsSort::connectTime, "connectTime"},
    {StatsSort::throughput, "throughput"},
    {StatsSort::success, "success"},
    {StatsSort::time, "time"},
    {StatsSort::traffic, "traffic"},
    {StatsSort::runs, "runs"},
}};
constexpr ValueNames<StatsPeriod, 3> kPeriods{{
    {StatsPeriod::week, "week"},
    {StatsPeriod::month, "month"},
    {StatsPeriod::all, "all"},
}};

} // namespace

QString statsSortName(StatsSort sort) { return nameInTable(kSorts, sort); }
std::optional<StatsSort> statsSortFromName(const QString &name) { return valueInTable(kSorts, name); }
QString statsPeriodName(StatsPeriod period) { return nameInTable(kPeriods, period); }
std::optional<StatsPeriod> statsPeriodFromName(const QString &name) { return valueInTable(kPeriods, name); }

std::optional<std::chrono::hours> statsPeriodLength(StatsPeriod period)
{
    switch (period) {
    case StatsPeriod::week:
        return std::chrono::hours(7 * 24);
    case StatsPeriod::month:
        return std::chrono::hours(30 * 24);
    case StatsPeriod::all:
        break;
    }
    return std::nullopt;
}

StatsPrefs::StatsPrefs(Preferences &preferences, QObject *parent) : QObject(parent), m_preferences(&preferences)
{
    if (const auto sort = preferences.getString(QString::fromLatin1(kSortKey)))
        m_sort = statsSortFromName(*sort).value_or(StatsSort::connectTime);
    if (const auto period = preferences.getString(QString::fromLatin1(kPeriodKey)))
        m_period = statsPeriodFromName(*period).value_or(StatsPeriod::all);
    // Taken as stored, without a check against the history. A key that no run has makes
    // StatsFilter::accepts refuse every run.
    m_origin = preferences.getString(QString::fromLatin1(kOriginKey));
}

void StatsPrefs::setSort(StatsSort sort)
{
    if (sort == m_sort)
        return;
    m_sort = sort;
    // The member is not rolled back when the write fails; the new order then lasts only as long as
    // this object.
    spawn(m_preferences->setString(QString::fromLatin1(kSortKey), statsSortName(sort)), kStatsPrefsLog,
          QStringLiteral("saving the statistics sort"));
    emit changed();
}

void StatsPrefs::setPeriod(StatsPeriod period)
{
    if (period == m_period)
        return;
    m_period = period;
    spawn(m_preferences->setString(QString::fromLatin1(kPeriodKey), statsPeriodName(period)), kStatsPrefsLog,
          QStringLiteral("saving the statistics period"));
    emit changed();
}

void StatsPrefs::setOrigin(const std::optional<QString> &origin)
{
    if (origin == m_origin)
        return;
    m_origin = origin;
    // No filter is stored as a missing key, which the constructor reads back as none. An empty
    // text would come back as a filter.
    if (origin)
        spawn(m_preferences->setString(QString::fromLatin1(kOriginKey), *origin), kStatsPrefsLog,
              QStringLiteral("saving the statistics origin"));
    else
        spawn(m_preferences->remove(QString::fromLatin1(kOriginKey)), kStatsPrefsLog,
              QStringLiteral("removing the statistics origin"));
    emit changed();
}

QCoro::Task<> StatsPrefs::reset()
{
    // The members change before the first wait, so the getters give the defaults while the
    // removals run. An exception from a removal skips the remaining ones and the signal.
    m_sort = StatsSort::connectTime;
    m_period = StatsPeriod::all;
    m_origin.reset();
    co_await m_preferences->remove(QString::fromLatin1(kSortKey));
    co_await m_preferences->remove(QString::fromLatin1(kPeriodKey));
    co_await m_preferences->remove(QString::fromLatin1(kOriginKey));
    emit changed();
}

Json StatsPrefs::toJson() const
{
    Json j = Json::object();
    j["sort"] = statsSortName(m_sort).toStdString();
    j["period"] = statsPeriodName(m_period).toStdString();
    j["origin"] = m_origin ? Json(m_origin->toStdString()) : Json(nullptr);
    return j;
}

} // namespace lumaris::app
