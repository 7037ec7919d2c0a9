/*
 * Holds metric values and counts as shared entries in one vector until send() uploads a batch from
 * its front and erases what the API has taken or refused for good. m_counterIndex points at the
 * counter entries that count() may still add to; send() closes them before they go out. Queued
 * entries, merged counts and new reported keys restart a short timer that writes a snapshot of the
 * queue, and load() appends that snapshot again at the next start. Timer callbacks and a resumed
 * send() check m_alive before touching the queue, which may be gone.
 */
#include "telemetry_queue.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <algorithm>
#include <cmath>

namespace lumaris::app {
namespace {

const Logger kTelemetryQueueLog(QStringLiteral("app.telemetry"));

// Stored times outside this many milliseconds from 1970 are not times we wrote.
constexpr qint64 kMaxStoredMillis = 8'640'000'000'000'000;

Json tagsJson(const MetricTags &tags)
{
    Json j = Json::object();
    for (auto it = tags.cbegin(); it != tags.cend(); ++it)
        j[it.key().toStdString()] = it.value().toStdString();
    return j;
}

// One stored entry, or none when any of its members is not as written.
std::optional<TelemetryEntry> entryFromJson(const Json &j)
{
    if (!j.is_object())
        return std::nullopt;
    const auto m = j.find("m");
    const auto l = j.find("l");
    const auto x = j.find("x");
    const auto at = j.find("at");
    if (m == j.end() || !m->is_string() || l == j.end() || !l->is_object() || x == j.end() || !x->is_number()
        || at == j.end() || !at->is_number_integer())
        return std::nullopt;
    TelemetryEntry e;
    e.name = jsonString(*m);
    for (auto it = l->begin(); it != l->end(); ++it) {
        if (!it.value().is_string())
            return std::nullopt;
        e.tags.insert(QString::fromStdString(it.key()), jsonString(it.value()));
    }
    e.value = x->get<double>();
    if (!std::isfinite(e.value))
        return std::nullopt;
    // An unsigned number beyond the signed range would turn negative in get<qint64>() and could
    // slip through the check below: 18446744073709551615 would read as -1. It is therefore
    // compared as unsigned first.
    if (at->is_number_unsigned() && at->get<quint64>() > quint64(kMaxStoredMillis))
        return std::nullopt;
    const qint64 ms = at->get<qint64>();
    if (ms > kMaxStoredMillis || ms < -kMaxStoredMillis)
        return std::nullopt;
    e.at = Instant::fromMillis(ms);
    const auto c = j.find("c");
    e.counter = c != j.end() && c->is_boolean() && c->get<bool>();
    return e;
}

} // namespace

Json TelemetryEntry::toJson() const
{
    Json j = Json::object();
    j["m"] = name.toStdString();
    j["l"] = tagsJson(tags);
    j["x"] = value;
    j["at"] = at.millis();
    if (counter)
        j["c"] = true;
    return j;
}

Json TelemetryEntry::eventJson() const
{
    Json j = Json::object();
    j["m"] = name.toStdString();
    j["l"] = tagsJson(tags);
    j["x"] = value;
    return j;
}

// QMap iterates in key order, so the order of insertion does not matter: b=2 and then a=1 under
// "x" give "x|a=1,b=2", and no tags give "x|".
QString metricKey(const QString &name, const MetricTags &tags)
{
    QStringList parts;
    for (auto it = tags.cbegin(); it != tags.cend(); ++it)
        parts << it.key() + QLatin1Char('=') + it.value();
    return name + QLatin1Char('|') + parts.join(QLatin1Char(','));
}

// ---- stores ----

TelemetryFileStore::TelemetryFileStore(QString path, FileWriteOptions options)
    : m_file(std::move(path), std::move(options))
{
}

QCoro::Task<std::optional<Json>> TelemetryFileStore::load()
{
    const StoreRead read = co_await m_file.read();
    if (read.status == StoreReadStatus::ok)
        co_return read.value;
    if (read.status != StoreReadStatus::missing)
        kTelemetryQueueLog.warning(QStringLiteral("telemetry file unreadable, starting empty: ") + describeError(read.error), read.error);
    co_return std::nullopt;
}

QCoro::Task<> TelemetryFileStore::save(Json object)
{
    const SharedFuture<void> saved = m_file.save(object);
    co_await saved;
}

QCoro::Task<std::optional<Json>> TelemetryMemoryStore::load() { co_return std::as_const(m_object); }

QCoro::Task<> TelemetryMemoryStore::save(Json object)
{
    m_object = std::move(object);
    co_return;
}

// ---- the queue ----

TelemetryQueue::TelemetryQueue(EnabledCheck enabled, MetricsSender sender, std::shared_ptr<TelemetryStore> store,
                               Clock &clock)
    : m_enabled(std::move(enabled)), m_sender(std::move(sender)), m_store(std::move(store)), m_clock(&clock)
{
}

// The flag is cleared first. Timer callbacks and a suspended send() hold their own copy of the
// pointer, so they can still read it once the members are gone.
TelemetryQueue::~TelemetryQueue()
{
    *m_alive = false;
    m_saveTimer.cancel();
    m_periodicTimer.cancel();
}

void TelemetryQueue::record(const QString &name, const MetricTags &tags, double value)
{
    // 1. Infinity would be written as null, and a batch holding it refused as a whole.
    if (!m_enabled() || !std::isfinite(value) || value < 0)
        return;
    // 2.
    const auto sameName = std::count_if(m_entries.begin(), m_entries.end(),
                                        [&](const auto &e) { return !e->counter && e->name == name; });
    // The cap goes by name across all tags and leaves counters out. With 100 values waiting, the
    // next one is lost and only raises the "per_metric_cap" counter.
    if (sameName >= kMaxValuesPerName) {
        dropped(QStringLiteral("per_metric_cap"));
        return;
    }
    // 3.
    enqueue(std::make_shared<TelemetryEntry>(TelemetryEntry{name, tags, value, m_clock->now(), false}));
}

void TelemetryQueue::count(const QString &name, const MetricTags &tags, int amount)
{
    // 1.
    if (!m_enabled() || amount <= 0)
        return;
    // 2.
    const QString key = metricKey(name, tags);
    const auto merged = m_counterIndex.find(key);
    // At the limit a new entry takes over the key: 95 + 5 still merges into 100, but 95 + 6 leaves
    // the 95 in the queue and starts a new entry at 6. A first amount of 250 is clamped to 100
    // below.
    if (merged != m_counterIndex.end() && merged->second->value + amount <= kCounterLimit) {
        merged->second->value += amount;
        scheduleFlush();
        return;
    }
    // 3.
    auto entry = std::make_shared<TelemetryEntry>(
        TelemetryEntry{name, tags, double(std::clamp(amount, 1, int(kCounterLimit))), m_clock->now(), true});
    // An entry that the full queue refused must not be indexed, or later counts would merge into
    // something that is never sent.
    if (enqueue(entry))
        m_counterIndex[key] = entry;
}

bool TelemetryQueue::enqueue(std::shared_ptr<TelemetryEntry> entry)
{
    if (int(m_entries.size()) >= kMaxEntries) {
        dropped(QStringLiteral("queue_full"));
        return false;
    }
    m_entries.push_back(std::move(entry));
    scheduleFlush();
    return true;
}

// Adds to m_entries directly, since enqueue() would call back here when the queue is full. The
// vector can therefore grow past kMaxEntries by a drop counter. No save is started from here; the
// new count goes into the next one.
void TelemetryQueue::dropped(const QString &reason)
{
    const MetricTags tags{{QStringLiteral("reason"), reason}};
    const QString key = metricKey(QStringLiteral("dropped"), tags);
    if (const auto it = m_counterIndex.find(key); it != m_counterIndex.end()) {
        it->second->value += 1;
        return;
    }
    auto entry = std::make_shared<TelemetryEntry>(TelemetryEntry{QStringLiteral("dropped"), tags, 1, m_clock->now(), true});
    m_entries.push_back(entry);
    m_counterIndex[key] = entry;
}

// Each call starts the delay anew, so changes at 0, 1 and 2.5 seconds lead to a single write at
// 4.5 seconds.
void TelemetryQueue::scheduleFlush()
{
    m_saveTimer.cancel();
    const std::shared_ptr<bool> alive = m_alive;
    m_saveTimer = m_clock->schedule(kSaveDelay, [this, alive] {
        if (*alive)
            spawn(save(), kTelemetryQueueLog, QStringLiteral("telemetry save"));
    });
}

QCoro::Task<> TelemetryQueue::save()
{
    m_saveTimer.cancel();
    Json entries = Json::array();
    // Drop counters can lie beyond kMaxEntries and are then not written, just as load() stops at
    // that number. The object is complete before the co_await, so later changes cannot mix into
    // it.
    for (size_t i = 0; i < m_entries.size() && i < size_t(kMaxEntries); ++i)
        entries.push_back(m_entries[i]->toJson());
    Json reported = Json::array();
    for (const QString &key : std::as_const(m_reported))
        reported.push_back(key.toStdString());
    Json object = Json::object();
    object["v"] = 1;
    object["entries"] = entries;
    object["reported"] = reported;
    try {
        co_await m_store->save(std::move(object));
    } catch (const std::exception &e) {
        kTelemetryQueueLog.warning(QStringLiteral("telemetry not saved: ") + describeError(e), e);
    }
}

void TelemetryQueue::trimReported()
{
    if (m_reported.size() > kKeptReportedKeys)
        m_reported.remove(0, m_reported.size() - kKeptReportedKeys);
}

bool TelemetryQueue::markReported(const QString &key)
{
    if (m_reported.contains(key))
        return false;
    m_reported << key;
    trimReported();
    scheduleFlush();
    return true;
}

void TelemetryQueue::markAllReported(const QStringList &keys)
{
    for (const QString &key : keys)
        if (!m_reported.contains(key))
            m_reported << key;
    trimReported();
    scheduleFlush();
}

bool TelemetryQueue::isFresh() const { return m_loaded && m_entries.empty() && m_reported.isEmpty(); }

QCoro::Task<> TelemetryQueue::send()
{
    // 1. - 2.
    if (m_sending || !m_enabled() || m_entries.empty())
        co_return;
    // The spacing counts from the last attempt, failed or not, and on the monotonic clock, so
    // setting the wall clock has no effect. A call 120 s after an attempt returns at once, while
    // one after the 300 s period gets through.
    const MonotonicTime now = m_clock->monotonicNow();
    if (m_lastSendAttempt && now - *m_lastSendAttempt < kSendSpacing)
        co_return;
    // 3.
    m_sending = true;
    m_lastSendAttempt = now;
    // 4. The "too_old" counter counts pruning passes, not entries.
    const Instant cutoff = m_clock->now() - kMaxAge;
    const auto old = [cutoff](const auto &e) { return e->at < cutoff; };
    if (std::any_of(m_entries.begin(), m_entries.end(), old)) {
        std::erase_if(m_entries, old);
        // The index must lose them too, or count() would go on merging into entries that are no
        // longer queued.
        std::erase_if(m_counterIndex, [&](const auto &entry) { return old(entry.second); });
        // This leaves at least the drop counter in the queue, so the batch below is not empty even
        // if everything was too old.
        dropped(QStringLiteral("too_old"));
    }
    // 5.
    std::vector<std::shared_ptr<TelemetryEntry>> batch(
        m_entries.begin(), m_entries.begin() + std::min<size_t>(m_entries.size(), kBatchSize));
    Json events = Json::array();
    for (const auto &entry : batch) {
        const auto it = m_counterIndex.find(metricKey(entry->name, entry->tags));
        // Closes the counter: counts arriving during the upload start a new entry instead of
        // changing one that is already serialized and about to be erased. The pointers are
        // compared because an older entry near the limit can share its key with the newer one that
        // is still open.
        if (it != m_counterIndex.end() && it->second == entry)
            m_counterIndex.erase(it);
        events.push_back(entry->eventJson());
    }
    // 6. - 9.
    const std::shared_ptr<bool> alive = m_alive;
    try {
        const api::MetricsAnswer answer = co_await m_sender(std::move(events));
        if (!*alive)
            co_return;
        removeSent(batch);
        kTelemetryQueueLog.fine(QStringLiteral("metrics sent: %1 accepted, %2 rejected").arg(answer.accepted).arg(answer.rejected));
    } catch (const api::ApiHttpException &e) {
        if (!*alive)
            co_return;
        if (e.status() == 429) {
            kTelemetryQueueLog.fine(QStringLiteral("metrics rate limited, kept for later"));
        } else if (e.status() >= 400 && e.status() < 500) {
            // A refused batch would stay at the front and come up again with each later send, so
            // it is given up. After 429 or a server error the same entries are worth another try.
            removeSent(batch);
            kTelemetryQueueLog.info(QStringLiteral("metrics batch refused (%1), dropped").arg(e.status()));
        } else {
            kTelemetryQueueLog.fine(QStringLiteral("metrics not sent, kept for later: ") + describeError(e));
        }
    } catch (const std::exception &e) {
        if (!*alive)
            co_return;
        kTelemetryQueueLog.fine(QStringLiteral("metrics not sent, kept for later: ") + describeError(e));
    }
    // 10.
    m_sending = false;
    scheduleFlush();
}

void TelemetryQueue::removeSent(const std::vector<std::shared_ptr<TelemetryEntry>> &batch)
{
    // Matched by pointer, since record() and count() may have added entries with equal content
    // while the upload ran.
    std::erase_if(m_entries, [&](const auto &e) { return std::find(batch.begin(), batch.end(), e) != batch.end(); });
}

QCoro::Task<> TelemetryQueue::load()
{
    // 1.
    const std::optional<Json> stored = co_await m_store->load();
    // Set even when nothing was stored, because isFresh() uses it to tell an empty start from an
    // unfinished load.
    m_loaded = true;
    if (!stored || !stored->is_object())
        co_return;
    // 2. Counter entries read back are not merged into: counts after a restart start anew.
    const Instant cutoff = m_clock->now() - kMaxAge;
    if (const auto entries = stored->find("entries"); entries != stored->end() && entries->is_array()) {
        for (const Json &element : *entries) {
            // Entries recorded while the store was being read are already in the vector and use up
            // part of the limit.
            if (int(m_entries.size()) >= kMaxEntries)
                break;
            auto entry = entryFromJson(element);
            if (!entry || entry->at < cutoff)
                continue;
            m_entries.push_back(std::make_shared<TelemetryEntry>(std::move(*entry)));
        }
    }
    // 3. The list is oldest first: the newest 200 are the ones worth keeping.
    if (const auto reported = stored->find("reported"); reported != stored->end() && reported->is_array()) {
        // An element that is not a string is kept as its JSON text, so the number 12 becomes the
        // key "12".
        for (const Json &element : *reported)
            m_reported << (element.is_string() ? jsonString(element) : QString::fromStdString(element.dump()));
        trimReported();
    }
}

void TelemetryQueue::startPeriodicSend()
{
    m_periodicTimer.cancel();
    const std::shared_ptr<bool> alive = m_alive;
    // The callback does not look at the queue's state; send() itself returns early without
    // consent, without entries or too soon after the last attempt.
    m_periodicTimer = m_clock->schedulePeriodic(kSendPeriod, [this, alive] {
        if (*alive)
            spawn(send(), kTelemetryQueueLog, QStringLiteral("telemetry send"));
    });
}

} // namespace lumaris::app
