/*
 * Keeps connect runs in memory, newest first and limited in number, and notes loss hooks as text.
 * A run is created by startRun and filled in by finishRun, which gives it a session only if it
 * connected; updateTraffic then refreshes that session until endSession or closeOpenSessions sets
 * its end time. A session counts as open exactly while it has no end time. Calls for an unknown
 * run are ignored, as callers may hold ids of runs already dropped. Verdicts live apart from the
 * runs and are joined to them only by run id.
 */
#include "memory_metrics.h"

#include <lumaris_base/log.h>

#include <QRandomGenerator>

#include <algorithm>

namespace lumaris::app {

namespace {

const Logger kLog(QStringLiteral("app.metrics"));

RunId newRunId()
{
    // Two 32-bit words are 8 random bytes, which give an id of 16 hex digits.
    quint32 words[2];
    QRandomGenerator::system()->fillRange(words);
    QByteArray bytes(reinterpret_cast<const char *>(words), sizeof(words));
    return RunId{QString::fromLatin1(bytes.toHex())};
}

} // namespace

MemoryRunMetrics::MemoryRunMetrics(Clock &clock) : m_clock(&clock) {}

// The pointer leads into the deque. Adding a run in front leaves it valid, but it dangles once its
// own run is dropped from the back.
ConnectRun *MemoryRunMetrics::find(const RunId &id)
{
    for (auto &run : m_runs)
        if (run.id == id)
            return &run;
    return nullptr;
}

const ConnectRun *MemoryRunMetrics::run(const RunId &id) const
{
    for (const auto &run : m_runs)
        if (run.id == id)
            return &run;
    return nullptr;
}

void MemoryRunMetrics::addRun(ConnectRun run)
{
    m_runs.push_front(std::move(run));
    // With 15 runs held, a 16th drops the oldest, even if that run's session is still open; later
    // calls with its id then do nothing.
    while (int(m_runs.size()) > kMaxRuns)
        m_runs.pop_back();
}

RunId MemoryRunMetrics::startRun(const QString &country, bool baselineKnown, const std::optional<QString> &profileId,
                                 const QStringList &quickCountries, const std::optional<QString> &quickOrder,
                                 qint64 perCountry)
{
    ConnectRun run;
    run.id = newRunId();
    run.country = country;
    run.startedAt = m_clock->now();
    run.baselineCached = baselineKnown;
    run.profile = profileId;
    run.quickCountries = quickCountries;
    run.quickOrder = quickOrder;
    run.quickPerCountry = perCountry;
    // The id has to be copied first, because the run is moved away on the next line.
    const RunId id = run.id;
    addRun(std::move(run));
    return id;
}

void MemoryRunMetrics::finishRun(const RunId &id, const vpn::RunResult &result)
{
    ConnectRun *run = find(id);
    if (!run)
        return;
    run->result = vpn::enumName(result.phase);
    run->detail = result.detail;
    run->finishedAt = m_clock->now();
    // Clearing first means that finishing the same run again replaces its attempts instead of
    // doubling them.
    run->attempts.clear();
    for (const auto &attempt : result.attempts)
        run->attempts << AttemptRecord::fromAttempt(attempt);
    // Both conditions matter: a connected phase without a winning attempt leaves the run without a
    // session.
    if (result.phase == vpn::ConnectorPhase::connected && result.attempt) {
        const vpn::ConnectAttempt &won = *result.attempt;
        // A quick run is filed under the country that connected.
        if (run->quickOrder)
            run->country = won.candidate.country;
        SessionRecord session;
        session.server = won.candidate.toString();
        // The session begins when the tunnel came up, not when the attempt did: an attempt started
        // at 12:00:00 that took 3500 ms gives 12:00:03.5. An unknown connect time counts as 0.
        session.startedAt = won.startedAt + std::chrono::milliseconds(won.connectedMs.value_or(0));
        session.lastSeenAt = m_clock->now();
        run->session = session;
    }
}

void MemoryRunMetrics::endSession(const RunId &id, SessionEnd end)
{
    ConnectRun *run = find(id);
    // The first end wins, so a second call cannot change the end time or the reason.
    if (!run || !run->session || run->session->endedAt)
        return;
    SessionRecord &s = *run->session;
    s.endedAt = m_clock->now();
    s.end = end;
    s.causePending = true;
    // The cast drops the fraction, so 59.9 seconds are logged as 59.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*s.endedAt - s.startedAt).count();
    kLog.info(QStringLiteral("session %1 %2 ended (%3) after %4s")
                  .arg(id.text, s.server, sessionEndName(end))
                  .arg(seconds));
}

std::optional<ConnectRun> MemoryRunMetrics::openRun() const
{
    if (m_runs.empty())
        return std::nullopt;
    // Only the front run is looked at; an open session in an older run is not reported. The caller
    // gets a copy.
    const ConnectRun &newest = m_runs.front();
    if (newest.session && !newest.session->endedAt)
        return newest;
    return std::nullopt;
}

void MemoryRunMetrics::updateTraffic(const RunId &id, const vpn::TunnelSnapshot &snapshot, bool reconnect)
{
    ConnectRun *run = find(id);
    if (!run || !run->session || run->session->endedAt)
        return;
    SessionRecord &s = *run->session;
    // The snapshot's byte counts replace the old ones and are not added up, while the peaks below
    // can only grow.
    s.bytesIn = snapshot.bytesIn;
    s.bytesOut = snapshot.bytesOut;
    if (!snapshot.samples.isEmpty()) {
        // Only the newest sample is compared, so a peak of 800 stays when the last speed is 500.
        s.peakInBps = std::max(s.peakInBps, snapshot.samples.last().speedIn);
        s.peakOutBps = std::max(s.peakOutBps, snapshot.samples.last().speedOut);
    }
    if (reconnect)
        s.reconnects += 1;
    s.lastSeenAt = m_clock->now();
}

void MemoryRunMetrics::closeOpenSessions()
{
    int closed = 0;
    for (auto &run : m_runs) {
        if (!run.session || run.session->endedAt)
            continue;
        // The session ends when it was last seen, not now: one last updated at 10:05 and closed
        // here at 11:00 ends at 10:05.
        run.session->endedAt = run.session->lastSeenAt;
        run.session->end = SessionEnd::appClosed;
        run.session->causePending = true;
        ++closed;
    }
    if (closed > 0)
        kLog.info(QStringLiteral("metrics: %1 open sessions closed (tunnel not adopted)").arg(closed));
}

void MemoryLossHooks::onConnected() { m_calls << QStringLiteral("onConnected"); }

void MemoryLossHooks::onLinkState(const RunId &id, const vpn::TunnelSnapshot &snapshot,
                                  std::optional<vpn::TunnelState> previous)
{
    m_calls << QStringLiteral("onLinkState %1 %2 %3")
                   .arg(id.text, vpn::enumName(snapshot.state),
                        previous ? vpn::enumName(*previous) : QStringLiteral("none"));
}

void MemoryLossHooks::onStart() { m_calls << QStringLiteral("onStart"); }

void MemoryLossHooks::onTunnelLost(const RunId &id, const vpn::TunnelSnapshot &, vpn::VpnEngine &)
{
    m_calls << QStringLiteral("onTunnelLost ") + id.text;
}

void MemoryLossHooks::onUserEnd(const RunId &id) { m_calls << QStringLiteral("onUserEnd ") + id.text; }

std::optional<SessionCause> MemoryLossHooks::verdictFor(const RunId &id) const
{
    // Searched from the newest back, so a run with two verdicts gives the later one.
    for (auto it = m_verdicts.rbegin(); it != m_verdicts.rend(); ++it)
        if (it->first == id)
            return it->second.cause;
    return std::nullopt;
}

std::optional<Json> MemoryLossHooks::lastCauseJson() const
{
    if (!m_last)
        return std::nullopt;
    return m_last->toJson();
}

void MemoryLossHooks::deliver(const RunId &id, const EndVerdict &verdict)
{
    m_verdicts.emplace_back(id, verdict);
    while (int(m_verdicts.size()) > kKeptVerdicts)
        m_verdicts.pop_front();
    // Stored before the signal goes out, so a directly connected listener can already read this
    // verdict through verdictFor and lastCauseJson.
    m_last = verdict;
    emit verdicts(id, verdict);
}

} // namespace lumaris::app
