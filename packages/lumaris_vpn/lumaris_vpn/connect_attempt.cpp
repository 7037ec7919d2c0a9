/*
 * Keeps the running record of one server attempt and turns it into JSON. Steps and engine lines
 * are stamped with milliseconds from one stopwatch that the constructor starts. An outcome ends
 * the record, but a later one may replace it when verification is cancelled or rejects the tunnel.
 * The two growing lists are cut twice: on append, to bound memory, and again in the JSON, to bound
 * its length.
 */
#include "connect_attempt.h"

#include <lumaris_base/log.h>

namespace lumaris::vpn {

namespace {
const Logger kConnectAttemptLog(QStringLiteral("lumaris_vpn.attempt"));

QString stamped(const std::pair<qint64, QString> &entry)
{
    return QStringLiteral("+%1ms %2").arg(entry.first).arg(entry.second);
}
} // namespace

Json VerifyResult::toJson() const
{
    Json j = Json::object();
    j["verdict"] = enumJson(verdict);
    j["ms"] = ms;
    j["exit_ip"] = toJsonOrNull(exitIp);
    j["literal_ok"] = literalOk;
    j["hostname_ok"] = hostnameOk;
    if (dnsSlow)
        j["dns_slow"] = true;
    j["checks"] = checks;
    return j;
}

// Takes wall time for the report and monotonic time for durations, so a change of the system clock
// does not bend elapsedMs(). The clock is kept by pointer and has to outlive the record.
ConnectAttempt::ConnectAttempt(ServerCandidate c, Clock &clock)
    : candidate(std::move(c)), startedAt(clock.now()), m_clock(&clock), m_clockStart(clock.monotonicNow())
{
}

qint64 ConnectAttempt::elapsedMs() const { return wholeMillis(m_clock->monotonicNow() - m_clockStart); }

void ConnectAttempt::note(const QString &text)
{
    const qint64 ms = elapsedMs();
    timeline.emplace_back(ms, text);
    // The 201st step pushes out the one at index 40, the oldest after the kept head, so the size
    // returns to 200 and the beginning survives.
    if (int(timeline.size()) > kTimelineCap) {
        timeline.erase(timeline.begin() + kTimelineKeptHead);
        timelineDropped += 1;
    }
    if (LogRoot::isLoggable(LogLevel::fine))
        kConnectAttemptLog.fine(QStringLiteral("[%1 %2/%3] +%4ms %5")
                      .arg(candidate.toString())
                      .arg(candidate.attempt)
                      .arg(candidate.total)
                      .arg(ms)
                      .arg(text));
}

// A second call replaces outcome and total but not an existing detail; its reason then shows only
// in the timeline. This happens when a working attempt is cancelled during verification.
void ConnectAttempt::finish(AttemptOutcome result, const std::optional<QString> &why)
{
    outcome = result;
    if (why && !detail)
        detail = why;
    totalMs = elapsedMs();
    note(QStringLiteral("outcome ") + enumName(result) + (why ? QStringLiteral(": ") + *why : QString()));
}

void ConnectAttempt::disprove(AttemptOutcome result, const QString &why)
{
    outcome = result;
    detail = why;
    // Stamped again, so the total now includes the time spent on verification.
    totalMs = elapsedMs();
    note(QStringLiteral("verify disproved working → %1: %2").arg(enumName(result), why));
}

void ConnectAttempt::addEngineLog(const QString &line)
{
    engineLog.emplace_back(elapsedMs(), line);
    if (int(engineLog.size()) > kEngineLogCap) {
        engineLog.erase(engineLog.begin() + kEngineLogKeptHead);
        engineLogDropped += 1;
    }
}

Json ConnectAttempt::toJson() const
{
    Json j = Json::object();
    // The qualified name is needed: inside this class a bare toJson finds the member, which takes
    // no argument.
    j["server"] = lumaris::toJson(candidate.toString());
    j["hash"] = lumaris::toJson(candidate.hash);
    j["country"] = lumaris::toJson(candidate.country);
    j["attempt"] = candidate.attempt;
    j["total"] = candidate.total;
    j["started_at"] = lumaris::toJson(toIso8601(startedAt));
    j["outcome"] = enumJson(outcome);
    j["total_ms"] = totalMs ? *totalMs : elapsedMs();
    if (probe)
        j["probe"] = probe->toJson();
    if (connectedMs)
        j["connected_ms"] = *connectedMs;
    if (judgedConnected)
        j["judged"] = "connected";
    if (verify)
        j["verify"] = verify->toJson();
    if (exitVerifiedMs)
        j["exit_verified_ms"] = *exitVerifiedMs;
    // This key and the two after it are written as null when unknown; the optional ones further
    // down are left out instead.
    j["last_stage"] = lastStage ? enumJson(*lastStage) : Json(nullptr);
    j["baseline_ip"] = toJsonOrNull(baselineIp);
    j["exit_ip"] = toJsonOrNull(exitIp);
    if (exitIp)
        j["exit_is_server"] = *exitIp == candidate.host();
    if (engineRemote)
        j["engine_remote"] = lumaris::toJson(*engineRemote);
    if (dnsOk)
        j["dns_ok"] = *dnsOk;
    if (staleEventsIgnored > 0)
        j["stale_events_ignored"] = staleEventsIgnored;
    if (!ipChecks.empty()) {
        Json list = Json::array();
        for (const auto &c : ipChecks)
            list.push_back(c.toJson());
        j["ip_checks"] = list;
    }
    if (lastError)
        j["last_error"] = lumaris::toJson(*lastError);
    if (detail)
        j["detail"] = lumaris::toJson(*detail);
    if (refusal)
        j["refusal"] = lumaris::toJson(*refusal);
    Json timelineJson = Json::array();
    const int steps = int(timeline.size());
    const int shown = kJsonTimelineHead + kJsonTimelineTail;
    // Dropped steps count too: with 200 kept and 30 dropped the JSON shows 25, then "(190 more)",
    // then 15. Past this test more than 40 steps are held, so head and tail cannot overlap.
    if (steps + timelineDropped <= shown) {
        for (const auto &entry : timeline)
            timelineJson.push_back(lumaris::toJson(stamped(entry)));
    } else {
        for (int i = 0; i < kJsonTimelineHead; ++i)
            timelineJson.push_back(lumaris::toJson(stamped(timeline[size_t(i)])));
        timelineJson.push_back(lumaris::toJson(QStringLiteral("(%1 more)").arg(steps + timelineDropped - shown)));
        for (int i = steps - kJsonTimelineTail; i < steps; ++i)
            timelineJson.push_back(lumaris::toJson(stamped(timeline[size_t(i)])));
    }
    j["timeline"] = timelineJson;
    Json head = Json::array();
    Json tail = Json::array();
    const int lines = int(engineLog.size());
    const int headCount = std::min(lines, kJsonLogHead);
    // The tail starts no earlier than the head ends, so no line appears twice: 30 lines give 25
    // and 5, 10 lines give 10 and an empty tail.
    const int tailStart = std::max(headCount, lines - kJsonLogTail);
    for (int i = 0; i < headCount; ++i)
        head.push_back(lumaris::toJson(stamped(engineLog[i])));
    for (int i = tailStart; i < lines; ++i)
        tail.push_back(lumaris::toJson(stamped(engineLog[i])));
    j["engine_log_head"] = head;
    j["engine_log_tail"] = tail;
    // Counts lines removed under the cap, not those still held but left out of head and tail.
    if (engineLogDropped > 0)
        j["engine_log_dropped"] = engineLogDropped;
    return j;
}

QString ConnectAttempt::toString() const { return toJsonText(toJson()); }

} // namespace lumaris::vpn
