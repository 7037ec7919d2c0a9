/*
 * Finds a working base server by racing probes over the candidates and keeps the result until a
 * call on that server fails. ensureBase, baseFailed and searchAgain either join the running search
 * through m_search or go through startSearch, which publishes that future and then runs search.
 * search awaits probeRace and moves m_status to found or exhausted; after exhausted, a timer
 * starts the next search. The entry points choose their path by m_status, so each way out of
 * search has to set it.
 */
#include "base_discovery.h"

#include "core/preferences.h"

#include <lumaris_api/api_client.h>
#include <lumaris_api/api_errors.h>
#include <lumaris_api/identity.h>
#include <lumaris_base/log.h>

#include <QRandomGenerator>

#include <memory>

namespace lumaris::app {
namespace {

const Logger kBaseDiscoveryLog(QStringLiteral("app.base"));

// One race: its queue, what is in flight and what came back.
struct Race : std::enable_shared_from_this<Race> {
    Clock *clock = nullptr;
    BaseProbe probe;
    std::function<void(const ProbeResult &)> onProbe;
    QList<QUrl> queue;
    std::optional<QUrl> preferred;
    QList<ProbeResult> results;
    // Raised by launch and lowered by onResult, once per probe, also after the race has ended.
    int inFlight = 0;
    // While true, launchNext starts nothing. The head-start timer clears it, or the preferred
    // server's failure if that comes first.
    bool holdBack = false;
    bool ended = false;
    MonotonicTime started;
    int candidateCount = 0;
    TimerHandle headStart;
    Promise<RaceResult> done;

    // Turns a probe's exception into a networkError result, so that onResult runs for it too and
    // inFlight drops again. The elapsed time of such a result counts from the start of the race,
    // not from this probe's launch.
    QCoro::Task<ProbeResult> probeOne(QUrl url)
    {
        try {
            auto probing = probe(url);
            co_return co_await std::move(probing);
        } catch (const std::exception &e) {
            ProbeResult r;
            r.host = url;
            r.outcome = ProbeOutcome::networkError;
            r.message = describeError(e);
            r.elapsed = clock->monotonicNow() - started;
            co_return r;
        }
    }

    void launch(const QUrl &url)
    {
        ++inFlight;
        // The callback owns a reference to the race, which keeps it alive for a probe that
        // outlasts probeRace.
        auto self = shared_from_this();
        const auto result = SharedFuture<ProbeResult>::fromTask(probeOne(url));
        result.onReady([self, result] { self->onResult(result.value()); });
    }

    void launchNext()
    {
        // With ten hosts queued and none in flight, six start and four wait for a result to free a
        // slot. The conditions are read again after each launch, so a race that ends meanwhile
        // starts no more.
        while (!ended && !holdBack && inFlight < BaseDiscovery::kMaxInFlight && !queue.isEmpty())
            launch(queue.takeFirst());
    }

    void onResult(const ProbeResult &r)
    {
        --inFlight;
        if (ended)
            return; // probes still running when the race ended are not waited for
        results << r;
        if (onProbe)
            onProbe(r);
        if (r.outcome == ProbeOutcome::ok) {
            end(r);
            return;
        }
        if (preferred && r.host == *preferred)
            holdBack = false; // last time's server failed: the others need not wait
        // The race is lost only when nothing is held back, queued or in flight. If the last of
        // three probes fails, inFlight is 0 and the queue is empty, so the race ends without a
        // winner.
        if (holdBack || !queue.isEmpty() || inFlight > 0)
            launchNext();
        else
            end(std::nullopt);
    }

    // The one place that completes `done`. The first call decides the result; cancelling the head
    // start keeps its timer from firing for a finished race.
    void end(std::optional<ProbeResult> winner)
    {
        if (ended)
            return;
        ended = true;
        headStart.cancel();
        done.trySetValue(RaceResult{std::move(winner), results, candidateCount, clock->monotonicNow() - started});
    }
};

// Brings a URL to the form used for comparing hosts; one that cannot be reduced is compared as it
// stands.
QUrl reduced(const QUrl &url)
{
    try {
        return api::BaseServerList::reduce(url);
    } catch (const ArgumentError &) {
        return url;
    }
}

} // namespace

QString baseStatusName(BaseStatus status)
{
    switch (status) {
    case BaseStatus::idle: return QStringLiteral("idle");
    case BaseStatus::searching: return QStringLiteral("searching");
    case BaseStatus::found: return QStringLiteral("found");
    case BaseStatus::exhausted: return QStringLiteral("exhausted");
    }
    return QStringLiteral("idle");
}

QString baseTriggerName(BaseTrigger trigger)
{
    switch (trigger) {
    case BaseTrigger::start: return QStringLiteral("start");
    case BaseTrigger::failover: return QStringLiteral("failover");
    case BaseTrigger::retry: return QStringLiteral("retry");
    case BaseTrigger::automatic: return QStringLiteral("auto");
    }
    return QStringLiteral("start");
}

// A linear search in a list rather than a map keeps the order of first occurrence: timeout,
// dnsNotFound, timeout gives timeout 2, then dnsNotFound 1.
QList<std::pair<ProbeOutcome, int>> RaceResult::outcomeCounts() const
{
    QList<std::pair<ProbeOutcome, int>> counts;
    for (const ProbeResult &p : probes) {
        auto it = std::find_if(counts.begin(), counts.end(), [&p](const auto &c) { return c.first == p.outcome; });
        if (it == counts.end())
            counts.append({p.outcome, 1});
        else
            ++it->second;
    }
    return counts;
}

QString RaceResult::countsText() const
{
    QStringList parts;
    for (const auto &[outcome, count] : outcomeCounts())
        parts << QStringLiteral("%1: %2").arg(probeOutcomeName(outcome)).arg(count);
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

bool RaceResult::clockOff() const
{
    // The offset counts in both directions; exactly five minutes is still accepted, and a probe
    // without an offset is passed over.
    return std::any_of(probes.begin(), probes.end(), [](const ProbeResult &p) {
        return p.clockOffset && std::chrono::abs(*p.clockOffset) > BaseDiscovery::kClockOffLimit;
    });
}

QCoro::Task<RaceResult> probeRace(QList<QUrl> candidates, std::optional<QUrl> preferred, BaseProbe probe,
                                  std::function<void(const ProbeResult &)> onProbe, Clock &clock, std::mt19937 &random)
{
    auto race = std::make_shared<Race>();
    race->clock = &clock;
    race->probe = std::move(probe);
    race->onProbe = std::move(onProbe);
    race->started = clock.monotonicNow();
    race->candidateCount = int(candidates.size());
    // A preferred server outside the list gets no probe, so the race starts as if none had been
    // given.
    if (preferred && !candidates.contains(*preferred))
        preferred.reset();
    race->preferred = preferred;
    for (const QUrl &c : candidates)
        if (!preferred || c != *preferred)
            race->queue << c;
    // A Fisher-Yates shuffle: each position from the last down to 1 swaps with a random one at or
    // below it. The preferred server is not in the queue, so its head start is unaffected.
    for (qsizetype i = race->queue.size() - 1; i >= 1; --i) {
        std::uniform_int_distribution<qsizetype> pick(0, i);
        race->queue.swapItemsAt(i, pick(random));
    }
    race->holdBack = preferred.has_value();

    // No probe would ever call onResult here, so the race must be ended by hand or the await below
    // would never return.
    if (candidates.isEmpty()) {
        race->end(std::nullopt);
    } else if (!preferred) {
        race->launchNext();
    } else {
        race->launch(*preferred);
        // The preferred probe may already have won or failed during launch; then there is nothing
        // left to hold back and no timer is needed.
        if (!race->ended && race->holdBack) {
            // A weak reference, so that the timer alone does not keep the race alive.
            std::weak_ptr<Race> weak = race;
            race->headStart = clock.schedule(BaseDiscovery::kHeadStart, [weak] {
                if (auto r = weak.lock()) {
                    r->holdBack = false;
                    r->launchNext();
                }
            });
        }
    }
    const auto done = race->done.future();
    co_return co_await done;
}

// --- BaseDiscovery ----------------------------------------------------------------

BaseDiscovery::BaseDiscovery(QList<QUrl> candidates, Preferences &preferences, SetBaseServers setBaseServers,
                             OnSearchDone onSearchDone, BaseProbe probe, Clock &clock, std::optional<quint32> seed,
                             QObject *parent)
    : QObject(parent), m_candidates(std::move(candidates)), m_preferences(&preferences),
      m_setBaseServers(std::move(setBaseServers)), m_onSearchDone(std::move(onSearchDone)), m_probe(std::move(probe)),
      m_clock(&clock), m_random(seed.value_or(QRandomGenerator::global()->generate()))
{
}

BaseDiscovery::~BaseDiscovery()
{
    // Both timer callbacks hold a bare `this`, so neither may fire once the object is gone.
    m_retryTimer.cancel();
    m_showTimer.cancel();
}

// Counts from the end of the last search: 4 s after it the answer is no, from 10 s on it is yes.
// Before any search has ended it is yes.
bool BaseDiscovery::mayRetry() const
{
    return !m_lastEnded || m_clock->monotonicNow() - *m_lastEnded >= kMinRetryGap;
}

// While a search runs, m_lastResult still holds the previous one's result, so this is true only
// for a repeat that follows a search without a winner.
bool BaseDiscovery::isRetrying() const
{
    return m_status == BaseStatus::searching
        && (m_trigger == BaseTrigger::automatic || m_trigger == BaseTrigger::retry) && m_lastResult
        && !m_lastResult->winner;
}

std::optional<QUrl> BaseDiscovery::lastGoodBase() const
{
    const std::optional<QString> stored = m_preferences->getString(QString::fromLatin1(kLastKey));
    if (!stored)
        return std::nullopt;
    try {
        const QUrl url = api::parseBaseUrl(*stored);
        // The setting may name a server that has since left the candidate list; it then gets no
        // head start.
        if (m_candidates.contains(url))
            return url;
    } catch (const api::ApiParseException &) {
        // unreadable or foreign: no head start
    }
    return std::nullopt;
}

QCoro::Task<bool> BaseDiscovery::ensureBase()
{
    switch (m_status) {
    case BaseStatus::idle:
        co_return co_await startSearch(BaseTrigger::start);
    case BaseStatus::searching: {
        // Copied because startSearch may replace m_search while this caller waits; the copy stays
        // with the search it joined.
        const auto running = m_search;
        co_return co_await running;
    }
    case BaseStatus::found:
        co_return true;
    case BaseStatus::exhausted:
        // Within the gap callers get false at once, so a burst of calls does not start one search
        // after another.
        if (mayRetry())
            co_return co_await startSearch(BaseTrigger::automatic);
        co_return false;
    }
    co_return false;
}

QCoro::Task<bool> BaseDiscovery::baseFailed(QList<QUrl> failedHosts)
{
    switch (m_status) {
    case BaseStatus::searching: {
        const auto running = m_search;
        co_return co_await running;
    }
    case BaseStatus::exhausted:
        if (mayRetry())
            co_return co_await startSearch(BaseTrigger::automatic);
        co_return false;
    case BaseStatus::idle:
    case BaseStatus::found:
        break;
    }
    if (m_current) {
        // A call that began before the current base was found failed on the
        // old hosts: the current base is not to blame, and the caller's
        // second pass will use it.
        const QUrl current = reduced(*m_current);
        // Both sides are reduced first, so a failed URL need not be spelt exactly like the current
        // base to match it.
        const bool blamed = std::any_of(failedHosts.begin(), failedHosts.end(),
                                        [&current](const QUrl &h) { return reduced(h) == current; });
        if (!blamed)
            co_return true;
    }
    kBaseDiscoveryLog.warning(QStringLiteral("base server %1 failed; searching again")
                     .arg(m_current ? m_current->toString() : QStringLiteral("none")));
    co_return co_await startSearch(BaseTrigger::failover);
}

QCoro::Task<bool> BaseDiscovery::searchAgain()
{
    if (m_status == BaseStatus::searching) {
        const auto running = m_search;
        co_return co_await running;
    }
    co_return co_await startSearch(BaseTrigger::retry);
}

QCoro::Task<bool> BaseDiscovery::startSearch(BaseTrigger trigger)
{
    // This search takes the place of a pending automatic retry, which would otherwise start a
    // second one.
    m_retryTimer.cancel();
    // The shared future exists before the search runs, so that a caller
    // woken by its first change already finds it.
    Promise<bool> finished;
    m_search = finished.future();
    forwardInto(SharedFuture<bool>::fromTask(search(trigger)), finished);
    const auto running = m_search;
    co_return co_await running;
}

QCoro::Task<bool> BaseDiscovery::search(BaseTrigger trigger)
{
    // Numbers this search, so that callbacks left over from an earlier one can tell that they are
    // out of date.
    const quint64 id = ++m_searchSeq;
    m_status = BaseStatus::searching;
    m_trigger = trigger;
    m_probes.clear();
    // The first search stays hidden unless it lasts longer than 600 ms, so a quick start shows
    // nothing; the other triggers show it at once.
    m_visible = trigger != BaseTrigger::start;
    m_showTimer.cancel();
    if (trigger == BaseTrigger::start) {
        m_showTimer = m_clock->schedule(kShowAfter, [this, id] {
            if (m_status == BaseStatus::searching && m_searchSeq == id) {
                m_visible = true;
                emit changed();
            }
        });
    }
    emit changed();

    // After a failover the stored server is likely the one that just failed, so all candidates
    // start equal.
    const std::optional<QUrl> preferred = trigger == BaseTrigger::failover ? std::nullopt : lastGoodBase();
    auto race = probeRace(
        m_candidates, preferred, m_probe,
        [this, id](const ProbeResult &r) {
            if (m_searchSeq != id)
                return;
            m_probes.append(r);
            emit changed();
        },
        *m_clock, m_random);
    const RaceResult result = co_await std::move(race);

    m_showTimer.cancel();
    m_lastResult = result;
    m_lastEnded = m_clock->monotonicNow();
    const std::optional<QUrl> winner = result.winner ? std::optional<QUrl>(result.winner->host) : std::nullopt;
    // Never true after a failover, where no server was preferred.
    const bool sticky = winner && preferred && *winner == *preferred;
    if (m_onSearchDone) {
        // An exception escaping here would leave m_status at searching, and later callers would
        // join a finished search instead of starting a new one.
        try {
            m_onSearchDone(SearchReport{result, trigger, sticky});
        } catch (const std::exception &e) {
            kBaseDiscoveryLog.warning(QStringLiteral("search report failed: %1").arg(describeError(e)));
        }
    }

    if (!winner) {
        m_status = BaseStatus::exhausted;
        ++m_failures;
        // Armed anew after each search without a winner, so the retries go on until one succeeds.
        m_retryTimer = m_clock->schedule(kRetryAfter, [this] {
            if (m_status == BaseStatus::exhausted)
                spawn(startSearch(BaseTrigger::automatic), kBaseDiscoveryLog, QStringLiteral("base search"));
        });
        kBaseDiscoveryLog.warning(QStringLiteral("no base server: %1").arg(result.countsText()));
        emit changed();
        co_return false;
    }

    m_current = *winner;
    // Handed over before the search returns true, so a caller that then repeats its request finds
    // the new server in place.
    if (m_setBaseServers)
        m_setBaseServers({*winner});
    // Not awaited: callers need not wait for the setting to be written.
    spawn(m_preferences->setString(QString::fromLatin1(kLastKey), winner->toString()), kBaseDiscoveryLog,
          QStringLiteral("storing the base server"));
    m_status = BaseStatus::found;
    m_failures = 0;
    m_visible = false;
    kBaseDiscoveryLog.info(QStringLiteral("base server %1 (%2, %3 ms%4)")
                  .arg(winner->toString(), baseTriggerName(trigger))
                  .arg(wholeMillis(result.winner->elapsed))
                  .arg(sticky ? QStringLiteral(", last time's") : QString()));
    emit changed();
    co_return true;
}

} // namespace lumaris::app
