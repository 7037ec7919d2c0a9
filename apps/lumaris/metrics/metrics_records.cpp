/*
 * Turns the connect history's records into JSON and back: a run holds its attempts and at most one
 * session, a session its reconnects and loss context, and toJson and fromJson walk the same tree.
 * There are two written forms, the full one that fromJson reads back and a shorter summary without
 * run id, profile, error texts or clock times finer than a minute. Required keys go through
 * JsonReader and reject the whole run when wrong, while stored enumerations and malformed
 * reconnects just read as absent. Durations, averages and counts derived from other fields are
 * written out but not read back.
 */
#include "metrics_records.h"

#include <lumaris_api/json_reader.h>
#include <lumaris_vpn/connect_attempt.h>

#include <QRandomGenerator>

#include <cmath>

namespace lumaris::app {

using api::JsonReader;

namespace {

// Each cause with the end kind it carries. The stop sources of other
// platforms (notification, revoked, swiped) end a session from outside;
// a killed app and an unknown end count with the app's own closing.
constexpr std::array<std::pair<SessionCause, CauseEnd>, 12> kCauseEnds{{
    {SessionCause::app, CauseEnd::user},
    {SessionCause::notification, CauseEnd::external},
    {SessionCause::revoked, CauseEnd::external},
    {SessionCause::swiped, CauseEnd::external},
    {SessionCause::retryExhausted, CauseEnd::lost},
    {SessionCause::authFailed, CauseEnd::lost},
    {SessionCause::engineExit, CauseEnd::lost},
    {SessionCause::engineDied, CauseEnd::lost},
    {SessionCause::helperGone, CauseEnd::lost},
    {SessionCause::other, CauseEnd::lost},
    {SessionCause::killed, CauseEnd::appClosed},
    {SessionCause::unknown, CauseEnd::appClosed},
}};

Json text(const QString &value) { return toJson(value); }

template <class E> Json name(E value) { return toJson(nameOf(value)); }

// An enumeration stored under `key`: a missing, unknown or non-text value is absent.
template <class E> std::optional<E> optName(const JsonReader &r, const char *key)
{
    // Looks at the raw JSON instead of a reader getter, so a wrong type does not raise a parse
    // error. A name this build does not know costs one field, not the run around it.
    const Json &j = r.json();
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        return std::nullopt;
    return fromName<E>(jsonString(*it));
}

std::optional<Instant> optTime(const JsonReader &r, const QString &key)
{
    // Absence alone gives no value; a key that is there goes through the same reader call as a
    // required time.
    if (!r.has(key))
        return std::nullopt;
    return r.time(key);
}

// A number of any kind read as a real.
std::optional<double> optReal(const JsonReader &r, const QString &key)
{
    if (!r.has(key))
        return std::nullopt;
    return r.number(key);
}

// A number of any kind turned into an integer (a real is cut towards zero).
std::optional<qint64> optWhole(const JsonReader &r, const QString &key)
{
    const auto value = optReal(r, key);
    if (!value)
        return std::nullopt;
    // Casting a real outside the range of qint64 is undefined behaviour. 9.2e18 lies just under
    // 2^63 (about 9.223e18), and NaN and infinity are caught by isfinite. The cast below relies on
    // fail not returning.
    if (!std::isfinite(*value) || std::abs(*value) >= 9.2e18)
        r.fail(key, QStringLiteral("expected number"));
    // 41.7 becomes 41 and -41.7 becomes -41.
    return qint64(std::trunc(*value));
}

qint64 intOr(const JsonReader &r, const QString &key, qint64 fallback)
{
    return r.optInteger(key).value_or(fallback);
}

// The lenient counterpart of flag: a value that is not a boolean reads as false here, while flag
// hands any present value to the reader's own boolean check.
bool onlyTrue(const JsonReader &r, const char *key)
{
    const Json &j = r.json();
    const auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A key marked "only when true": true, false or absent.
bool flag(const JsonReader &r, const QString &key) { return r.has(key) && r.boolean(key); }

// An empty optional writes no key at all rather than null, and the readers below take the missing
// key as the empty optional again.
void putOpt(Json &j, const char *key, const std::optional<QString> &value)
{
    if (value)
        j[key] = text(*value);
}
void putOpt(Json &j, const char *key, const std::optional<qint64> &value)
{
    if (value)
        j[key] = *value;
}
void putTime(Json &j, const char *key, const std::optional<Instant> &value)
{
    if (value)
        j[key] = text(toIso8601(*value));
}

// The instant cut to its whole minute (UTC).
Instant minuteOf(Instant t)
{
    constexpr qint64 minute = 60'000'000;
    qint64 us = t.micros();
    // The remainder in C++ takes the sign of the dividend, so the second step brings it into 0 to
    // 59,999,999 and the cut goes to the earlier minute for negative counts too. 90,000,000 loses
    // 30,000,000 and becomes 60,000,000; -1 loses 59,999,999 and becomes -60,000,000, where a
    // plain remainder would give 0.
    us -= ((us % minute) + minute) % minute;
    return Instant::fromMicros(us);
}

} // namespace

CauseEnd causeEndOf(SessionCause cause)
{
    for (const auto &[c, end] : kCauseEnds)
        if (c == cause)
            return end;
    // Reached only by a cause without a row in the table. A new cause therefore counts as lost
    // until it gets its own row, and the row needs the array's size raised with it.
    return CauseEnd::lost;
}

// The order is end, cause, seen, joined with slashes. The end is derived from the cause each time,
// so the two cannot contradict each other.
QString EndVerdict::toString() const
{
    return nameOf(causeEndOf(cause)) + QLatin1Char('/') + nameOf(cause) + QLatin1Char('/') + nameOf(seen);
}

Json EndVerdict::toJson() const
{
    Json j = Json::object();
    // This end is a CauseEnd, the type SessionRecord writes under end2; the session's own end key
    // holds a SessionEnd.
    j["end"] = name(causeEndOf(cause));
    j["cause"] = name(cause);
    j["seen"] = name(seen);
    return j;
}

// ---- ReconnectEpisode and LossContext ----

Json ReconnectEpisode::toJson() const
{
    Json j = Json::object();
    j["at_s"] = atS;
    j["trigger"] = name(trigger);
    // A missing result marks a reconnect that is still under way.
    if (result)
        j["result"] = name(*result);
    return j;
}

// Reports a bad element by returning nothing instead of throwing, so that SessionRecord::fromJson
// can drop it and keep the others.
std::optional<ReconnectEpisode> ReconnectEpisode::fromJson(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    const auto at = value.find("at_s");
    const auto trigger = value.find("trigger");
    // Only an integer is taken for at_s; a real such as 3.0 is refused as well.
    if (at == value.end() || !at->is_number_integer() || trigger == value.end() || !trigger->is_string())
        return std::nullopt;
    const auto t = fromName<ReconnectTrigger>(jsonString(*trigger));
    if (!t)
        return std::nullopt;
    ReconnectEpisode e;
    e.atS = at->get<qint64>();
    e.trigger = *t;
    // A missing or unknown result leaves the field empty, the same state as a reconnect still
    // under way.
    if (const auto result = value.find("result"); result != value.end() && result->is_string())
        e.result = fromName<ReconnectResult>(jsonString(*result));
    return e;
}

Json LossContext::toJson() const
{
    Json j = Json::object();
    j["screen"] = name(screen);
    j["power"] = name(power);
    j["net"] = name(net);
    j["idle"] = name(idle);
    return j;
}

// Each field falls back to unknown by itself, so one unreadable state does not cost the other
// three.
LossContext LossContext::fromJson(const Json &value)
{
    const JsonReader r = JsonReader::from(Json(value));
    LossContext c;
    c.screen = optName<ScreenState>(r, "screen").value_or(ScreenState::unknown);
    c.power = optName<PowerState>(r, "power").value_or(PowerState::unknown);
    c.net = optName<NetState>(r, "net").value_or(NetState::unknown);
    c.idle = optName<IdleState>(r, "idle").value_or(IdleState::unknown);
    return c;
}

// ---- AttemptRecord ----

AttemptRecord AttemptRecord::fromAttempt(const vpn::ConnectAttempt &a, Instant runStartedAt)
{
    const vpn::ServerCandidate &c = a.candidate;
    AttemptRecord r;
    r.server = c.toString();
    r.hash = c.hash;
    r.attempt = c.attempt;
    r.total = c.total;
    // Attempts are placed relative to the run: one that began 1.5 s after the run's start gets
    // 1500.
    r.offsetMs = wholeMillis(a.startedAt - runStartedAt);
    r.outcome = vpn::enumName(a.outcome);
    // An attempt without a settled total is recorded with its elapsed time as it stands at this
    // call.
    r.totalMs = a.totalMs.value_or(a.elapsedMs());
    r.judgedConnected = a.judgedConnected;
    // Without a probe all three probe fields stay empty, which keeps "not probed" apart from
    // "probe failed". The failure is set only when the probe was not ok.
    if (a.probe) {
        r.probeMs = wholeMillis(a.probe->elapsed);
        r.probeOk = a.probe->ok;
        if (!a.probe->ok)
            r.probeFailure = vpn::enumName(a.probe->failure);
    }
    for (const auto &[ms, step] : a.timeline) {
        // The engine's start is recognised by the text of the timeline step, and the first match
        // wins. Changing that wording where the step is recorded would leave engineStartedMs
        // empty.
        if (step.startsWith(QLatin1String("engine started"))) {
            r.engineStartedMs = ms;
            break;
        }
    }
    r.connectedMs = a.connectedMs;
    if (a.verify) {
        r.verify = vpn::enumName(a.verify->verdict);
        r.verifyMs = a.verify->ms;
        r.dnsSlow = a.verify->dnsSlow;
    }
    r.lastError = a.lastError;
    r.refusal = a.refusal;
    for (const auto &[ms, step] : a.timeline) {
        // The cap keeps the earliest steps and drops the later ones. The search for the engine's
        // start above runs over the whole timeline, so the cap does not affect it.
        if (r.steps.size() >= kMaxSteps)
            break;
        r.steps << QStringLiteral("+%1ms %2").arg(ms).arg(step);
    }
    r.city = c.city;
    r.isp = c.isp;
    r.region = c.region;
    r.connectionType = c.connectionType;
    r.uptime = c.uptime;
    // A round trip of zero or less counts as not measured and leaves the field empty.
    if (c.rttMs && *c.rttMs > 0)
        r.rttMs = *c.rttMs;
    if (!c.country.isEmpty())
        r.country = c.country;
    return r;
}

std::optional<QString> AttemptRecord::proto() const
{
    const qsizetype split = server.indexOf(QLatin1String("://"));
    if (split < 0)
        return std::nullopt;
    return server.left(split);
}

Json AttemptRecord::toJson(bool summary) const
{
    Json j = Json::object();
    j["server"] = text(server);
    j["hash"] = text(hash);
    j["attempt"] = attempt;
    j["total"] = total;
    j["offset_ms"] = offsetMs;
    j["outcome"] = text(outcome);
    j["total_ms"] = totalMs;
    if (judgedConnected)
        j["judged_connected"] = true;
    putOpt(j, "probe_ms", probeMs);
    // Unlike the flags written only when true, false is written here too, because a missing key
    // means that no probe ran.
    if (probeOk)
        j["probe_ok"] = *probeOk;
    putOpt(j, "probe_failure", probeFailure);
    putOpt(j, "engine_started_ms", engineStartedMs);
    putOpt(j, "connected_ms", connectedMs);
    putOpt(j, "verify", verify);
    putOpt(j, "verify_ms", verifyMs);
    if (dnsSlow)
        j["dns_slow"] = true;
    // Free texts and the step list belong to the stored form only; ConnectRun::summary passes true
    // to leave them out.
    if (!summary) {
        putOpt(j, "last_error", lastError);
        putOpt(j, "refusal", refusal);
        Json list = Json::array();
        for (const QString &step : steps)
            list.push_back(text(step));
        j["steps"] = list;
    }
    putOpt(j, "city", city);
    putOpt(j, "isp", isp);
    putOpt(j, "region", region);
    putOpt(j, "connection_type", connectionType);
    if (uptime)
        j["uptime"] = *uptime;
    putOpt(j, "rtt_ms", rttMs);
    putOpt(j, "country", country);
    return j;
}

AttemptRecord AttemptRecord::fromJson(const Json &value)
{
    const JsonReader r = JsonReader::from(Json(value));
    AttemptRecord a;
    // The keys from server to total_ms are required in every stored attempt; the later ones may be
    // missing, so an attempt written without them still loads.
    a.server = r.string(QStringLiteral("server"));
    a.hash = r.string(QStringLiteral("hash"));
    a.attempt = r.integer(QStringLiteral("attempt"));
    a.total = r.integer(QStringLiteral("total"));
    a.offsetMs = r.integer(QStringLiteral("offset_ms"));
    a.outcome = r.string(QStringLiteral("outcome"));
    a.totalMs = r.integer(QStringLiteral("total_ms"));
    a.judgedConnected = flag(r, QStringLiteral("judged_connected"));
    a.probeMs = r.optInteger(QStringLiteral("probe_ms"));
    if (r.has(QStringLiteral("probe_ok")))
        a.probeOk = r.boolean(QStringLiteral("probe_ok"));
    a.probeFailure = r.optString(QStringLiteral("probe_failure"));
    a.engineStartedMs = r.optInteger(QStringLiteral("engine_started_ms"));
    a.connectedMs = r.optInteger(QStringLiteral("connected_ms"));
    a.verify = r.optString(QStringLiteral("verify"));
    a.verifyMs = r.optInteger(QStringLiteral("verify_ms"));
    a.dnsSlow = flag(r, QStringLiteral("dns_slow"));
    a.lastError = r.optString(QStringLiteral("last_error"));
    a.refusal = r.optString(QStringLiteral("refusal"));
    if (r.has(QStringLiteral("steps"))) {
        const Json steps = r.array(QStringLiteral("steps"));
        for (size_t i = 0; i < steps.size(); ++i) {
            // Steps are checked one by one so that the error's path names the element at fault and
            // not just the list.
            if (!steps[i].is_string())
                throw api::ApiParseException(QStringLiteral("expected string"),
                                             JsonReader::elementPath(r.pathOf(QStringLiteral("steps")), qsizetype(i)));
            a.steps << jsonString(steps[i]);
        }
    }
    a.city = r.optString(QStringLiteral("city"));
    a.isp = r.optString(QStringLiteral("isp"));
    a.region = r.optString(QStringLiteral("region"));
    a.connectionType = r.optString(QStringLiteral("connection_type"));
    a.uptime = optReal(r, QStringLiteral("uptime"));
    // Written as an integer, but a real is accepted on reading and cut.
    a.rttMs = optWhole(r, QStringLiteral("rtt_ms"));
    a.country = r.optString(QStringLiteral("country"));
    return a;
}

// ---- SessionRecord ----

const ReconnectEpisode *SessionRecord::openEpisode() const
{
    // Only the last episode can be open, since a new one is not appended while another is open.
    // The returned pointer leads into the list and is valid only until the list changes.
    if (episodes.isEmpty() || episodes.last().result)
        return nullptr;
    return &episodes.last();
}

// A session without an end is measured to when it was last seen, not to the present, so time
// during which nobody updated it does not count. Started at 10:00:00 and last seen at 10:05:30, it
// lasts 330 s.
qint64 SessionRecord::durationS() const { return wholeSeconds(endedAt.value_or(lastSeenAt) - startedAt); }

qint64 SessionRecord::avgBps() const
{
    const qint64 seconds = durationS();
    // Sessions under one second, or with an end before their start, give 0 instead of a division
    // by zero or a negative rate. 10,000 bytes in 4 s give 2500; the fraction is dropped.
    return seconds < 1 ? 0 : bytesTotal() / seconds;
}

Json SessionRecord::toJson() const
{
    Json j = Json::object();
    j["server"] = text(server);
    j["started_at"] = text(toIso8601(startedAt));
    j["last_seen_at"] = text(toIso8601(lastSeenAt));
    putTime(j, "ended_at", endedAt);
    if (end)
        j["end"] = name(*end);
    j["duration_s"] = durationS();
    j["bytes_in"] = bytesIn;
    j["bytes_out"] = bytesOut;
    j["bytes_total"] = bytesTotal();
    j["peak_in_bps"] = peakInBps;
    j["peak_out_bps"] = peakOutBps;
    j["avg_bps"] = avgBps();
    j["reconnects"] = reconnects;
    putOpt(j, "engine_sid", engineSid);
    if (engineRestarted)
        j["engine_restarted"] = true;
    if (causeState)
        j["cause_state"] = name(*causeState);
    if (end2)
        j["end2"] = name(*end2);
    if (cause)
        j["cause"] = name(*cause);
    if (seen)
        j["seen"] = name(*seen);
    putTime(j, "tunnel_ended_at", tunnelEndedAt);
    putOpt(j, "lifetime_s", lifetimeS);
    // An empty list is left out, and reading the missing key gives the empty list again.
    if (!episodes.isEmpty()) {
        Json list = Json::array();
        for (const auto &e : episodes)
            list.push_back(e.toJson());
        j["episodes"] = list;
    }
    if (lossContext)
        j["loss_context"] = lossContext->toJson();
    if (notice)
        j["notice"] = name(*notice);
    return j;
}

// Carries amounts and lengths only: the clock times, the engine's id, the cause fields and the
// reconnect details stay in the stored form.
Json SessionRecord::summaryJson() const
{
    Json j = Json::object();
    j["server"] = text(server);
    j["duration_s"] = durationS();
    // The summary names a session without an end "open", whereas toJson omits the key.
    j["end"] = end ? name(*end) : Json("open");
    j["bytes_in"] = bytesIn;
    j["bytes_out"] = bytesOut;
    j["bytes_total"] = bytesTotal();
    j["peak_in_bps"] = peakInBps;
    j["peak_out_bps"] = peakOutBps;
    j["avg_bps"] = avgBps();
    j["reconnects"] = reconnects;
    return j;
}

SessionRecord SessionRecord::fromJson(const Json &value)
{
    const JsonReader r = JsonReader::from(Json(value));
    SessionRecord s;
    // These three keys are required, since every duration is computed from the two times. Counters
    // missing below start at 0.
    s.server = r.string(QStringLiteral("server"));
    s.startedAt = r.time(QStringLiteral("started_at"));
    s.lastSeenAt = r.time(QStringLiteral("last_seen_at"));
    s.endedAt = optTime(r, QStringLiteral("ended_at"));
    s.end = optName<SessionEnd>(r, "end");
    s.bytesIn = intOr(r, QStringLiteral("bytes_in"), 0);
    s.bytesOut = intOr(r, QStringLiteral("bytes_out"), 0);
    s.peakInBps = intOr(r, QStringLiteral("peak_in_bps"), 0);
    s.peakOutBps = intOr(r, QStringLiteral("peak_out_bps"), 0);
    s.reconnects = intOr(r, QStringLiteral("reconnects"), 0);
    s.engineSid = r.optString(QStringLiteral("engine_sid"));
    s.engineRestarted = onlyTrue(r, "engine_restarted");
    s.causeState = optName<CauseState>(r, "cause_state");
    s.end2 = optName<CauseEnd>(r, "end2");
    s.cause = optName<SessionCause>(r, "cause");
    s.seen = optName<SeenWhen>(r, "seen");
    // Read straight from the JSON, so a value that is not text is passed over, unlike ended_at,
    // which goes through the reader.
    if (const auto it = value.find("tunnel_ended_at"); it != value.end() && it->is_string())
        s.tunnelEndedAt = parseIso8601(jsonString(*it));
    s.lifetimeS = r.optInteger(QStringLiteral("lifetime_s"));
    if (const auto it = value.find("episodes"); it != value.end() && it->is_array()) {
        // Elements that cannot be read are skipped and the remaining ones keep their order.
        for (const Json &element : *it)
            if (auto episode = ReconnectEpisode::fromJson(element))
                s.episodes << *episode;
    }
    if (const auto it = value.find("loss_context"); it != value.end() && it->is_object())
        s.lossContext = LossContext::fromJson(*it);
    s.notice = optName<OffNotice>(r, "notice");
    return s;
}

// ---- ConnectRun ----

std::optional<qint64> ConnectRun::timeToConnectMs() const
{
    // Runs that never got a session have no time to connect, and both JSON forms then leave the
    // key out.
    if (!session)
        return std::nullopt;
    return wholeMillis(session->startedAt - startedAt);
}

const AttemptRecord *ConnectRun::lastWorkingAttempt() const
{
    // Walks from the newest attempt back. The outcome is kept as text, so the literal has to match
    // the name that fromAttempt stored. The pointer leads into the run's own list and is valid
    // only while that list is unchanged.
    for (auto it = attempts.crbegin(); it != attempts.crend(); ++it)
        if (it->outcome == QLatin1String("working"))
            return &*it;
    return nullptr;
}

Json ConnectRun::toJson() const
{
    Json j = Json::object();
    j["id"] = text(id.text);
    j["country"] = text(country);
    j["started_at"] = text(toIso8601(startedAt));
    j["app_version"] = text(appVersion);
    j["os"] = text(os);
    if (baselineCached)
        j["baseline_cached"] = true;
    putOpt(j, "profile", profile);
    putOpt(j, "result", result);
    putOpt(j, "detail", detail);
    putTime(j, "finished_at", finishedAt);
    if (finishedAt)
        j["run_ms"] = wholeMillis(*finishedAt - startedAt);
    if (const auto ttc = timeToConnectMs())
        j["time_to_connect_ms"] = *ttc;
    j["tried"] = attempts.size();
    Json list = Json::array();
    for (const auto &a : attempts)
        list.push_back(a.toJson());
    j["attempts"] = list;
    if (session)
        j["session"] = session->toJson();
    // The order decides whether the quick group is written at all; the country list and the number
    // per country go with it.
    if (quickOrder) {
        Json countries = Json::array();
        for (const QString &c : quickCountries)
            countries.push_back(text(c));
        // The list of key and value pairs becomes a JSON object. The order is converted to UTF-8,
        // the encoding the JSON library expects in its strings.
        j["quick"] = Json{{"order", quickOrder->toStdString()}, {"countries", countries}, {"per_country", quickPerCountry}};
    }
    return j;
}

Json ConnectRun::summary() const
{
    Json j = Json::object();
    j["country"] = text(country);
    j["app_version"] = text(appVersion);
    j["os"] = text(os);
    // A start at 10:05:42 is given as 10:05:00. The lengths below still use the exact start, so
    // they keep their milliseconds.
    j["started_minute"] = text(toIso8601(minuteOf(startedAt)));
    putOpt(j, "result", result);
    if (finishedAt)
        j["run_ms"] = wholeMillis(*finishedAt - startedAt);
    if (const auto ttc = timeToConnectMs())
        j["time_to_connect_ms"] = *ttc;
    Json list = Json::array();
    for (const auto &a : attempts)
        list.push_back(a.toJson(true));
    j["attempts"] = list;
    if (session)
        j["session"] = session->summaryJson();
    return j;
}

ConnectRun ConnectRun::fromJson(const Json &value)
{
    const JsonReader r = JsonReader::from(Json(value));
    ConnectRun run;
    run.id = RunId{r.string(QStringLiteral("id"))};
    run.country = r.string(QStringLiteral("country"));
    run.startedAt = r.time(QStringLiteral("started_at"));
    run.appVersion = r.string(QStringLiteral("app_version"));
    run.os = r.string(QStringLiteral("os"));
    run.baselineCached = flag(r, QStringLiteral("baseline_cached"));
    run.profile = r.optString(QStringLiteral("profile"));
    run.result = r.optString(QStringLiteral("result"));
    run.detail = r.optString(QStringLiteral("detail"));
    run.finishedAt = optTime(r, QStringLiteral("finished_at"));
    if (r.has(QStringLiteral("attempts"))) {
        const QString path = r.pathOf(QStringLiteral("attempts"));
        const Json attempts = r.array(QStringLiteral("attempts"));
        for (size_t i = 0; i < attempts.size(); ++i) {
            // One unreadable attempt fails the whole run. The exception is caught only to complete
            // its path, because the attempt's reader knows nothing of the list around it.
            try {
                run.attempts << AttemptRecord::fromJson(attempts[i]);
            } catch (const api::ApiParseException &e) {
                // The element's own path in front of the key that failed.
                const QString at = JsonReader::elementPath(path, qsizetype(i));
                // An empty path means that the element itself was at fault, so its own path is
                // enough and no trailing dot is added.
                throw api::ApiParseException(e.message(), e.path().isEmpty() ? at : at + QLatin1Char('.') + e.path());
            }
        }
    }
    if (r.has(QStringLiteral("session")))
        run.session = SessionRecord::fromJson(r.object(QStringLiteral("session")).json());
    if (r.has(QStringLiteral("quick"))) {
        const JsonReader quick = r.object(QStringLiteral("quick"));
        run.quickOrder = quick.optString(QStringLiteral("order"));
        if (quick.has(QStringLiteral("countries"))) {
            // Entries that are not text are skipped here, while a wrong element in an attempt's
            // steps raises an error.
            for (const Json &c : quick.array(QStringLiteral("countries")))
                if (c.is_string())
                    run.quickCountries << jsonString(c);
        }
        run.quickPerCountry = quick.optInteger(QStringLiteral("per_country")).value_or(0);
    }
    return run;
}

RunId newRunId()
{
    // Two 32-bit words from the system's generator make 64 random bits, written as 16 hex digits.
    // Nothing checks the id against existing runs; uniqueness rests on the chance of a repeat
    // being tiny. The byte order of the machine affects the digits but not their randomness.
    quint32 words[2];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray bytes(reinterpret_cast<const char *>(words), sizeof(words));
    return RunId{QString::fromLatin1(bytes.toHex())};
}

} // namespace lumaris::app
