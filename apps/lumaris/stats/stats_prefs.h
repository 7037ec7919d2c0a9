#pragma once
// The statistics screen's three settings in the preferences: sort order,
// period and origin filter. Change-notifying.

#include <lumaris_base/json.h>

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

namespace lumaris::app {

class Preferences;

enum class StatsSort { connectTime, throughput, success, time, traffic, runs };
enum class StatsPeriod { week, month, all };

QString statsSortName(StatsSort sort);
std::optional<StatsSort> statsSortFromName(const QString &name);
QString statsPeriodName(StatsPeriod period);
std::optional<StatsPeriod> statsPeriodFromName(const QString &name);
// A week is 7 x 24 hours, a month 30 x 24 hours; `all` has no length.
std::optional<std::chrono::hours> statsPeriodLength(StatsPeriod period);

class StatsPrefs : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kSortKey = "stats.sort";
    static constexpr const char *kPeriodKey = "stats.period";
    static constexpr const char *kOriginKey = "stats.origin";

    // Reads the three keys once; a text that is no value name gives the default.
    explicit StatsPrefs(Preferences &preferences, QObject *parent = nullptr);

    StatsSort sort() const { return m_sort; }
    StatsPeriod period() const { return m_period; }
    // A RunOrigin key, or none for all origins.
    const std::optional<QString> &origin() const { return m_origin; }

    void setSort(StatsSort sort);
    void setPeriod(StatsPeriod period);
    void setOrigin(const std::optional<QString> &origin);
    // Back to the defaults, the three keys removed one after another.
    QCoro::Task<> reset();
    // {"sort", "period", "origin"}.
    Json toJson() const;

signals:
    void changed();

private:
    Preferences *m_preferences;
    StatsSort m_sort = StatsSort::connectTime;
    StatsPeriod m_period = StatsPeriod::all;
    std::optional<QString> m_origin;
};

} // namespace lumaris::app
