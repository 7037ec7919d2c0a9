#pragma once
// The statistics history behind the statistics screen: one compact record
// per finished connect run, newest added first, at most 1,000, kept in
// "country_stats.json". It follows the metrics recorder (which keeps only
// 15 runs) and copies each run once it has finished and its session, if
// any, has ended, with the place the user connected from when the run was
// first seen.

#include "core/json_file_store.h"

#include <lumaris_api/server_catalog.h>
#include <lumaris_base/async.h>
#include <lumaris_base/json.h>
#include <lumaris_base/time.h>

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace lumaris::app {

class MetricsRecorder;
struct ConnectRun;

// Where the user was when a run started (rounded by the provider).
struct RunOrigin {
    std::optional<QString> country;
    std::optional<QString> city;
    std::optional<double> lat;
    std::optional<double> lon;

    // "<country>|<city>", a missing part empty.
    QString key() const;
    Json toJson() const;
    static RunOrigin fromJson(const Json &value);
    // The summary of the API's client location: none when it knows neither
    // country nor city; coordinates rounded to one decimal, half away from zero.
    static std::optional<RunOrigin> fromLocation(const std::optional<api::ClientLocation> &location);
    bool operator==(const RunOrigin &) const = default;
};

// One statistics record.
struct StatsRun {
    QString id;
    QString country;
    Instant at;
    QString result;
    std::optional<qint64> connectMs;
    qint64 tried = 0;
    std::optional<QString> proto;
    qint64 sessionS = 0;
    qint64 in = 0;
    qint64 out = 0;
    qint64 peakIn = 0;
    qint64 peakOut = 0;
    std::optional<RunOrigin> from;
    std::optional<QString> profile;

    // None while the run has no result or its session is still open.
    static std::optional<StatsRun> fromConnectRun(const ConnectRun &run, const std::optional<RunOrigin> &origin);
    Json toJson() const;
    // Raises ApiParseException.
    static StatsRun fromJson(const Json &value);
    // Country, time, protocol and profile do not take part.
    bool operator==(const StatsRun &other) const;
};

class CountryStatsStore {
public:
    virtual ~CountryStatsStore() = default;
    virtual QCoro::Task<QList<StatsRun>> load() = 0;
    virtual QCoro::Task<> save(QList<StatsRun> runs) = 0;
};

// A file that is not JSON or holds a record that does not read is set aside
// before anything is saved over it; one that cannot be read is never saved
// over in this run.
class CountryStatsFileStore final : public CountryStatsStore {
public:
    static constexpr const char *kFileName = "country_stats.json";
    explicit CountryStatsFileStore(QString path, FileWriteOptions options = {});
    QCoro::Task<QList<StatsRun>> load() override;
    QCoro::Task<> save(QList<StatsRun> runs) override;
    const QString &path() const { return m_file.path(); }

    static QList<StatsRun> decode(const Json &object);

private:
    JsonFileStore m_file;
};

class CountryStatsMemoryStore final : public CountryStatsStore {
public:
    QCoro::Task<QList<StatsRun>> load() override;
    QCoro::Task<> save(QList<StatsRun> runs) override;

private:
    QList<StatsRun> m_runs;
};

class CountryStats : public QObject {
    Q_OBJECT
public:
    using OriginOf = std::function<std::optional<RunOrigin>()>;
    static constexpr int kKeep = 1000;

    CountryStats(OriginOf originOf, std::shared_ptr<CountryStatsStore> store, QObject *parent = nullptr);

    QCoro::Task<> load();
    // Follows the recorder's changes with sync, and syncs at once.
    void attach(MetricsRecorder &recorder);
    void sync();
    // Adds or replaces one record by id (a stored origin stays); true when
    // the list changed. Neither saves nor notifies.
    bool add(const StatsRun &run);
    // Adds each; one save and one notification when any changed the list.
    void addAll(const QList<StatsRun> &runs);
    void clear();
    void save();
    // {"keep": 1000, "runs": <count>}.
    Json summary() const;
    // Newest added first; a list handed out never changes.
    const QList<StatsRun> &runs() const { return m_runs; }
    SharedFuture<void> saved() const { return m_saveChain; }

signals:
    void changed();

private:
    OriginOf m_originOf;
    std::shared_ptr<CountryStatsStore> m_store;
    QList<StatsRun> m_runs;
    std::map<QString, std::optional<RunOrigin>> m_pendingOrigins;
    QPointer<MetricsRecorder> m_recorder;
    QMetaObject::Connection m_listening;
    SharedFuture<void> m_saveChain;
};

} // namespace lumaris::app
