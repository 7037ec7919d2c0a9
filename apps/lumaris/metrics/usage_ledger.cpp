/*
 * Turns the recorder's runs into daily totals of connected time, bytes and connects. sync()
 * compares each run that has a session with the mark stored for it, and book() adds only what came
 * since, which avoids counting twice across syncs and restarts. Days follow the ledger's time
 * zone, and those outside a window around today are dropped. load() belongs before attach(): it
 * replaces days and marks, and the first sync() with a recorder ends the first-start mode in which
 * existing history is marked but not booked. Saves are chained, so that they reach the store in
 * order.
 */
#include "usage_ledger.h"

#include "metrics_recorder.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <algorithm>
#include <cmath>

namespace lumaris::app {
namespace {

const Logger kUsageLedgerLog(QStringLiteral("app.usage"));

// Text of this form sorts like the dates themselves, which the window checks and the sort in
// applyWindow() rely on.
QString dayText(const QDate &date) { return date.toString(Qt::ISODate); }

// A stored number taken as an integer (a real is cut towards zero).
qint64 integerAt(const Json &object, const char *key, const QString &where)
{
    const auto it = object.find(key);
    if (it == object.end())
        return 0;
    if (it->is_number_integer())
        return it->get<qint64>();
    if (it->is_number()) {
        const double value = it->get<double>();
        // The bound lies just under 2^63, about 9.22e18, since converting a larger real to qint64
        // is undefined. 12.7 becomes 12 and -12.7 becomes -12.
        if (std::isfinite(value) && std::abs(value) < 9.2e18)
            return qint64(std::trunc(value));
    }
    throw FormatError(QStringLiteral("%1: \"%2\" is not a number").arg(where, QLatin1String(key)));
}

// Waits for the previous save, so that an older snapshot cannot overwrite a newer one, and
// swallows its failure so that the chain goes on. The task holds the store and the object itself
// and does not need the ledger to live on.
QCoro::Task<> saveAfter(SharedFuture<void> previous, std::shared_ptr<UsageStore> store, Json object)
{
    try {
        co_await previous;
    } catch (...) {
    }
    try {
        co_await store->save(std::move(object));
    } catch (const std::exception &e) {
        kUsageLedgerLog.warning(QStringLiteral("usage not saved: ") + describeError(e), e);
    }
}

} // namespace

// ---- stores ----

UsageFileStore::UsageFileStore(QString path, FileWriteOptions options) : m_file(std::move(path), std::move(options)) {}

QCoro::Task<std::optional<Json>> UsageFileStore::load()
{
    const JsonFileStore::ContentCheck check = [](const Json &object) {
        QList<UsageBucket> days;
        std::map<QString, UsageSessionMark> marks;
        UsageLedger::decode(object, days, marks);
    };
    const StoreRead read = co_await m_file.read(check);
    switch (read.status) {
    case StoreReadStatus::ok:
        co_return read.value;
    case StoreReadStatus::missing:
        co_return std::nullopt;
    case StoreReadStatus::formatError:
        kUsageLedgerLog.warning(QStringLiteral("usage data unreadable, starting over: ") + describeError(read.error), read.error);
        co_return std::nullopt;
    case StoreReadStatus::ioError:
        break;
    }
    kUsageLedgerLog.warning(QStringLiteral("usage file unreadable, starting over: ") + describeError(read.error), read.error);
    co_return std::nullopt;
}

QCoro::Task<> UsageFileStore::save(Json object)
{
    const SharedFuture<void> saved = m_file.save(object);
    co_await saved;
}

QCoro::Task<std::optional<Json>> UsageMemoryStore::load() { co_return std::as_const(m_object); }

QCoro::Task<> UsageMemoryStore::save(Json object)
{
    m_object = std::move(object);
    co_return;
}

// ---- the ledger ----

UsageLedger::UsageLedger(std::shared_ptr<UsageStore> store, Clock &clock, QTimeZone zone, QObject *parent)
    : QObject(parent), m_store(std::move(store)), m_clock(&clock), m_zone(std::move(zone)),
      m_saveChain(SharedFuture<void>::ready())
{
}

// Clears both outputs, then throws at the first malformed day or session, which can leave them
// half filled; callers pass scratch containers for this reason. Missing lists count as empty.
void UsageLedger::decode(const Json &object, QList<UsageBucket> &days, std::map<QString, UsageSessionMark> &marks)
{
    days.clear();
    marks.clear();
    if (const auto list = object.find("days"); list != object.end()) {
        if (!list->is_array())
            throw FormatError(QStringLiteral("\"days\" is not an array"));
        for (const Json &element : *list) {
            const auto day = element.is_object() ? element.find("day") : element.end();
            if (!element.is_object() || day == element.end() || !day->is_string())
                throw FormatError(QStringLiteral("a day without its text"));
            const QString where = QStringLiteral("day ") + jsonString(*day);
            days << UsageBucket{jsonString(*day), integerAt(element, "ms", where), integerAt(element, "bytes", where),
                                integerAt(element, "connects", where)};
        }
    }
    if (const auto sessions = object.find("sessions"); sessions != object.end()) {
        if (!sessions->is_object())
            throw FormatError(QStringLiteral("\"sessions\" is not an object"));
        for (auto it = sessions->begin(); it != sessions->end(); ++it) {
            const QString id = QString::fromStdString(it.key());
            const Json &mark = it.value();
            const auto at = mark.is_object() ? mark.find("at") : mark.end();
            std::optional<Instant> time;
            if (mark.is_object() && at != mark.end() && at->is_string())
                time = parseIso8601(jsonString(*at));
            if (!time)
                throw FormatError(QStringLiteral("session %1: no readable \"at\"").arg(id));
            const auto ended = mark.find("ended");
            marks[id] = UsageSessionMark{*time, integerAt(mark, "bytes", QStringLiteral("session ") + id),
                                         ended != mark.end() && ended->is_boolean() && ended->get<bool>()};
        }
    }
}

QCoro::Task<> UsageLedger::load()
{
    // 1.
    const std::optional<Json> stored = co_await m_store->load();
    // 2.
    if (stored) {
        QList<UsageBucket> days;
        std::map<QString, UsageSessionMark> marks;
        try {
            decode(*stored, days, marks);
            // Assigned only after decode() got through, so broken data leaves the members as they
            // were. With a readable ledger, a run without a mark is new, and book() counts it in
            // full.
            m_days = days;
            m_marks = marks;
            m_firstStart = false;
        } catch (const std::exception &e) {
            kUsageLedgerLog.warning(QStringLiteral("usage data unreadable, starting over: ") + describeError(e), e);
        }
    }
    // 3.
    applyWindow();
    kUsageLedgerLog.info(QStringLiteral("usage: %1 days loaded%2")
                  .arg(m_days.size())
                  .arg(m_firstStart ? QStringLiteral(" (first start with a ledger)") : QString()));
    emit changed();
}

void UsageLedger::attach(MetricsRecorder &recorder)
{
    if (m_listening)
        disconnect(m_listening);
    m_recorder = &recorder;
    m_listening = connect(&recorder, &MetricsRecorder::changed, this, [this] { sync(); });
    sync();
}

QDate UsageLedger::localDate(Instant t) const { return t.toDateTimeUtc().toTimeZone(m_zone).date(); }

QString UsageLedger::dayOf(Instant t) const { return dayText(localDate(t)); }

Instant UsageLedger::nextDayStart(Instant t) const
{
    const QDate next = localDate(t).addDays(1);
    // Where midnight does not exist, the day begins later, and startOfDay
    // knows when. Where it comes twice (the clock falls back from one
    // o'clock to midnight), startOfDay gives the second: the day began at
    // the first, which is midnight in the offset in force before the change.
    Instant start = Instant::fromDateTime(next.startOfDay(m_zone));
    const QDateTime naive(next, QTime(0, 0), Qt::UTC);
    for (const int offset : {m_zone.offsetFromUtc(t.toDateTimeUtc()), m_zone.offsetFromUtc(start.toDateTimeUtc())}) {
        const QDateTime utc = naive.addSecs(-offset);
        const Instant candidate = Instant::fromDateTime(utc);
        const QDateTime local = utc.toTimeZone(m_zone);
        // The candidate must read as midnight of that day in the zone, which rejects an offset not
        // in force then. With a fall back from -4 to -5 hours at one o'clock, startOfDay gives
        // 05:00 UTC; the offset at t gives 04:00 UTC, the earlier true midnight, which replaces
        // it.
        if (candidate > t && candidate < start && local.date() == next && local.time() == QTime(0, 0))
            start = candidate;
    }
    return start;
}

QString UsageLedger::windowStart() const { return dayText(localDate(m_clock->now()).addDays(-2)); }

// The marks are built into a new map and compared with m_marks at the end, which shows a moved
// mark even when nothing was booked.
void UsageLedger::sync()
{
    if (!m_recorder)
        return;
    const QList<ConnectRun> runs = m_recorder->runs();
    // 1.
    std::map<QString, UsageSessionMark> marks;
    bool booked = false;
    bool saveNow = false;
    bool open = false;
    for (const ConnectRun &run : runs) {
        if (!run.session)
            continue;
        const auto old = m_marks.find(run.id.text);
        const Booking b = book(run, old == m_marks.end() ? std::nullopt : std::optional(old->second));
        marks[run.id.text] = b.mark;
        booked = booked || b.booked;
        saveNow = saveNow || b.saveNow;
        // 3.
        open = open || run.session->isOpen();
    }
    // 2. A run that left the recorder keeps its mark while its session may
    // still fall in the window: should it come back, it is not booked again.
    const QString start = windowStart();
    for (const auto &[id, mark] : m_marks)
        if (!marks.count(id) && dayOf(mark.at) >= start)
            marks[id] = mark;
    for (auto it = m_bookedAt.begin(); it != m_bookedAt.end();)
        it = marks.count(it->first) ? std::next(it) : m_bookedAt.erase(it);
    m_firstStart = false;
    // 4.
    const bool changedMarks = marks != m_marks;
    m_marks = marks;
    const bool changedAny = booked || changedMarks;
    // 5.
    if (!changedAny && open == m_openSession)
        return;
    // A session that only opened or closed is announced but not written, as this flag is not part
    // of the stored object.
    m_openSession = open;
    if (changedAny)
        save(saveNow);
    emit changed();
}

// Books what the session gained since its mark and returns the mark moved up to it. A mark at
// 10:00 with 500 bytes and a session seen until 10:05 with 800 bytes give 5 minutes and 300 bytes.
UsageLedger::Booking UsageLedger::book(const ConnectRun &run, const std::optional<UsageSessionMark> &old)
{
    const SessionRecord &s = *run.session;
    const QString id = run.id.text;
    const Instant end = s.endedAt.value_or(s.lastSeenAt);
    const qint64 total = s.bytesTotal();
    const bool ended = s.endedAt.has_value();
    Booking b;
    // 1. History found at the first start counts as already booked.
    if (!old && m_firstStart) {
        b.mark = UsageSessionMark{end, total, ended};
        return b;
    }
    // 2.
    UsageSessionMark mark;
    if (!old) {
        // The connect goes to the day the session started. The mark then begins there with 0
        // bytes, so that the steps below book the whole session so far.
        add(dayOf(s.startedAt), 0, 0, 1);
        kUsageLedgerLog.fine(QStringLiteral("usage: connection %1 booked").arg(id));
        mark = UsageSessionMark{s.startedAt, 0, false};
        b.booked = true;
        b.saveNow = true;
    } else {
        mark = *old;
    }
    // 3.
    const MonotonicTime now = m_clock->monotonicNow();
    if (end < mark.at) {
        // A step back within the tolerance leaves the mark, so that the same stretch is not booked
        // twice once time moves on. After a larger one the mark follows, or no time would be
        // booked until the clock had passed the old mark again.
        if (mark.at - end > kStepBackTolerance)
            mark.at = end;
        mark.bytes = std::max(total, mark.bytes);
    } else {
        if (end > mark.at || total > mark.bytes) {
            // Days go by the wall clock, but the span is no longer than the
            // time the machine was awake since the mark last moved: a sleep
            // (or a clock set forward) is not connected time.
            Instant from = mark.at;
            if (const auto at = m_bookedAt.find(id); at != m_bookedAt.end()) {
                // With the mark at 10:00, the end at 12:00 and only 20 minutes gone on the
                // monotonic clock, the span is cut to 11:40 until 12:00. After a restart
                // m_bookedAt is empty and the span is taken as it is.
                const Duration awake = now - at->second;
                if (end - from > awake)
                    from = end - awake;
            }
            // bookSpan() stands first because b.booked is already true for a new run and would
            // keep it from being called. A total below the mark books no bytes.
            b.booked = bookSpan(from, end, std::max<qint64>(total - mark.bytes, 0)) || b.booked;
        }
        mark.at = end;
        mark.bytes = std::max(total, mark.bytes);
        m_bookedAt[id] = now;
    }
    if (ended && !(old && old->ended))
        b.saveNow = true;
    mark.ended = ended;
    b.mark = mark;
    return b;
}

// Splits the span at local midnights and spreads the bytes by time. 23:00 to 03:00 with 1001 bytes
// gives parts of 1 and 3 hours: the first gets 250.25 rounded down to 250, the last the remaining
// 751, so the sum stays exact.
bool UsageLedger::bookSpan(Instant from, Instant to, qint64 bytes)
{
    // 1.
    struct Part {
        QString day;
        qint64 ms;
    };
    QList<Part> parts;
    for (Instant cur = from; cur < to;) {
        const QDate date = localDate(cur);
        const Instant midnight = nextDayStart(cur);
        // A day start that does not lie after cur would stall the loop; the rest then goes into
        // one part.
        const Instant partEnd = midnight > cur ? std::min(midnight, to) : to;
        parts << Part{dayText(date), wholeMillis(partEnd - cur)};
        cur = partEnd;
    }
    // 2.
    if (parts.isEmpty()) {
        if (bytes == 0)
            return false;
        add(dayOf(to), bytes, 0, 0);
        return true;
    }
    // 3.
    qint64 weights = 0;
    for (const Part &p : parts)
        weights += p.ms;
    QList<qint64> shares(parts.size(), 0);
    // Parts shorter than a millisecond can add up to 0, which must not become the divisor.
    if (weights < 1) {
        shares.last() = bytes;
    } else {
        qint64 given = 0;
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            shares[i] = qint64(std::floor(double(parts[i].ms) / double(weights) * double(bytes)));
            given += shares[i];
        }
        shares.last() = bytes - given;
    }
    // 4.
    for (qsizetype i = 0; i < parts.size(); ++i)
        add(parts[i].day, shares[i], parts[i].ms, 0);
    return true;
}

// Takes the day's bucket out, or starts one at zero, and puts it back with the new sums.
// applyWindow() then restores the order, and drops the bucket at once if its day lies outside the
// window.
void UsageLedger::add(const QString &day, qint64 bytes, qint64 ms, qint64 connects)
{
    UsageBucket bucket{day, 0, 0, 0};
    const auto it = std::find_if(m_days.begin(), m_days.end(), [&](const UsageBucket &b) { return b.day == day; });
    if (it != m_days.end()) {
        bucket = *it;
        m_days.erase(it);
    }
    bucket.ms += ms;
    bucket.bytes += bytes;
    bucket.connects += connects;
    m_days.prepend(bucket);
    applyWindow();
}

void UsageLedger::applyWindow()
{
    const QDate today = localDate(m_clock->now());
    // On the 10th this keeps the 8th to the 11th.
    const QString first = dayText(today.addDays(-2));
    const QString last = dayText(today.addDays(1));
    QList<UsageBucket> kept;
    for (const UsageBucket &b : std::as_const(m_days))
        if (b.day >= first && b.day <= last)
            kept << b;
    std::stable_sort(kept.begin(), kept.end(), [](const UsageBucket &a, const UsageBucket &b) { return a.day > b.day; });
    // The list is sorted newest first by now, so the cut takes the oldest days.
    if (kept.size() > kMaxDays)
        kept.resize(kMaxDays);
    m_days = kept;
}

void UsageLedger::save(bool forced)
{
    // 1. A skipped save waits for the next change.
    const MonotonicTime now = m_clock->monotonicNow();
    if (!forced && m_lastSave && now - *m_lastSave < kSaveSpacing)
        return;
    // 2.
    m_lastSave = now;
    // toJson() runs now, so the task carries the state of this moment even if it has to wait for
    // earlier writes.
    m_saveChain = SharedFuture<void>::fromTask(saveAfter(m_saveChain, m_store, toJson()));
}

// Has to match decode(). m_bookedAt is left out because monotonic times cannot be compared across
// a restart of the machine.
Json UsageLedger::toJson() const
{
    Json days = Json::array();
    for (const UsageBucket &b : m_days)
        days.push_back(Json{{"day", b.day.toStdString()}, {"ms", b.ms}, {"bytes", b.bytes}, {"connects", b.connects}});
    Json sessions = Json::object();
    for (const auto &[id, mark] : m_marks) {
        Json m = Json::object();
        m["at"] = toIso8601(mark.at).toStdString();
        m["bytes"] = mark.bytes;
        if (mark.ended)
            m["ended"] = true;
        sessions[id.toStdString()] = m;
    }
    Json j = Json::object();
    j["v"] = 1;
    j["days"] = days;
    j["sessions"] = sessions;
    return j;
}

QList<api::UsageDay> UsageLedger::reportDays() const
{
    // 1.
    const QDate today = m_clock->now().toDateTimeUtc().date();
    const QString first = dayText(today.addDays(-2));
    const QString last = dayText(today.addDays(1));
    // 2.
    QList<api::UsageDay> days;
    for (const UsageBucket &b : m_days) {
        if (b.day < first || b.day > last)
            continue;
        // m_days runs newest first, so stopping here leaves out the oldest days; prepend() below
        // turns the report to oldest first.
        if (days.size() == kMaxDays)
            break;
        api::UsageDay d;
        d.day = b.day;
        d.seconds = std::clamp<qint64>(b.ms / 1000, 0, api::UsageDay::kMaxSeconds);
        d.bytes = std::clamp<qint64>(b.bytes, 0, api::UsageDay::kMaxBytes);
        d.connects = std::clamp<qint64>(b.connects, 0, api::UsageDay::kMaxConnects);
        days.prepend(d);
    }
    return days;
}

} // namespace lumaris::app
