/*
 * Turns recorded connect runs and tunnel sessions into tagged counts and values on the telemetry
 * queue. Every change of the recorder starts a full pass over its runs, and a key such as
 * "run:<id>", marked in the queue before the event is recorded, keeps later passes from repeating
 * it. Runs with an own profile branch off to the custom_ events. The gap after a lost session may
 * still be unknown during a pass; a timer then starts another one. What a pass recorded is sent
 * once, at its end.
 */
#include "metrics_mapper.h"

#include "metrics_recorder.h"
#include "telemetry_queue.h"

#include "core/preferences.h"

#include <lumaris_base/log.h>
#include <lumaris_vpn/vpn_enums.h>

#include <QSet>

#include <algorithm>
#include <cmath>

namespace lumaris::app {
namespace {

const Logger kMetricsMapperLog(QStringLiteral("app.telemetry"));

// Only its presence is tested: once it is set, attach() no longer marks the own-profile history as
// reported.
const QString kCustomSinceKey = QStringLiteral("custom_metrics_since");

constexpr int kFirstBatch = 3;          // attempts per country always sampled
constexpr int kLaterSamples = 20;       // later attempts sampled per run
constexpr qint64 kPeakLeastBytes = 1'000'000;
constexpr qint64 kLostAfterMax = 2'592'000; // 30 days
// How far back againOf() looks for an earlier session with the same kind of end.
constexpr Duration kAgainWindow = std::chrono::hours(24);
constexpr int kQuickRanks = 5;

double seconds(qint64 ms) { return double(ms) / 1000.0; }
QString upper(const QString &text) { return text.toUpper(); }

// A quick run can try several countries, so the attempt's own country wins over the run's. Upper
// case makes "us" and "US" share one counter.
QString countryOf(const ConnectRun &run, const AttemptRecord &attempt)
{
    return upper(attempt.country.value_or(run.country));
}

// Limits the tag to seven values, whatever country the run used.
QString destOf(const ConnectRun &run)
{
    static const QSet<QString> dest{"US", "GB", "CA", "AU", "JP", "KR"};
    const QString c = upper(run.country);
    return dest.contains(c) ? c : QStringLiteral("other");
}

// Splits the six countries that destOf() names into two groups. A country added there but not here
// is tagged as other.
DestSize destSizeOf(const ConnectRun &run)
{
    const QString c = upper(run.country);
    if (c == "US" || c == "GB" || c == "CA" || c == "AU")
        return DestSize::small;
    if (c == "JP" || c == "KR")
        return DestSize::big;
    return DestSize::other;
}

// Compares the code as it stands, so the caller has to pass it in upper case, as countryOf()
// returns it.
QString serverAttemptCountry(const QString &country)
{
    static const QSet<QString> kept{"US", "JP", "KR", "TH", "RU"};
    return kept.contains(country) ? country : QStringLiteral("other");
}

// None means that no probe time is recorded: either there was no probe result, or the probe failed
// for a reason outside the four kept ones.
std::optional<QString> probeResultOf(const AttemptRecord &a)
{
    if (!a.probeOk)
        return std::nullopt;
    if (*a.probeOk)
        return QStringLiteral("ok");
    static const QSet<QString> failures{"timeout", "refused", "network", "badReply"};
    if (a.probeFailure && failures.contains(*a.probeFailure))
        return a.probeFailure;
    return std::nullopt;
}

// lifetimeS is filled by MetricsRecorder::classify() from the atS of a reconnect episode still
// open at the end. Without it the session's whole duration counts.
qint64 lifetimeSeconds(const SessionRecord &s) { return s.lifetimeS.value_or(s.durationS()); }

// Prefers the tunnel's own end over the time the session was closed; none while neither is known,
// so callers must check.
std::optional<Instant> endTimeOf(const SessionRecord &s) { return s.tunnelEndedAt ? s.tunnelEndedAt : s.endedAt; }

// Free text never becomes a tag value: what is not a name of the enum is reported as "other".
QString refusalKind(const QString &refusal)
{
    return vpn::enumFromName<vpn::EngineRefusalKind>(refusal) ? refusal : QStringLiteral("other");
}

// The 1-based position of a code in the plan's countries (1 to 5), or none.
std::optional<int> rankIn(const QStringList &plan, const QString &code)
{
    // Only the plan's entries are converted, so the code must already be upper case. With a
    // duplicate the first place wins: "US" in a plan of "jp", "us", "US" has rank 2.
    for (int i = 0; i < plan.size() && i < kQuickRanks; ++i)
        if (upper(plan.at(i)) == code)
            return i + 1;
    return std::nullopt;
}

} // namespace

namespace buckets {

QString protocolOf(const QString &server)
{
    const qsizetype split = server.indexOf(QLatin1String("://"));
    const QString proto = split < 0 ? QString() : server.left(split);
    return proto == QLatin1String("udp") || proto == QLatin1String("tcp") ? proto : QStringLiteral("unknown");
}

QString portOf(const QString &server)
{
    const qsizetype colon = server.lastIndexOf(QLatin1Char(':'));
    const QString port = colon < 0 ? QString() : server.mid(colon + 1);
    static const QSet<QString> kept{"443", "80", "53", "1194"};
    return kept.contains(port) ? port : QStringLiteral("other");
}

// An unknown name still counts as "other", while none is kept for outcomes that say nothing about
// the server: no network, no permission, cancelled by the user. Callers drop the event on none.
std::optional<QString> outcomeBucket(const QString &outcome)
{
    const auto o = vpn::enumFromName<vpn::AttemptOutcome>(outcome);
    if (!o)
        return QStringLiteral("other");
    switch (*o) {
    case vpn::AttemptOutcome::working:
        return QStringLiteral("working");
    case vpn::AttemptOutcome::probeFailed:
        return QStringLiteral("probeFailed");
    case vpn::AttemptOutcome::unreachable:
        return QStringLiteral("unreachable");
    case vpn::AttemptOutcome::handshakeFailed:
    case vpn::AttemptOutcome::authFailed:
        return QStringLiteral("handshakeFailed");
    case vpn::AttemptOutcome::noTraffic:
    case vpn::AttemptOutcome::ipUnchanged:
    case vpn::AttemptOutcome::dnsFailed:
        return QStringLiteral("noTraffic");
    case vpn::AttemptOutcome::engineError:
    case vpn::AttemptOutcome::badProfile:
        return QStringLiteral("other");
    case vpn::AttemptOutcome::noNetwork:
    case vpn::AttemptOutcome::permissionDenied:
    case vpn::AttemptOutcome::cancelled:
        return std::nullopt;
    }
    // Reached only by a value the switch does not list. Leaving out a default label lets the
    // compiler warn when the enum grows.
    return QStringLiteral("other");
}

// The limits are inclusive: 419 s gives 2, 420 s gives 3, and 3600 s or more gives 5.
int lifetimeRange(qint64 seconds)
{
    int range = 0;
    for (const qint64 limit : {60, 180, 420, 900, 3600})
        if (limit <= seconds)
            ++range;
    return range;
}

QString connectsBucket(qint64 connects)
{
    if (connects <= 0)
        return QStringLiteral("0");
    if (connects <= 5)
        return QStringLiteral("1-5");
    if (connects <= 20)
        return QStringLiteral("6-20");
    return QStringLiteral("21+");
}

QString profileCountBucket(qint64 count)
{
    if (count <= 0)
        return QStringLiteral("0");
    if (count == 1)
        return QStringLiteral("1");
    if (count <= 5)
        return QStringLiteral("2-5");
    return QStringLiteral("6+");
}

} // namespace buckets

using namespace buckets;

// Keeps plain pointers, so the queue, the preferences and the clock must outlive the mapper.
// Nothing is reported before attach().
MetricsMapper::MetricsMapper(TelemetryQueue &queue, Preferences &preferences, Clock &clock, QObject *parent)
    : QObject(parent), m_queue(&queue), m_preferences(&preferences), m_clock(&clock)
{
}

// The timer callbacks capture this object, so they must not fire after it is gone.
MetricsMapper::~MetricsMapper()
{
    for (auto &[id, timer] : m_gapTimers)
        timer.cancel();
}

// Drops an earlier connection first, or attaching again would start two passes per change. The
// history has to be marked before the closing emitAll(), which would otherwise send it.
void MetricsMapper::attach(MetricsRecorder &recorder)
{
    // 1.
    if (m_listening)
        disconnect(m_listening);
    m_recorder = &recorder;
    m_listening = connect(&recorder, &MetricsRecorder::changed, this, [this] { emitAll(); });
    const QList<ConnectRun> runs = recorder.runs();
    // 2. The history found by a queue that starts anew is not sent.
    if (m_queue->isFresh()) {
        QStringList keys;
        // Runs without a result and sessions still open get no key, so one in progress is reported
        // normally when it ends.
        for (const ConnectRun &run : runs) {
            if (run.result)
                keys << QStringLiteral("run:") + run.id.text;
            // The cause and gap keys are marked even if the session is not classified yet;
            // otherwise a later classification of an old session would still send them.
            if (run.session && run.session->endedAt) {
                keys << QStringLiteral("session:") + run.id.text << QStringLiteral("cause:") + run.id.text
                     << QStringLiteral("gap:") + run.id.text;
            }
        }
        m_queue->markAllReported(keys);
    }
    // 3. - 4.
    if (!m_preferences->getString(kCustomSinceKey)) {
        // Own-profile runs are marked once more under their own keys, guarded by the preference
        // instead of the queue's freshness, so that a queue already in use skips this history too.
        QStringList keys;
        for (const ConnectRun &run : runs) {
            if (!run.profile)
                continue;
            if (run.result)
                keys << QStringLiteral("custom_run:") + run.id.text;
            if (run.session && run.session->endedAt)
                keys << QStringLiteral("custom_session:") + run.id.text;
        }
        m_queue->markAllReported(keys);
        spawn(m_preferences->setString(kCustomSinceKey, toIso8601(m_clock->now())), kMetricsMapperLog,
              QStringLiteral("saving when own-profile metrics began"));
    }
    emitAll();
}

// Can be called at any time and as often as wanted, since the reported keys filter out what was
// recorded before. Without an attached recorder, or after its destruction, it does nothing.
void MetricsMapper::emitAll()
{
    if (!m_recorder)
        return;
    const QList<ConnectRun> runs = m_recorder->runs();
    bool recorded = false;
    for (const ConnectRun &run : runs) {
        const QString id = run.id.text;
        // 2.
        if (run.profile) {
            // The call stands left of the ||, so that it still runs when an earlier run has
            // already recorded something. The gap below is handled the same way.
            recorded = emitCustom(run) || recorded;
            continue;
        }
        // 1.
        if (run.result && m_queue->markReported(QStringLiteral("run:") + id)) {
            emitRun(run);
            recorded = true;
        }
        if (!run.session)
            continue;
        const SessionRecord &s = *run.session;
        // markReported() comes last in the condition because it uses up the key. Marking a session
        // that is still open would suppress its real end later.
        if (s.endedAt && s.end && m_queue->markReported(QStringLiteral("session:") + id)) {
            emitSession(s);
            recorded = true;
        }
        // The classification can arrive well after the session's end, so the cause has its own key
        // and is picked up by a later pass.
        const bool done = s.causeState == CauseState::done;
        if (done && s.end2 && s.cause && m_queue->markReported(QStringLiteral("cause:") + id)) {
            emitCause(run, runs);
            recorded = true;
        }
        // Tried on every pass until the gap is known; emitGap() checks the key itself.
        if (done && s.end2 == CauseEnd::lost)
            recorded = emitGap(run, runs) || recorded;
    }
    // 3.
    if (recorded)
        spawn(m_queue->send(), kMetricsMapperLog, QStringLiteral("telemetry send"));
}

// Needs run.result, which emitAll() has checked. A quick run goes to its own events and shares
// only the attempts and the "interrupted" count with the others.
void MetricsMapper::emitRun(const ConnectRun &run)
{
    if (run.quickOrder) {
        emitQuickRun(run);
        return;
    }
    const QString result = *run.result;
    // 1. - 3.
    m_queue->count(QStringLiteral("connect_run"), {{"country", upper(run.country)}, {"result", result}});
    // Counts all attempts of the run, refused ones included.
    m_queue->record(QStringLiteral("servers_tried"), {{"result", result}}, double(run.attempts.size()));
    if (result == QLatin1String("interrupted"))
        m_queue->count(QStringLiteral("interrupted"), {{"what", "run"}});
    // 4.
    emitAttempts(run);
    // 5.
    const AttemptRecord *working = run.lastWorkingAttempt();
    if (const auto ttc = run.timeToConnectMs(); ttc && working)
        m_queue->record(QStringLiteral("time_to_connect"), {{"proto", protocolOf(working->server)}}, seconds(*ttc));
}

// Reports a quick run by the rank its countries have in the plan, then gives a verdict for each
// planned country that was tried and settled.
void MetricsMapper::emitQuickRun(const ConnectRun &run)
{
    const QString order = *run.quickOrder;
    const QString result = *run.result;
    // 1.
    const AttemptRecord *working = run.lastWorkingAttempt();
    // Stays none without a working attempt. The rank is then "none" too, as it is for a country
    // beyond the plan's fifth place.
    const std::optional<QString> connected = working ? std::optional(countryOf(run, *working)) : std::nullopt;
    const std::optional<int> connectedRank = connected ? rankIn(run.quickCountries, *connected) : std::nullopt;
    m_queue->count(QStringLiteral("quick_run"),
                   {{"order", order},
                    {"result", result},
                    {"rank", connectedRank ? QString::number(*connectedRank) : QStringLiteral("none")}});
    // 2.
    QList<std::pair<QString, int>> tried;
    // Lists the countries in the order of their first attempt, with the attempts made in each. An
    // attempt without network, or refused for anything but the profile, is left out because it did
    // not test the country's server.
    for (const AttemptRecord &a : run.attempts) {
        if (a.outcome == QLatin1String("noNetwork") || (a.refusal && *a.refusal != QLatin1String("profile")))
            continue;
        const QString c = countryOf(run, a);
        auto it = std::find_if(tried.begin(), tried.end(), [&](const auto &e) { return e.first == c; });
        if (it == tried.end())
            tried.append({c, 1});
        else
            it->second += 1;
    }
    // 3.
    for (qsizetype i = 0; i < tried.size(); ++i) {
        const auto &[country, count] = tried.at(i);
        const auto rank = rankIn(run.quickCountries, country);
        if (!rank)
            continue;
        // A country is settled once a later one was tried, the run was exhausted, or it used up
        // its attempts. With 3 per country, US tried 3 times and JP connected at once, US is
        // "failed" and JP "connected". If the user cancels during the first JP attempt instead, JP
        // is unsettled and gets no event.
        const bool finished = i + 1 < tried.size() || result == QLatin1String("exhausted")
                              || (run.quickPerCountry > 0 && count >= run.quickPerCountry);
        // With no connected country this comparison is false, so the country can only count as
        // failed.
        const bool isConnected = connected == country;
        if (isConnected || finished)
            m_queue->count(QStringLiteral("quick_country"),
                           {{"order", order},
                            {"rank", QString::number(*rank)},
                            {"country", country},
                            {"result", isConnected ? QStringLiteral("connected") : QStringLiteral("failed")}});
    }
    // 4. - 5.
    m_queue->record(QStringLiteral("quick_servers_tried"), {{"order", order}, {"result", result}},
                    double(run.attempts.size()));
    if (result == QLatin1String("interrupted"))
        m_queue->count(QStringLiteral("interrupted"), {{"what", "run"}});
    // 6.
    emitAttempts(run);
    // 7.
    if (const auto ttc = run.timeToConnectMs(); ttc && working)
        m_queue->record(QStringLiteral("quick_time_to_connect"), {{"order", order}}, seconds(*ttc));
}

// Counts every attempt but samples the detailed values: the first 3 per country, then 20 more
// across the whole run. Thirty ordinary attempts in one country give 3 + 20 = 23 samples, and the
// last 7 are only counted.
void MetricsMapper::emitAttempts(const ConnectRun &run)
{
    std::map<QString, int> perCountry;
    int laterTested = 0;
    for (const AttemptRecord &a : run.attempts) {
        const QString proto = protocolOf(a.server);
        // 1.
        m_queue->count(QStringLiteral("attempt"), {{"outcome", a.outcome}, {"proto", proto}});
        // 2.
        if (a.refusal) {
            // A refused attempt ends here: it has no times worth recording and takes no place
            // among its country's first three.
            m_queue->count(QStringLiteral("engine_refusal"), {{"when", "start"}, {"kind", refusalKind(*a.refusal)}});
            continue;
        }
        // 3.
        if (a.verify) {
            const QString said = a.judgedConnected ? QStringLiteral("true") : QStringLiteral("false");
            m_queue->count(QStringLiteral("verify"), {{"verdict", *a.verify}, {"engine_said_connected", said}});
        }
        const QString country = countryOf(run, a);
        // The number of earlier attempts counted for this country, so the first one sees 0. It
        // also decides the "batch" tag.
        const int n = perCountry[country];
        bool sampled = n < kFirstBatch;
        // The counter moves only for attempts beyond the first batch, so the first three of each
        // country do not eat into the run's 20.
        if (!sampled)
            sampled = laterTested++ < kLaterSamples;
        emitAttemptTimes(a, country, n, sampled);
        emitAttemptPort(a, sampled);
        if (a.outcome != QLatin1String("noNetwork"))
            perCountry[country] += 1;
    }
}

// The connect time is recorded for every attempt passed in, sampled or not, unless the two times
// are out of order. Uptime and round trip need a sampled attempt with a reported outcome. An
// uptime outside 0 to 100 is dropped, and the rest is rounded down, so 99.7 becomes 99.
void MetricsMapper::emitAttemptTimes(const AttemptRecord &a, const QString &country, int n, bool sampled)
{
    const QString proto = protocolOf(a.server);
    // 1.
    if (a.engineStartedMs && a.connectedMs && *a.connectedMs >= *a.engineStartedMs)
        m_queue->record(QStringLiteral("attempt_connect_time"), {{"proto", proto}},
                        seconds(*a.connectedMs - *a.engineStartedMs));
    // 2.
    const auto bucket = outcomeBucket(a.outcome);
    if (!sampled || !bucket)
        return;
    // 3.
    const MetricTags tags{{"outcome", *bucket},
                          {"batch", n < kFirstBatch ? QStringLiteral("first") : QStringLiteral("later")},
                          {"proto", proto},
                          {"country", serverAttemptCountry(country)}};
    // 4. - 5.
    if (a.uptime && *a.uptime >= 0 && *a.uptime <= 100)
        m_queue->record(QStringLiteral("server_attempt_uptime"), tags, std::floor(*a.uptime));
    // Rounds down to a step of 25 ms to keep the values coarse: 137 / 25 is 5, which gives 125.
    // Values below 1 are not recorded.
    if (a.rttMs && *a.rttMs >= 1)
        m_queue->record(QStringLiteral("server_attempt_rtt"), tags, double(*a.rttMs / 25 * 25));
}

// The port is counted for each reported outcome, while the times below need a sampled attempt.
// Unlike the "verify" count, which keeps the exact verdict, verify_time reduces everything but
// "confirmed" to "failed".
void MetricsMapper::emitAttemptPort(const AttemptRecord &a, bool sampled)
{
    const QString proto = protocolOf(a.server);
    // 1.
    const auto bucket = outcomeBucket(a.outcome);
    if (!bucket)
        return;
    m_queue->count(QStringLiteral("attempt_port"), {{"outcome", *bucket}, {"proto", proto}, {"port", portOf(a.server)}});
    // 2.
    if (!sampled)
        return;
    m_queue->record(QStringLiteral("attempt_time"), {{"outcome", *bucket}, {"proto", proto}}, seconds(a.totalMs));
    // 3.
    if (const auto probe = probeResultOf(a); probe && a.probeMs)
        m_queue->record(QStringLiteral("probe_time"), {{"result", *probe}, {"proto", proto}}, seconds(*a.probeMs));
    // 4.
    if (a.verify && a.verifyMs)
        m_queue->record(QStringLiteral("verify_time"),
                        {{"verdict", *a.verify == QLatin1String("confirmed") ? QStringLiteral("confirmed")
                                                                             : QStringLiteral("failed")},
                         {"proto", proto}},
                        seconds(*a.verifyMs));
}

// Needs s.end, which emitAll() has checked. The duration is the whole session, not the shorter
// lifetime that the cause events use.
void MetricsMapper::emitSession(const SessionRecord &s)
{
    const QString end = nameOf(*s.end);
    m_queue->count(QStringLiteral("session_end"), {{"end", end}});
    m_queue->record(QStringLiteral("session_duration"), {{"end", end}}, double(s.durationS()));
    m_queue->record(QStringLiteral("session_bytes"), {{"direction", "in"}}, double(s.bytesIn));
    m_queue->record(QStringLiteral("session_bytes"), {{"direction", "out"}}, double(s.bytesOut));
    m_queue->record(QStringLiteral("session_reconnects"), {{"end", end}}, double(s.reconnects));
    // A peak from a session that moved less than 1 MB says little about the speed, and a peak of 0
    // means that none was measured.
    if (s.bytesTotal() >= kPeakLeastBytes) {
        if (s.peakInBps > 0)
            m_queue->record(QStringLiteral("session_peak"), {{"direction", "in"}}, double(s.peakInBps));
        if (s.peakOutBps > 0)
            m_queue->record(QStringLiteral("session_peak"), {{"direction", "out"}}, double(s.peakOutBps));
    }
    // The end given by the recorder to sessions it finds open after the app went away, so it also
    // counts as an interruption.
    if (*s.end == SessionEnd::appClosed)
        m_queue->count(QStringLiteral("interrupted"), {{"what", "session"}});
}

// Tells whether a session with the same kind of end came shortly before and lasted about as long.
// After 500 s (range 3), an earlier one of 800 s (also range 3) gives sameRange, and one of 1000 s
// (range 4) gives otherRange. Only the latest match within the window is compared.
AgainState MetricsMapper::againOf(const ConnectRun &run, const QList<ConnectRun> &all) const
{
    // 1.
    if (!run.session || !run.session->end2)
        return AgainState::first;
    const std::optional<Instant> end = endTimeOf(*run.session);
    if (!end)
        return AgainState::first;
    // 2.
    const ConnectRun *previous = nullptr;
    // Has a meaning only once previous is set.
    Instant previousEnd;
    for (const ConnectRun &other : all) {
        if (other.id == run.id || other.profile || !other.session)
            continue;
        const SessionRecord &s = *other.session;
        const auto otherEnd = endTimeOf(s);
        // A session not classified yet has no kind of end to compare, so it is passed over.
        if (s.causeState != CauseState::done || s.end2 != run.session->end2 || !otherEnd)
            continue;
        // The earlier session must have ended strictly before this one; exactly 24 hours apart
        // still counts.
        if (*otherEnd >= *end || *end - *otherEnd > kAgainWindow)
            continue;
        if (!previous || *otherEnd > previousEnd) {
            previous = &other;
            previousEnd = *otherEnd;
        }
    }
    if (!previous)
        return AgainState::first;
    // 3.
    return lifetimeRange(lifetimeSeconds(*previous->session)) == lifetimeRange(lifetimeSeconds(*run.session))
               ? AgainState::sameRange
               : AgainState::otherRange;
}

// Needs end2 and cause, which emitAll() has checked. A missing "seen" is reported as "later", and
// an episode without a result as "lost". The loss events are left out when the user ended the
// session.
void MetricsMapper::emitCause(const ConnectRun &run, const QList<ConnectRun> &all)
{
    const SessionRecord &s = *run.session;
    const QString proto = protocolOf(s.server);
    // 1.
    m_queue->count(QStringLiteral("session_cause"),
                   {{"end", nameOf(*s.end2)},
                    {"cause", nameOf(*s.cause)},
                    {"dest", destOf(run)},
                    {"proto", proto},
                    {"seen", s.seen ? nameOf(*s.seen) : QStringLiteral("later")}});
    // 2.
    for (const ReconnectEpisode &e : s.episodes)
        m_queue->count(QStringLiteral("tunnel_reconnect"),
                       {{"trigger", nameOf(e.trigger)},
                        {"result", e.result ? nameOf(*e.result) : QStringLiteral("lost")},
                        {"proto", proto}});
    // 3.
    if (*s.end2 != CauseEnd::user) {
        // A missing context falls back to the defaults, so the loss is still counted. The lifetime
        // is clamped, so that a negative one becomes 0 and one above 30 days becomes 2,592,000 s.
        const LossContext context = s.lossContext.value_or(LossContext{});
        m_queue->record(QStringLiteral("lost_after"),
                        {{"kind", nameOf(*s.end2)},
                         {"dest_size", nameOf(destSizeOf(run))},
                         {"idle", nameOf(context.idle)},
                         {"again", nameOf(againOf(run, all))}},
                        double(std::clamp<qint64>(lifetimeSeconds(s), 0, kLostAfterMax)));
        m_queue->count(QStringLiteral("lost_context"), {{"cause", nameOf(*s.cause)},
                                                        {"screen", nameOf(context.screen)},
                                                        {"power", nameOf(context.power)},
                                                        {"net", nameOf(context.net)}});
    }
    // 4.
    if (s.notice == OffNotice::posted || s.notice == OffNotice::blocked)
        m_queue->count(QStringLiteral("off_notice"), {{"event", nameOf(*s.notice)}});
}

// Looks for the next session after this one's end. A start 45 s later gives tap with 45; a start
// 700 s later gives none with 600. With no later session the answer stays open for 600 s and then
// becomes none with 600.
std::optional<std::pair<GapHow, qint64>> MetricsMapper::gapOf(const ConnectRun &run, const QList<ConnectRun> &all) const
{
    if (!run.session)
        return std::nullopt;
    const std::optional<Instant> e = endTimeOf(*run.session);
    if (!e)
        return std::nullopt;
    std::optional<Instant> next;
    // Unlike againOf(), this includes own-profile runs, since connecting with one ends the gap as
    // well.
    for (const ConnectRun &other : all) {
        if (other.id == run.id || !other.session)
            continue;
        const Instant start = other.session->startedAt;
        // Searches for the earliest later start, because the list is not in ascending order of
        // time.
        if (start > *e && (!next || start < *next))
            next = start;
    }
    if (next && *next - *e <= kGapWait)
        return std::pair(GapHow::tap, wholeSeconds(*next - *e));
    // A later session that began after the wait settles the answer without looking at the clock.
    if (next || m_clock->now() - *e > kGapWait)
        return std::pair(GapHow::none, wholeSeconds(kGapWait));
    return std::nullopt;
}

// Returns whether an event was recorded, so that emitAll() knows to send. Expects a session
// classified as lost.
bool MetricsMapper::emitGap(const ConnectRun &run, const QList<ConnectRun> &all)
{
    const QString id = run.id.text;
    const auto gap = gapOf(run, all);
    // 2.
    if (gap) {
        // The gap can become known before the timer fires, for instance by a new session; the
        // extra pass is then not needed.
        if (const auto it = m_gapTimers.find(id); it != m_gapTimers.end()) {
            it->second.cancel();
            m_gapTimers.erase(it);
        }
        if (!m_queue->markReported(QStringLiteral("gap:") + id))
            return false;
        m_queue->record(QStringLiteral("lost_gap"), {{"how", nameOf(gap->first)}}, double(gap->second));
        return true;
    }
    // 3.
    if (m_gapTimers.count(id))
        return false;
    // Reached with no timer pending for this run, so repeated passes do not pile up timers.
    const std::optional<Instant> e = endTimeOf(*run.session);
    if (!e)
        return false;
    // The timer aims at 601 s after the end because gapOf() asks for more than 600. A session that
    // ended 100 s ago waits 501 s. A moment already past gives 0 instead of a negative wait.
    const Duration wait = std::max(Duration(0), *e + kGapTimer - m_clock->now());
    m_gapTimers[id] = m_clock->schedule(wait, [this, id] {
        // The entry goes first, so that emitAll() can set a new timer if the gap is still unknown,
        // for example after the clock was set back.
        m_gapTimers.erase(id);
        emitAll();
    });
    return false;
}

// Reports only the result, the attempts, the connect time and the session's end and duration: no
// country, cause or gap. Run and session have separate keys because they finish in different
// passes.
bool MetricsMapper::emitCustom(const ConnectRun &run)
{
    const QString id = run.id.text;
    bool recorded = false;
    // 1.
    if (run.result && m_queue->markReported(QStringLiteral("custom_run:") + id)) {
        m_queue->count(QStringLiteral("custom_run"), {{"result", *run.result}});
        for (const AttemptRecord &a : run.attempts)
            m_queue->count(QStringLiteral("custom_attempt"), {{"outcome", a.outcome}, {"proto", protocolOf(a.server)}});
        const AttemptRecord *working = run.lastWorkingAttempt();
        if (const auto ttc = run.timeToConnectMs(); ttc && working)
            m_queue->record(QStringLiteral("custom_time_to_connect"), {{"proto", protocolOf(working->server)}},
                            seconds(*ttc));
        recorded = true;
    }
    // 2.
    if (run.session && run.session->endedAt && run.session->end
        && m_queue->markReported(QStringLiteral("custom_session:") + id)) {
        const QString end = nameOf(*run.session->end);
        m_queue->count(QStringLiteral("custom_session_end"), {{"end", end}});
        m_queue->record(QStringLiteral("custom_session_duration"), {{"end", end}}, double(run.session->durationS()));
        recorded = true;
    }
    return recorded;
}

} // namespace lumaris::app
