#pragma once
// Where the metrics recorder keeps its runs: "metrics.json" in the
// application-support folder, or memory when that folder is unknown.

#include "metrics_records.h"

#include "core/json_file_store.h"

#include <QCoro/QCoroTask>
#include <QList>

namespace lumaris::app {

class MetricsStore {
public:
    virtual ~MetricsStore() = default;
    // The stored runs in stored order (newest first); empty when nothing
    // usable is stored.
    virtual QCoro::Task<QList<ConnectRun>> load() = 0;
    // Completes when the whole list is kept; a write failure raises.
    virtual QCoro::Task<> save(QList<ConnectRun> runs) = 0;
};

// {"format": 1, "runs": [...]} through the JSON file store. A file that is
// not JSON or holds a run that does not read is set aside before anything
// is saved over it; one that cannot be read is never saved over in this run.
class MetricsFileStore final : public MetricsStore {
public:
    static constexpr const char *kFileName = "metrics.json";

    explicit MetricsFileStore(QString path, FileWriteOptions options = {});
    QCoro::Task<QList<ConnectRun>> load() override;
    QCoro::Task<> save(QList<ConnectRun> runs) override;
    const QString &path() const { return m_file.path(); }

    // The runs of a metrics file object; raises ApiParseException.
    static QList<ConnectRun> decode(const Json &object);
    static Json encode(const QList<ConnectRun> &runs);

private:
    JsonFileStore m_file;
};

class MetricsMemoryStore final : public MetricsStore {
public:
    QCoro::Task<QList<ConnectRun>> load() override;
    QCoro::Task<> save(QList<ConnectRun> runs) override;

private:
    QList<ConnectRun> m_runs;
};

} // namespace lumaris::app
