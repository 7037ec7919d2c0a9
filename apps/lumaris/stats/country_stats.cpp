/*
 * Keeps a bounded list of finished connect runs, newest additions first, and persists it through a
 * store. sync() reads the recorder's runs whenever the recorder reports a change, turns the
 * finished ones into StatsRun records and merges them by id through add(). The origin of a run is
 * asked for when the run is first seen and waits in m_pendingOrigins until the run is finished.
 * Changes are saved through a chain in which each save waits for the one before. load() replaces
 * the whole list, so it belongs before attach() and addAll(), or runs added earlier drop out of
 * it.
 */
#include "country_stats.h"

#include "metrics/metrics_recorder.h"

#include <lumaris_api/json_reader.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <cmath>

namespace lumaris::app {
namespace {

const Logger kCountryStatsLog(QStringLiteral("app.stats"));

using api::JsonReader;

std::optional<double> roundedToTenth(const std::optional<double> &value)
{
    if (!value)
        return std::nullopt;
    // 48.8566 becomes 488.566, then 489, then 48.9; -0.25 becomes -0.3.
    return std::round(*value * 10.0) / 10.0; // std::round goes half away from zero
}

// Parameters are taken by value because the coroutine may outlive its caller: it holds its own
// share of the store and the list as it was when the save was requested.
QCoro::Task<> saveAfter(SharedFuture<void> previous, std::shared_ptr<CountryStatsStore> store, QList<StatsRun> runs)
{
    try {
        // Waits only for order. An error of the previous save must not stop this one, which
        // carries the newer list.
        co_await previous;
    } catch (...) {
    }
    try {
        co_await store->save(std::move(runs));
    } catch (const std::exception &e) {
        kCountryStatsLog.warning(QStringLiteral("stats not saved: ") + describeError(e), e);
    }
}

} // namespace

// ---- RunOrigin ----

QString RunOrigin::key() const { return country.value_or(QString()) + QLatin1Char('|') + city.value_or(QString()); }

// Unset fields are left out rather than written as null, and fromJson() reads a missing key back
// as unset.
Json RunOrigin::toJson() const
{
    Json j = Json::object();
    if (country)
        j["country"] = country->toStdString();
    if (city)
        j["city"] = city->toStdString();
    if (lat)
        j["lat"] = *lat;
    if (lon)
        j["lon"] = *lon;
    return j;
}

RunOrigin RunOrigin::fromJson(const Json &value)
{
    const JsonReader r = JsonReader::from(Json(value));
    RunOrigin o;
    o.country = r.optString(QStringLiteral("country"));
    o.city = r.optString(QStringLiteral("city"));
    if (r.has(QStringLiteral("lat")))
        o.lat = r.number(QStringLiteral("lat"));
    if (r.has(QStringLiteral("lon")))
        o.lon = r.number(QStringLiteral("lon"));
    return o;
}

std::optional<RunOrigin> RunOrigin::fromLocation(const std::optional<api::ClientLocation> &location)
{
    // Coordinates alone do not make an origin: a country or a city must be known.
    if (!location || (!location->country && !location->city))
        return std::nullopt;
    return RunOrigin{location->country, location->city, roundedToTenth(location->lat), roundedToTenth(location->lon)};
}

// ---- StatsRun ----

std::optional<StatsRun> StatsRun::fromConnectRun(const ConnectRun &run, const std::optional<RunOrigin> &origin)
{
    // 1. - 2.
    if (!run.result || (run.session && !run.session->endedAt))
        return std::nullopt;
    // 3.
    StatsRun s;
    // Only runs with a result and, if there was a session, an ended one get this far, so endedAt
    // can be dereferenced below.
    s.id = run.id.text;
    s.country = run.country;
    s.at = run.startedAt;
    s.result = *run.result;
    s.tried = run.attempts.size();
    s.from = origin;
    s.profile = run.profile;
    if (const SessionRecord *session = run.session ? &*run.session : nullptr) {
        // Time from the start of the run to the start of the session, failed attempts included. It
        // stays unset for a run that never got a session.
        s.connectMs = wholeMillis(session->startedAt - run.startedAt);
        const qsizetype split = session->server.indexOf(QLatin1String("://"));
        if (split >= 0)
            s.proto = session->server.left(split);
        // Cut to whole seconds: 59.9 s counts as 59.
        s.sessionS = std::chrono::duration_cast<std::chrono::seconds>(*session->endedAt - session->startedAt).count();
        s.in = session->bytesIn;
        s.out = session->bytesOut;
        s.peakIn = session->peakInBps;
        s.peakOut = session->peakOutBps;
    }
    return s;
}

bool StatsRun::operator==(const StatsRun &o) const
{
    // Leaves out country, at, proto and profile. add() uses this to decide whether a stored run
    // has changed, so a difference in those fields alone does not count as one.
    return id == o.id && result == o.result && connectMs == o.connectMs && tried == o.tried && sessionS == o.sessionS
           && in == o.in && out == o.out && peakIn == o.peakIn && peakOut == o.peakOut && from == o.from;
}

Json StatsRun::toJson() const
{
    Json j = Json::object();
    j["id"] = id.toStdString();
    j["country"] = country.toStdString();
    j["at"] = toIso8601(at).toStdString();
    j["result"] = result.toStdString();
    // Unlike the counters below, a connect time of 0 is written, because unset and 0 mean
    // different things here.
    if (connectMs)
        j["connect_ms"] = *connectMs;
    // Zero counters are left out to keep the record short; fromJson() reads a missing one as 0. A
    // new counter needs the same default on both sides.
    const auto counter = [&j](const char *key, qint64 value) {
        if (value > 0)
            j[key] = value;
    };
    counter("tried", tried);
    if (proto)
        j["proto"] = proto->toStdString();
    counter("session_s", sessionS);
    counter("in", in);
    counter("out", out);
    counter("peak_in", peakIn);
    counter("peak_out", peakOut);
    if (from)
        j["from"] = from->toJson();
    if (profile)
        j["profile"] = profile->toStdString();
    return j;
}

StatsRun StatsRun::fromJson(const Json &value)
{
    const JsonReader r = JsonReader::from(Json(value));
    StatsRun s;
    s.id = r.string(QStringLiteral("id"));
    s.country = r.string(QStringLiteral("country"));
    s.at = r.time(QStringLiteral("at"));
    s.result = r.string(QStringLiteral("result"));
    s.connectMs = r.optInteger(QStringLiteral("connect_ms"));
    s.tried = r.optInteger(QStringLiteral("tried")).value_or(0);
    s.proto = r.optString(QStringLiteral("proto"));
    s.sessionS = r.optInteger(QStringLiteral("session_s")).value_or(0);
    s.in = r.optInteger(QStringLiteral("in")).value_or(0);
    s.out = r.optInteger(QStringLiteral("out")).value_or(0);
    s.peakIn = r.optInteger(QStringLiteral("peak_in")).value_or(0);
    s.peakOut = r.optInteger(QStringLiteral("peak_out")).value_or(0);
    if (r.has(QStringLiteral("from")))
        s.from = RunOrigin::fromJson(r.object(QStringLiteral("from")).json());
    s.profile = r.optString(QStringLiteral("profile"));
    return s;
}

// ---- stores ----

CountryStatsFileStore::CountryStatsFileStore(QString path, FileWriteOptions options)
    : m_file(std::move(path), std::move(options))
{
}

// Strict as a whole: one malformed run makes the entire decode throw, so load() never returns part
// of a file. An object without "runs" is an empty list, not an error.
QList<StatsRun> CountryStatsFileStore::decode(const Json &object)
{
    const JsonReader r = JsonReader::from(Json(object));
    QList<StatsRun> runs;
    if (!r.has(QStringLiteral("runs")))
        return runs;
    const Json list = r.array(QStringLiteral("runs"));
    for (size_t i = 0; i < list.size(); ++i) {
        const QString at = JsonReader::elementPath(QStringLiteral("runs"), qsizetype(i));
        if (!list[i].is_object())
            throw api::ApiParseException(QStringLiteral("expected object"), at);
        try {
            runs << StatsRun::fromJson(list[i]);
        } catch (const api::ApiParseException &e) {
            // Puts the position of the run in front of the field's own path, so the message tells
            // which element was wrong.
            throw api::ApiParseException(e.message(), e.path().isEmpty() ? at : at + QLatin1Char('.') + e.path());
        }
    }
    return runs;
}

QCoro::Task<QList<StatsRun>> CountryStatsFileStore::load()
{
    QList<StatsRun> runs;
    // The check runs as part of the read, so a file that is valid JSON but not valid stats is
    // reported like any other failed read. runs is assigned only when decode() succeeds.
    const JsonFileStore::ContentCheck check = [&runs](const Json &object) { runs = decode(object); };
    const StoreRead read = co_await m_file.read(check);
    // A missing file is the normal first start: runs is still empty and nothing is logged.
    if (read.status == StoreReadStatus::ok || read.status == StoreReadStatus::missing)
        co_return runs;
    kCountryStatsLog.warning(QStringLiteral("stats file unreadable, starting empty: ") + describeError(read.error), read.error);
    co_return QList<StatsRun>();
}

QCoro::Task<> CountryStatsFileStore::save(QList<StatsRun> runs)
{
    Json list = Json::array();
    for (const auto &run : runs)
        list.push_back(run.toJson());
    Json j = Json::object();
    j["format"] = 1;
    j["runs"] = list;
    const SharedFuture<void> saved = m_file.save(j);
    co_await saved;
}

// The const view forces a copy; otherwise co_return could move the list out of m_runs.
QCoro::Task<QList<StatsRun>> CountryStatsMemoryStore::load() { co_return std::as_const(m_runs); }

QCoro::Task<> CountryStatsMemoryStore::save(QList<StatsRun> runs)
{
    m_runs = std::move(runs);
    co_return;
}

// ---- CountryStats ----

CountryStats::CountryStats(OriginOf originOf, std::shared_ptr<CountryStatsStore> store, QObject *parent)
    : QObject(parent), m_originOf(std::move(originOf)), m_store(std::move(store)),
      m_saveChain(SharedFuture<void>::ready())
{
}

QCoro::Task<> CountryStats::load()
{
    QList<StatsRun> runs = co_await m_store->load();
    // add() puts new runs in front, so cutting the tail drops the runs added longest ago.
    if (runs.size() > kKeep)
        runs.resize(kKeep);
    m_runs = runs;
    kCountryStatsLog.info(QStringLiteral("stats: %1 runs loaded").arg(runs.size()));
    emit changed();
}

void CountryStats::attach(MetricsRecorder &recorder)
{
    // Without this, attaching a second time would leave sync() connected twice.
    if (m_listening)
        disconnect(m_listening);
    // A plain pointer that is not owned: the recorder must stay alive as long as sync() can be
    // called.
    m_recorder = &recorder;
    m_listening = connect(&recorder, &MetricsRecorder::changed, this, [this] { sync(); });
    // Picks up runs the recorder already held before the connection was made.
    sync();
}

void CountryStats::sync()
{
    // 1.
    if (!m_recorder)
        return;
    // 2.
    const QList<ConnectRun> runs = m_recorder->runs();
    bool changedList = false;
    for (const ConnectRun &run : runs) {
        // The origin is fixed when the run is first seen, so a later change of what m_originOf
        // returns does not alter it. An unfinished run keeps its entry across calls.
        auto pending = m_pendingOrigins.find(run.id.text);
        if (pending == m_pendingOrigins.end())
            pending = m_pendingOrigins.emplace(run.id.text, m_originOf ? m_originOf() : std::nullopt).first;
        const auto record = StatsRun::fromConnectRun(run, pending->second);
        if (!record)
            continue;
        // A finished run that is still in the recorder comes through here again on the next call
        // with a newly asked origin; add() then keeps the stored origin.
        m_pendingOrigins.erase(pending);
        // add() must stand on the left: the other way round, || would skip it after the first
        // change and lose the remaining runs.
        changedList = add(*record) || changedList;
    }
    // 3.
    for (auto it = m_pendingOrigins.begin(); it != m_pendingOrigins.end();) {
        // Drops origins of runs the recorder no longer holds; they can never finish here, and
        // their entries would pile up.
        const bool present =
            std::any_of(runs.begin(), runs.end(), [&](const ConnectRun &r) { return r.id.text == it->first; });
        it = present ? std::next(it) : m_pendingOrigins.erase(it);
    }
    // 4.
    if (changedList) {
        save();
        emit changed();
    }
}

bool CountryStats::add(const StatsRun &run)
{
    // 1.
    const auto found = std::find_if(m_runs.cbegin(), m_runs.cend(), [&](const StatsRun &s) { return s.id == run.id; });
    // 2.
    if (found == m_runs.cend()) {
        QList<StatsRun> runs = m_runs;
        runs.prepend(run);
        // With kKeep runs stored, a new one makes kKeep + 1 and the last in the list falls off.
        if (runs.size() > kKeep)
            runs.resize(kKeep);
        m_runs = runs;
        kCountryStatsLog.fine(QStringLiteral("stats: %1 %2 added (%3)").arg(run.country, run.result).arg(runs.size()));
        return true;
    }
    // 3. A stored origin is never replaced.
    StatsRun copy = run;
    // Done before the comparison, so a different origin alone does not count as a change.
    copy.from = found->from;
    if (copy == *found)
        return false;
    QList<StatsRun> runs = m_runs;
    for (StatsRun &s : runs)
        if (s.id == run.id)
            s = copy;
    // The updated run keeps its place; only new ids go to the front.
    m_runs = runs;
    return true;
}

// Saves and signals once for the whole batch. Each new run is put in front, so the last element of
// the argument ends up first in the list.
void CountryStats::addAll(const QList<StatsRun> &runs)
{
    bool changedList = false;
    for (const StatsRun &run : runs)
        changedList = add(run) || changedList;
    if (!changedList)
        return;
    save();
    emit changed();
}

void CountryStats::clear()
{
    m_runs.clear();
    // A run still in progress has its origin asked for again at the next sync().
    m_pendingOrigins.clear();
    // Goes through the same chain, so the empty list is written after any save still under way and
    // is not overwritten by it.
    save();
    kCountryStatsLog.info(QStringLiteral("stats cleared"));
    emit changed();
}

// The old chain is copied into the new task before m_saveChain is replaced. With saves A and B
// requested in a row, B waits for A, so the file ends with the list of B.
void CountryStats::save() { m_saveChain = SharedFuture<void>::fromTask(saveAfter(m_saveChain, m_store, m_runs)); }

// Gives only the limit and the number of runs, no countries or origins.
Json CountryStats::summary() const
{
    Json j = Json::object();
    j["keep"] = kKeep;
    j["runs"] = m_runs.size();
    return j;
}

} // namespace lumaris::app
