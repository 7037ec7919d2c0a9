#include "stats_prefs.h"

#include "core/preferences.h"

#include <lumaris_base/async.h>
#include <lumaris_base/log.h>

#include <array>
#include <utility>

namespace lumaris::app {
namespace {

const Logger kLog(QStringLiteral("app.stats"));

constexpr std::array<std::pair<StatsSort, const char *>, 6> kSorts{{
    {StatsSort::connectTime, "connectTime"},
    {StatsSort::throughput, "throughput"},
    {StatsSort::success, "success"},
    {StatsSort::time, "time"},
    {StatsSort::traffic, "traffic"},
    {StatsSort::runs, "runs"},
}};
constexpr std::array<std::pair<StatsPeriod, const char *>, 3> kPeriods{{
    {StatsPeriod::week, "week"},
    {StatsPeriod::month, "month"},
    {StatsPeriod::all, "all"},
}};

template <class E, size_t N> QString nameIn(const std::array<std::pair<E, const char *>, N> &table, E value)
{
    for (const auto &[v, name] : table)
        if (v == value)
            return QString::fromLatin1(name);
    return QString();
}

template <class E, size_t N> std::optional<E> valueIn(const std::array<std::pair<E, const char *>, N> &table,
                                                      const QString &name)
{
    for (const auto &[v, n] : table)
        if (name == QLatin1String(n))
            return v;
    return std::nullopt;
}

} // namespace

QString statsSortName(StatsSort sort) { return nameIn(kSorts, sort); }
std::optional<StatsSort> statsSortFromName(const QString &name) { return valueIn(kSorts, name); }
QString statsPeriodName(StatsPeriod period) { return nameIn(kPeriods, period); }
std::optional<StatsPeriod> statsPeriodFromName(const QString &name) { return valueIn(kPeriods, name); }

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
    m_origin = preferences.getString(QString::fromLatin1(kOriginKey));
}

void StatsPrefs::setSort(StatsSort sort)
{
    if (sort == m_sort)
        return;
    m_sort = sort;
    spawn(m_preferences->setString(QString::fromLatin1(kSortKey), statsSortName(sort)), kLog,
          QStringLiteral("saving the statistics sort"));
    emit changed();
}

void StatsPrefs::setPeriod(StatsPeriod period)
{
    if (period == m_period)
        return;
    m_period = period;
    spawn(m_preferences->setString(QString::fromLatin1(kPeriodKey), statsPeriodName(period)), kLog,
          QStringLiteral("saving the statistics period"));
    emit changed();
}

void StatsPrefs::setOrigin(const std::optional<QString> &origin)
{
    if (origin == m_origin)
        return;
    m_origin = origin;
    if (origin)
        spawn(m_preferences->setString(QString::fromLatin1(kOriginKey), *origin), kLog,
              QStringLiteral("saving the statistics origin"));
    else
        spawn(m_preferences->remove(QString::fromLatin1(kOriginKey)), kLog,
              QStringLiteral("removing the statistics origin"));
    emit changed();
}

QCoro::Task<> StatsPrefs::reset()
{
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
