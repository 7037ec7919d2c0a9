#pragma once
// The country list the screens show: load phase, the shown session, the last
// error, the search filter, and the timers that refresh the list while the
// app is in the foreground. Rows are the countries that match the query.

#include "session_manager.h"

#include <lumaris_base/clock.h>

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <functional>
#include <optional>

namespace lumaris::app {

enum class CountriesPhase { idle, loading, ready, failed };
QString countriesPhaseName(CountriesPhase phase);

class CountriesModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the app")
    Q_PROPERTY(QString phase READ phaseName NOTIFY changed)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY changed)
    Q_PROPERTY(QString source READ sourceName NOTIFY changed)
    Q_PROPERTY(int count READ rowCount NOTIFY changed)

public:
    static constexpr Duration kForegroundPeriod = std::chrono::seconds(300);
    static constexpr Duration kForegroundMaxAge = std::chrono::minutes(30);
    static constexpr Duration kResumeMaxAge = std::chrono::minutes(15);

    enum Role { CodeRole = Qt::UserRole + 1, NameRole, ServersRole, ContinentRole, TcpRole, UdpRole, UptimeRole, BestRttRole };

    CountriesModel(SessionManager &sessions, Clock &clock = systemClock(), QObject *parent = nullptr);
    ~CountriesModel() override;

    // True while the list must not be refreshed (a connect or disconnect runs).
    void setHold(std::function<bool()> hold) { m_hold = std::move(hold); }

    CountriesPhase phase() const { return m_phase; }
    QString phaseName() const { return countriesPhaseName(m_phase); }
    const std::optional<api::SessionSnapshot> &snapshot() const { return m_snapshot; }
    std::exception_ptr lastError() const { return m_lastError; }
    QString lastErrorText() const;
    QString sourceName() const;
    bool started() const { return m_started; }
    QString query() const { return m_query; }
    void setQuery(const QString &query);

    QCoro::Task<> start();
    QCoro::Task<> refresh();
    QCoro::Task<> refreshIfOlder(Duration maxAge);
    void setForeground(bool foreground);
    void onSession(const api::SessionSnapshot &snapshot);
    // The shown catalogue's countries that match the query, in catalogue order.
    QList<api::CountryInfo> filtered() const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    Q_INVOKABLE void refreshNow();

signals:
    void changed();

private:
    void notify();

    SessionManager &m_sessions;
    Clock *m_clock;
    std::function<bool()> m_hold;
    bool m_started = false;
    CountriesPhase m_phase = CountriesPhase::idle;
    std::optional<api::SessionSnapshot> m_snapshot;
    std::exception_ptr m_lastError;
    QString m_query;
    QList<api::CountryInfo> m_rows;
    TimerHandle m_timer;
};

} // namespace lumaris::app
