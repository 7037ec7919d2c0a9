#pragma once
// The app-wide queue of anonymous metric values: any service records a
// value or counts an occurrence under a name with text tags. Entries are
// kept in memory and in "telemetry.json" and sent in batches to the API.
// It also keeps the reported keys with which the metrics mapper reports
// each run, session, cause and gap only once. Nothing is queued and nothing
// is sent without the user's consent.

#include "core/json_file_store.h"

#include <lumaris_api/api_answers.h>
#include <lumaris_api/api_client.h>
#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>

#include <QMap>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace lumaris::app {

using MetricTags = QMap<QString, QString>;

struct TelemetryEntry {
    QString name;
    MetricTags tags;
    double value = 0;
    Instant at; // a merged count keeps the time of its first occurrence
    bool counter = false;

    // {"m", "l", "x", "at" (ms since 1970), "c": true for counters}.
    Json toJson() const;
    // {"m", "l", "x"}: what a batch carries.
    Json eventJson() const;
};

// "<name>|<key>=<value>,..." with the tags sorted by key.
QString metricKey(const QString &name, const MetricTags &tags);

class TelemetryStore {
public:
    virtual ~TelemetryStore() = default;
    // The stored object, or none (no file, or one that could not be read).
    virtual QCoro::Task<std::optional<Json>> load() = 0;
    virtual QCoro::Task<> save(Json object) = 0;
};

class TelemetryFileStore final : public TelemetryStore {
public:
    static constexpr const char *kFileName = "telemetry.json";
    explicit TelemetryFileStore(QString path, FileWriteOptions options = {});
    QCoro::Task<std::optional<Json>> load() override;
    QCoro::Task<> save(Json object) override;
    const QString &path() const { return m_file.path(); }

private:
    JsonFileStore m_file;
};

class TelemetryMemoryStore final : public TelemetryStore {
public:
    QCoro::Task<std::optional<Json>> load() override;
    QCoro::Task<> save(Json object) override;

private:
    std::optional<Json> m_object;
};

class TelemetryQueue final : public api::TelemetrySink {
public:
    using EnabledCheck = std::function<bool()>;
    using MetricsSender = std::function<QCoro::Task<api::MetricsAnswer>(Json events)>;

    static constexpr int kMaxEntries = 500;
    static constexpr int kMaxValuesPerName = 100;
    static constexpr double kCounterLimit = 100;
    static constexpr Duration kSaveDelay = std::chrono::seconds(2);
    static constexpr Duration kSendPeriod = std::chrono::seconds(300);
    static constexpr Duration kSendSpacing = std::chrono::seconds(180);
    static constexpr int kBatchSize = 100;
    static constexpr Duration kMaxAge = std::chrono::hours(24 * 7);
    static constexpr int kKeptReportedKeys = 200;

    TelemetryQueue(EnabledCheck enabled, MetricsSender sender, std::shared_ptr<TelemetryStore> store,
                   Clock &clock = systemClock());
    ~TelemetryQueue() override;

    // Queues one value; nothing without consent, for a negative value or
    // one that is not finite.
    void record(const QString &name, const MetricTags &tags, double value) override;
    // Counts occurrences into a counter entry of at most 100.
    void count(const QString &name, const MetricTags &tags, int amount = 1) override;
    // False when the key was already known.
    bool markReported(const QString &key);
    void markAllReported(const QStringList &keys);
    // Loaded and holding neither entries nor reported keys.
    bool isFresh() const;
    // Uploads one batch; never fails towards the caller.
    QCoro::Task<> send();
    // Reads the store once at start.
    QCoro::Task<> load();
    // (Re)starts the 300 s send timer.
    void startPeriodicSend();
    // Writes the file now (the debounced save runs this).
    QCoro::Task<> save();

    // Readers.
    const std::vector<std::shared_ptr<TelemetryEntry>> &entries() const { return m_entries; }
    const QStringList &reportedKeys() const { return m_reported; }
    bool loaded() const { return m_loaded; }
    bool sending() const { return m_sending; }

private:
    bool enqueue(std::shared_ptr<TelemetryEntry> entry);
    void dropped(const QString &reason);
    void scheduleFlush();
    void removeSent(const std::vector<std::shared_ptr<TelemetryEntry>> &batch);
    void trimReported();

    EnabledCheck m_enabled;
    MetricsSender m_sender;
    std::shared_ptr<TelemetryStore> m_store;
    Clock *m_clock;
    std::vector<std::shared_ptr<TelemetryEntry>> m_entries;
    std::map<QString, std::shared_ptr<TelemetryEntry>> m_counterIndex;
    QStringList m_reported;
    TimerHandle m_saveTimer;
    TimerHandle m_periodicTimer;
    std::optional<MonotonicTime> m_lastSendAttempt;
    bool m_sending = false;
    bool m_loaded = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace lumaris::app
