#pragma once
// The statistics screen as QML binds it: the settings menus, the tiles, the
// explanation of the sort order, one row per country with its bar, the
// details of a country and the reset. Everything is computed afresh from the
// history whenever the history, the settings or the language change, with
// the time of that moment.

#include "ui_kit.h"

#include "stats/country_stats.h"
#include "stats/stats_groups.h"
#include "stats/stats_prefs.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace lumaris::app {

class StatsView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumaris::app::CountryStats *stats READ stats WRITE setStats NOTIFY changed)
    Q_PROPERTY(lumaris::app::StatsPrefs *prefs READ prefs WRITE setPrefs NOTIFY changed)
    Q_PROPERTY(lumaris::app::UiKit *ui READ ui WRITE setUi NOTIFY changed)
    // The history holds at least one record (the reset is offered).
    Q_PROPERTY(bool hasRuns READ hasRuns NOTIFY changed)
    Q_PROPERTY(QString resetBody READ resetBody NOTIFY changed)
    Q_PROPERTY(QString sort READ sort NOTIFY changed)
    Q_PROPERTY(QStringList sortValues READ sortValues CONSTANT)
    Q_PROPERTY(QString sortTooltip READ sortTooltip NOTIFY changed)
    Q_PROPERTY(QString period READ period NOTIFY changed)
    Q_PROPERTY(QStringList periodValues READ periodValues CONSTANT)
    // The origin button: shown, its label, whether an origin is set, and its
    // menu's places [{key, label, checked}].
    Q_PROPERTY(bool originShown READ originShown NOTIFY changed)
    Q_PROPERTY(QString originLabel READ originLabel NOTIFY changed)
    Q_PROPERTY(bool originSet READ originSet NOTIFY changed)
    Q_PROPERTY(QVariantList origins READ origins NOTIFY changed)
    // "empty" (no history), "filtered" (nothing passes the filter) or "list".
    Q_PROPERTY(QString body READ body NOTIFY changed)
    // [{key, label, value}] in display order.
    Q_PROPERTY(QVariantList tiles READ tiles NOTIFY changed)
    Q_PROPERTY(QString sortTitle READ sortTitle NOTIFY changed)
    Q_PROPERTY(QString sortExplain READ sortExplain NOTIFY changed)
    // [{code, measure, fraction (0..1), summary}] in display order.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(int rowCount READ rowCount NOTIFY changed)
    Q_PROPERTY(QString footnote READ footnote NOTIFY changed)
public:
    // Four tiles a row from this width on, else two.
    static constexpr double kFourTilesFrom = 520;
    static constexpr double kTileGap = 8;

    explicit StatsView(QObject *parent = nullptr);

    CountryStats *stats() const { return m_stats; }
    void setStats(CountryStats *stats);
    StatsPrefs *prefs() const { return m_prefs; }
    void setPrefs(StatsPrefs *prefs);
    UiKit *ui() const { return m_ui; }
    void setUi(UiKit *ui);

    bool hasRuns() const { return m_stats && !m_stats->runs().isEmpty(); }
    QString resetBody() const;
    QString sort() const;
    QStringList sortValues() const;
    QString sortTooltip() const;
    QString period() const;
    QStringList periodValues() const;
    bool originShown() const;
    QString originLabel() const;
    bool originSet() const { return m_prefs && m_prefs->origin(); }
    QVariantList origins() const;
    QString body() const;
    QVariantList tiles() const;
    QString sortTitle() const;
    QString sortExplain() const;
    QVariantList rows() const;
    int rowCount() const { return int(built().groups.size()); }
    QString footnote() const;

    Q_INVOKABLE static int kpiColumns(double width);
    Q_INVOKABLE static double kpiTileWidth(double width);

    // The details sheet of a shown country: {code, lines: [{key, label, value}]};
    // empty when the country is not shown.
    Q_INVOKABLE QVariantMap details(const QString &code) const;

    Q_INVOKABLE void setSort(const QString &name);
    Q_INVOKABLE void setPeriod(const QString &name);
    // A place's key; showAllOrigins lifts the filter.
    Q_INVOKABLE void setOrigin(const QString &key);
    Q_INVOKABLE void showAllOrigins();
    // Empties the history (after the user confirmed) and says so.
    Q_INVOKABLE void resetHistory();

signals:
    void changed();

private:
    struct Built {
        bool valid = false;
        Instant now;
        QList<StatsGroup> groups;
        QList<OriginCount> origins;
        double largest = 0;
    };
    const Built &built() const;
    void rebuild();
    QString tr(const QString &key, const QVariantMap &args = {}) const;
    QString tr(const KeyText &text) const { return tr(text.key, text.args); }
    QString summaryOf(const StatsGroup &group, StatsSort sort) const;

    QPointer<CountryStats> m_stats;
    QPointer<StatsPrefs> m_prefs;
    QPointer<UiKit> m_ui;
    mutable Built m_built;
};

} // namespace lumaris::app
