#pragma once
// The two developer screens' view models: the debug screen (the build's
// identity, the usage meter, and every debug setting and action, grouped)
// and the log viewer (the recent log lines, newest first, shown as plain
// text and copied all at once).

#include "app_root.h"

#include "metrics/usage_ledger.h"

#include <lumaris_api/usage_report.h>
#include <lumaris_base/json.h>
#include <lumaris_base/time.h>

#include <QObject>
#include <QPointer>
#include <QTimeZone>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <utility>

namespace lumaris::app {

class UsageReporter;

// The compact JSON text of a result; past 160 characters its first 157 and "…".
QString debugResultText(const Json &value);
// "2026-10-05 14:03" in the given zone (the local one by default).
QString formatLocalMinute(Instant at, const QTimeZone &zone = QTimeZone::systemTimeZone());

// What the usage meter shows, read from the usage reporter and its ledger.
struct UsageMeterFacts {
    Instant installedAt;
    std::optional<api::UsageAnswer> answer;
    bool paused = false;
    std::optional<Instant> answeredAt;
    std::optional<QString> lastError;
    std::optional<Instant> nextTry;
    bool pending = false;
    QList<UsageBucket> ledgerDays;
};
UsageMeterFacts usageMeterFacts(const UsageReporter &reporter);
InfoRows usageMeterRows(const UsageMeterFacts &facts, const QTimeZone &zone = QTimeZone::systemTimeZone());

// The debug screen's state: the action started from it that has not ended,
// and the rows and sections it shows. An action still running when the
// screen goes keeps running; its result is then not shown.
class DebugScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumaris::app::AppRoot *root READ root WRITE setRoot NOTIFY changed)
    // [{label, value}]
    Q_PROPERTY(QVariantList buildRows READ buildRows NOTIFY changed)
    Q_PROPERTY(QVariantList meterRows READ meterRows NOTIFY meterChanged)
    // [{group, settings: [{id, options, value, inForce}], actions: [{id, icon, destructive}]}]
    Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)
    Q_PROPERTY(QString runningAction READ runningAction NOTIFY changed)
public:
    using QObject::QObject;
    AppRoot *root() const { return m_root; }
    void setRoot(AppRoot *root);
    QVariantList buildRows() const { return m_buildRows; }
    QVariantList meterRows() const;
    QVariantList sections() const;
    QString runningAction() const { return m_running.value_or(QString()); }

    Q_INVOKABLE bool isDestructive(const QString &id) const;
    // Runs the action (after the screen's confirmation of a destructive
    // one); nothing while another action of this screen runs.
    Q_INVOKABLE void run(const QString &id);
    // Changes a setting; a refusal shows "debug.busy".
    Q_INVOKABLE void choose(const QString &id, const QString &option);

signals:
    void changed();
    void meterChanged();

private:
    QCoro::Task<> runTask(QString id);
    QCoro::Task<> chooseTask(QString id, QString option);
    void showText(const QString &text);

    QPointer<AppRoot> m_root;
    QVariantList m_buildRows;
    std::optional<QString> m_running;
};

// The log viewer: the number of lines when the page was made, each line
// read from the ring when its item is made (newest first), and its tone.
class LogViewer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumaris::app::AppRoot *root READ root WRITE setRoot NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
public:
    using QObject::QObject;
    AppRoot *root() const { return m_root; }
    void setRoot(AppRoot *root);
    int count() const { return m_count; }
    // The line at position `index` from the newest end of the ring now.
    Q_INVOKABLE QString lineAt(int index) const;
    // "error" for SEVERE and SHOUT lines, "warning" for WARNING lines, else "normal".
    Q_INVOKABLE QString toneAt(int index) const;
    // Every line, oldest first, joined by line feeds, on the clipboard.
    Q_INVOKABLE void copyAll() const;

    static QString toneOf(const QString &line);

signals:
    void changed();

private:
    QStringList lines() const;

    QPointer<AppRoot> m_root;
    int m_count = 0;
};

} // namespace lumaris::app
