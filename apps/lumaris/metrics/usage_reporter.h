#pragma once
// Reports the usage ledger's days to the API and keeps its answer: at
// start, every 10 minutes while a session is open and when a session ends,
// only with consent and only when the days differ from the last report the
// API acknowledged. Failures are retried with a growing delay; an answer
// with the mode "off" pauses reporting until the next start.

#include <lumaris_api/usage_report.h>
#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <vector>

namespace lumaris::app {

class Preferences;
class UsageLedger;

// The earliest plausible installation time: no install predates this.
Instant installationFloor();

// The installation time: the stored "first_run_at" when it is plausible
// (after the floor and not after now), else the earliest plausible
// candidate, else now; a new choice is stored only when it is plausible.
QCoro::Task<Instant> firstRunAt(Preferences &preferences, std::vector<std::optional<Instant>> candidates,
                                Clock &clock = systemClock());

// The local offset from UTC in whole minutes, east positive.
int localOffsetMinutes(Instant at);

class UsageReporter : public QObject {
    Q_OBJECT
public:
    using EnabledCheck = std::function<bool()>;
    using UsageSender = std::function<QCoro::Task<api::UsageAnswer>(api::UsageReport report)>;
    using OffsetReader = std::function<int()>;

    static constexpr Duration kPeriod = std::chrono::seconds(600);
    static constexpr Duration kSpacing = std::chrono::seconds(120);
    static constexpr Duration kRetryBase = std::chrono::seconds(120);
    static constexpr int kRetryMaxDoublings = 10;
    static constexpr Duration kRetryCap = std::chrono::seconds(3600);
    static constexpr Duration kRateLimitedWait = std::chrono::seconds(600);
    static constexpr Duration kRefusedWait = std::chrono::seconds(3600);
    static constexpr Duration kInvalidWait = std::chrono::seconds(3600);
    static constexpr const char *kStateKey = "usage_report";

    // `offset` none: the system zone's offset now.
    UsageReporter(EnabledCheck enabled, Instant installedAt, UsageLedger &ledger, UsageSender sender,
                  Preferences &preferences, Clock &clock = systemClock(), OffsetReader offset = {},
                  QObject *parent = nullptr);
    ~UsageReporter() override;

    // Once: restores the stored state, listens to the ledger, reports.
    void start();
    // Reports now, or as soon as the spacing allows.
    void report(const QString &reason);
    // The debug action: sends at once, whatever the spacing, pause and pending state.
    QCoro::Task<Json> reportNow();

    bool hasPending() const;
    bool paused() const { return m_paused; }
    int failures() const { return m_failures; }
    const std::optional<api::UsageAnswer> &answer() const { return m_answer; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    // The state object for the automation state and the debug tools.
    Json toJson() const;

signals:
    // After every finished send.
    void changed();

private:
    void onLedgerChanged();
    void startPeriodic();
    void schedule(Duration wait, const QString &reason);
    QCoro::Task<> send(QString reason);
    void retry(const QString &reason, Duration least);
    void persist();
    void restore();
    QString fingerprintOf(const QList<api::UsageDay> &days) const;

    EnabledCheck m_enabled;
    Instant m_installedAt;
    UsageLedger *m_ledger;
    UsageSender m_sender;
    Preferences *m_preferences;
    Clock *m_clock;
    OffsetReader m_offset;

    std::optional<api::UsageAnswer> m_answer;
    std::optional<Instant> m_answeredAt;
    std::optional<QString> m_acked;
    std::optional<Instant> m_ackedAt;
    std::optional<MonotonicTime> m_lastTry;
    std::optional<MonotonicTime> m_retryAt;
    std::optional<Instant> m_retryAtWall; // the same moment, for the state object
    int m_failures = 0;
    std::optional<QString> m_lastError;
    bool m_paused = false;
    bool m_sending = false;
    bool m_again = false;
    bool m_started = false;
    bool m_sessionOpen = false;
    TimerHandle m_periodic;
    TimerHandle m_oneShot;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace lumaris::app
