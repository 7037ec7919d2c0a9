/*
 * Turns the run list into one JSON object and back, and keeps it either through the JSON file
 * store or in memory. Loading hands decode() to the file store as its content check, so one run
 * that does not parse makes the whole read unusable, and the caller gets an empty list and a
 * logged warning. Saving encodes the complete list each time; nothing is appended.
 */
#include "metrics_store.h"

#include <lumaris_api/json_reader.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

namespace lumaris::app {
namespace {

const Logger kMetricsStoreLog(QStringLiteral("app.metrics"));

} // namespace

MetricsFileStore::MetricsFileStore(QString path, FileWriteOptions options) : m_file(std::move(path), std::move(options)) {}

QList<ConnectRun> MetricsFileStore::decode(const Json &object)
{
    const api::JsonReader r = api::JsonReader::from(Json(object));
    QList<ConnectRun> runs;
    if (!r.has(QStringLiteral("runs")))
        return runs;
    const Json list = r.array(QStringLiteral("runs"));
    for (size_t i = 0; i < list.size(); ++i) {
        const QString at = api::JsonReader::elementPath(QStringLiteral("runs"), qsizetype(i));
        if (!list[i].is_object())
            throw api::ApiParseException(QStringLiteral("expected object"), at);
        try {
            runs << ConnectRun::fromJson(list[i]);
        } catch (const api::ApiParseException &e) {
            // The inner path is relative to the run, so the element's path and a dot go in front
            // of it; an error without a path names just the element.
            throw api::ApiParseException(e.message(), e.path().isEmpty() ? at : at + QLatin1Char('.') + e.path());
        }
    }
    return runs;
}

Json MetricsFileStore::encode(const QList<ConnectRun> &runs)
{
    Json list = Json::array();
    for (const auto &run : runs)
        list.push_back(run.toJson());
    Json j = Json::object();
    j["format"] = 1;
    j["runs"] = list;
    return j;
}

QCoro::Task<QList<ConnectRun>> MetricsFileStore::load()
{
    QList<ConnectRun> runs;
    // The reference stays valid across the co_await because `runs` lives in this coroutine's
    // frame. When decode() throws, the assignment never happens and `runs` stays empty.
    const JsonFileStore::ContentCheck check = [&runs](const Json &object) { runs = decode(object); };
    const StoreRead read = co_await m_file.read(check);
    // A missing file is the normal first start: the empty list goes back without a warning.
    if (read.status == StoreReadStatus::ok || read.status == StoreReadStatus::missing)
        co_return runs;
    kMetricsStoreLog.warning(QStringLiteral("metrics file unreadable, starting empty: ") + describeError(read.error), read.error);
    co_return QList<ConnectRun>();
}

QCoro::Task<> MetricsFileStore::save(QList<ConnectRun> runs)
{
    const SharedFuture<void> saved = m_file.save(encode(runs));
    co_await saved;
}

// Returning through a const view copies the list, so the store keeps its runs for the next load.
QCoro::Task<QList<ConnectRun>> MetricsMemoryStore::load() { co_return std::as_const(m_runs); }

QCoro::Task<> MetricsMemoryStore::save(QList<ConnectRun> runs)
{
    m_runs = std::move(runs);
    co_return;
}

} // namespace lumaris::app
