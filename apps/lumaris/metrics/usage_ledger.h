#pragma once
// Connected time, tunnel bytes and connects per local calendar day, derived
// from the recorder's sessions: after every change of the recorder each
// session books what it added since it was last booked, a span that crosses
// local midnight split over its days. The last few days are kept in
// "usage.json" and handed to the usage reporter.

#include "metrics_records.h"

#include "core/json_file_store.h"

#include <lumaris_api/usage_report.h>
#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>

#include <QDate>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTimeZone>

#include <map>
#include <memory>
#include <optional>

namespace lumaris::app {

class MetricsRecorder;

// One ledger day.
struct UsageBucket {
    QString day; // "YYYY-MM-DD", local
    qint64 ms = 0;
    qint64 bytes = 0;
    qint64 connects = 0;
    bool operator==(const UsageBucket &) const = default;
};

// How far one session is booked.
struct UsageSessionMark {
    Instant at;       // the session time up to which time is booked
    qint64 bytes = 0; // the session's byte total already accounted for
    bool ended = false;
    bool operator==(const UsageSessionMark &) const = default;
};

class UsageStore {
public:
    virtual ~UsageStore() = default;
    // The stored ledger object, or none (no file, or one that did not read).
    virtual QCoro::Task<std::optional<Json>> load() = 0;
    virtual QCoro::Task<> save(Json object) = 0;
};

// A file that is not JSON, or whose days or marks do not read, is set aside
// before anything is saved over it; one that cannot be read is never saved
// over in this run.
class UsageFileStore final : public UsageStore {
public:
    static constexpr const char *kFileName = "usage.json";
    explicit UsageFileStore(QString path, FileWriteOptions options = {});
    QCoro::Task<std::optional<Json>> load() override;
    QCoro::Task<> save(Json object) override;
    const QString &path() const { return m_file.path(); }

private:
    JsonFileStore m_file;
};

class UsageMemoryStore final : public UsageStore {
public:
    QCoro::Task<std::optional<Json>> load() override;
    QCoro::Task<> save(Json object) override;

private:
    std::optional<Json> m_object;
};

class UsageLedger : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxDays = 3;
    static constexpr Duration kSaveSpacing = std::chrono::seconds(60);
    // A clock set back by at most this keeps the mark where it is.
    static constexpr Duration kStepBackTolerance = std::chrono::seconds(300);

    UsageLedger(std::shared_ptr<UsageStore> store, Clock &clock = systemClock(),
                QTimeZone zone = QTimeZone::systemTimeZone(), QObject *parent = nullptr);

    // The days and marks of a ledger object; raises FormatError for an
    // element that breaks its rule.
    static void decode(const Json &object, QList<UsageBucket> &days, std::map<QString, UsageSessionMark> &marks);

    QCoro::Task<> load();
    // Books the recorder's sessions after each of its changes, and at once.
    void attach(MetricsRecorder &recorder);
    void sync();
    // The days to report, oldest first, within the UTC dates today-2 .. tomorrow.
    QList<api::UsageDay> reportDays() const;

    // Newest first.
    const QList<UsageBucket> &days() const { return m_days; }
    const std::map<QString, UsageSessionMark> &marks() const { return m_marks; }
    bool hasOpenSession() const { return m_openSession; }
    bool firstStart() const { return m_firstStart; }
    // {"v": 1, "days": [...], "sessions": {...}}.
    Json toJson() const;
    // The local date of an instant in the ledger's zone, as "YYYY-MM-DD".
    QString dayOf(Instant t) const;
    // Completes when every save asked for so far has ended.
    SharedFuture<void> saved() const { return m_saveChain; }

signals:
    void changed();

private:
    struct Booking {
        UsageSessionMark mark;
        bool booked = false;
        bool saveNow = false;
    };
    Booking book(const ConnectRun &run, const std::optional<UsageSessionMark> &old);
    bool bookSpan(Instant from, Instant to, qint64 bytes);
    void add(const QString &day, qint64 bytes, qint64 ms, qint64 connects);
    void applyWindow();
    QDate localDate(Instant t) const;
    // The first moment of the local day after the one `t` falls on.
    Instant nextDayStart(Instant t) const;
    QString windowStart() const;
    void save(bool forced);

    std::shared_ptr<UsageStore> m_store;
    Clock *m_clock;
    QTimeZone m_zone;
    QList<UsageBucket> m_days;
    std::map<QString, UsageSessionMark> m_marks;
    // When each mark was last moved forward in this run, on monotonic time:
    // the awake time since then caps the next span.
    std::map<QString, MonotonicTime> m_bookedAt;
    bool m_firstStart = true;
    bool m_openSession = false;
    std::optional<MonotonicTime> m_lastSave;
    SharedFuture<void> m_saveChain;
    QPointer<MetricsRecorder> m_recorder;
    QMetaObject::Connection m_listening;
};

} // namespace lumaris::app
