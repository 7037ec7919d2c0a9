/*
 * Works out why a tunnel session ended and how promptly that was noticed, then passes the verdict
 * to the recorder and to the listeners of `verdicts`. The user-end, live-loss and start-up paths
 * each fill an EndFacts with what they know and send its verdict through apply(), which accepts it
 * only while the session is pending. The live path is split in two: classifyLiveEnd() subscribes
 * synchronously, and finishLiveEnd() waits and decides. Exceptions while classifying are logged
 * and leave the caller without a verdict.
 */
#include "session_end_classifier.h"

#include "metrics_recorder.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

namespace lumaris::app {
namespace {

const Logger kSessionEndClassifierLog(QStringLiteral("app.vpn.classifier"));

using vpn::EngineStage;
using vpn::EngineStateEvent;

bool helperClosed(const EngineStateEvent &e) { return e.info && e.info->connectionClosed; }

// A status after which the engine says nothing more about this tunnel.
bool isFinal(const EngineStateEvent &e) { return e.stage == EngineStage::disconnected || helperClosed(e); }

// Lower-casing lets "SIGTERM" match the "sigterm" that cause() compares with; without a reason the
// result is empty and matches none of its names.
QString reasonOf(const EngineStateEvent &e)
{
    return e.info && e.info->reason ? e.info->reason->toLower() : QString();
}

// Logged inside the catch block: the record keeps the error and the stack.
void warnNotClassified(const QString &what, const RunId &id, const std::exception &e)
{
    kSessionEndClassifierLog.log(LogLevel::warning, QStringLiteral("%1 of %2 not classified: %3").arg(what, id.text, describeError(e)),
             std::current_exception(), currentStackTrace());
}

} // namespace

// The order of the tests is the rule: a user request outranks everything, and an end that was not
// seen live is judged by its stored kind alone. Otherwise the status known at the loss decides,
// and the statuses collected afterwards matter only when that one was `disconnecting`.
SessionCause EndFacts::cause() const
{
    // 1. - 4.
    if (appInitiated)
        return SessionCause::app;
    if (!live)
        return end == SessionEnd::user ? SessionCause::app
               : end == SessionEnd::lost ? SessionCause::other
                                         : SessionCause::unknown;
    // 16. (no status)
    if (!lastStatus)
        return SessionCause::other;
    const EngineStateEvent &last = *lastStatus;
    switch (last.stage) {
    case EngineStage::authFailed: // 5.
        return SessionCause::authFailed;
    case EngineStage::error: // 6., 7.
        return last.info && last.info->errorKind == QStringLiteral("retryExhausted") ? SessionCause::retryExhausted
                                                                                      : SessionCause::engineExit;
    case EngineStage::disconnecting: // 8. - 11.
        // This comes before the reason tests: a helper connection that closed during the collect
        // window outranks even an "auth-failure" reason.
        if (std::any_of(history.begin(), history.end(), helperClosed))
            return SessionCause::helperGone;
        if (reasonOf(last) == QLatin1String("sigterm"))
            return SessionCause::helperGone;
        if (reasonOf(last) == QLatin1String("auth-failure"))
            return SessionCause::authFailed;
        return SessionCause::engineExit;
    case EngineStage::disconnected: // 12. - 15.
        if (helperClosed(last))
            return SessionCause::helperGone;
        // `asked` is compared with true so that an absent value does not count as asked.
        if (last.info && last.info->asked == true)
            return SessionCause::other;
        // Exit code 1 gives engineDied; code 0 or no code at all falls through to `other`.
        if (last.info && last.info->exitCode && *last.info->exitCode != 0)
            return SessionCause::engineDied;
        return SessionCause::other;
    default: // 16.
        return SessionCause::other;
    }
}

SeenWhen EndFacts::seen() const
{
    if (appInitiated)
        return SeenWhen::live;
    if (!live)
        return end == SessionEnd::user ? SeenWhen::live : SeenWhen::later;
    // The limit is exclusive: a gap of 91 s is late, exactly 90 s is still live. Without an
    // observation there is no gap to measure and the end counts as live.
    if (lastObservedAt && classifiedAt - *lastObservedAt > SessionEndClassifier::kLateAfter)
        return SeenWhen::late;
    return SeenWhen::live;
}

// State shared by the stage callback, the window timer and finishLiveEnd(). The coroutine owns it;
// the callbacks hold weak pointers.
struct SessionEndClassifier::LiveWait {
    QList<EngineStateEvent> history;
    Promise<void> ended;
    vpn::Subscription subscription;
    TimerHandle timer;
};

SessionEndClassifier::SessionEndClassifier(MetricsRecorder &recorder, EnginePlatform platform, Duration collectWindow,
                                           Clock &clock, QObject *parent)
    : QObject(parent), m_recorder(&recorder), m_platform(platform), m_collectWindow(collectWindow), m_clock(&clock)
{
}

std::optional<SessionRecord> SessionEndClassifier::sessionOf(const RunId &id) const
{
    const auto run = m_recorder->find(id);
    if (!run)
        return std::nullopt;
    return run->session;
}

std::optional<EndVerdict> SessionEndClassifier::apply(const RunId &id, const EndVerdict &verdict)
{
    // 1.
    const auto session = sessionOf(id);
    // A session already marked done, or one that never had a cause state, is left alone, so
    // neither the recorder nor the listeners get another verdict for it.
    if (!session || session->causeState != CauseState::pending)
        return std::nullopt;
    // 2. - 4.
    m_recorder->classify(id, verdict);
    // Emitted after the recorder call, so listeners hear of a verdict only once classify() has
    // returned without throwing.
    emit verdicts(id, verdict);
    return verdict;
}

QCoro::Task<std::optional<EndVerdict>> SessionEndClassifier::classifyUserEnd(RunId id)
{
    try {
        // 1. - 2.
        EndFacts facts;
        facts.platform = m_platform;
        facts.classifiedAt = m_clock->bootNow();
        const auto session = sessionOf(id);
        // The recorder must already hold the end as `user` when this runs; otherwise nothing is
        // classified.
        if (!session || session->end != SessionEnd::user)
            co_return std::nullopt;
        // 3. - 4.
        facts.live = true;
        // This flag alone settles the verdict: cause() gives app and seen() gives live before
        // looking at any other fact.
        facts.appInitiated = true;
        facts.end = SessionEnd::user;
        co_return apply(id, facts.verdict());
    } catch (const std::exception &e) {
        // 5.
        warnNotClassified(QStringLiteral("user end"), id, e);
    }
    co_return std::nullopt;
}

SharedFuture<std::optional<EndVerdict>>
SessionEndClassifier::classifyLiveEnd(const RunId &id, std::optional<SharedFuture<void>> lossContextDone,
                                      vpn::VpnEngine &statuses, std::optional<EngineStateEvent> lastStatus,
                                      std::optional<BootTime> lastObservedAt)
{
    // 1. - 4. Here, before the caller goes on to stop the engine.
    const BootTime classifiedAt = m_clock->bootNow();
    auto wait = std::make_shared<LiveWait>();
    // The subscription and the timer are members of the wait, so callbacks holding it strongly
    // would keep it alive through themselves.
    const std::weak_ptr<LiveWait> weak = wait;
    wait->subscription = vpn::onStageEvents(statuses, [weak](const EngineStateEvent &e) {
        if (const auto w = weak.lock()) {
            w->history << e;
            if (isFinal(e))
                w->ended.trySetValue();
        }
    });
    // An engine that had already finished may send nothing more; without this the wait would last
    // the whole window. The final status, this line and the timer can all try to complete the
    // promise, hence trySetValue.
    if (lastStatus && isFinal(*lastStatus))
        wait->ended.trySetValue();
    wait->timer = m_clock->schedule(m_collectWindow, [weak] {
        if (const auto w = weak.lock())
            w->ended.trySetValue();
    });
    return SharedFuture<std::optional<EndVerdict>>::fromTask(
        finishLiveEnd(id, std::move(lossContextDone), wait, std::move(lastStatus), lastObservedAt, classifiedAt));
}

QCoro::Task<std::optional<EndVerdict>>
SessionEndClassifier::finishLiveEnd(RunId id, std::optional<SharedFuture<void>> lossContextDone,
                                    std::shared_ptr<LiveWait> wait, std::optional<EngineStateEvent> lastStatus,
                                    std::optional<BootTime> lastObservedAt, BootTime classifiedAt)
{
    // 11. Whatever happens, the timer and the subscription end with this.
    const auto done = qScopeGuard([wait] {
        wait->timer.cancel();
        wait->subscription.cancel();
    });
    std::optional<EndVerdict> verdict;
    try {
        // 5.
        const SharedFuture<void> ended = wait->ended.future();
        // The subscription stays active after this, so statuses that arrive during the
        // loss-context wait still reach the history copied below.
        co_await ended;
        // 6.
        if (lossContextDone) {
            try {
                // Only a timeout is ignored here. A failure of the loss context itself goes to the
                // outer catch, and the session gets no verdict from this call.
                co_await withTimeout(*lossContextDone, kLossContextWait, *m_clock);
            } catch (const TimeoutError &) {
            }
        }
        // 7.
        const auto session = sessionOf(id);
        if (!session)
            co_return std::nullopt;
        // 8.
        EndFacts facts;
        facts.platform = m_platform;
        facts.live = true;
        facts.end = session->end.value_or(SessionEnd::lost);
        facts.lastStatus = lastStatus;
        facts.history = wait->history;
        facts.classifiedAt = classifiedAt;
        facts.lastObservedAt = lastObservedAt;
        // 9.
        verdict = apply(id, facts.verdict());
    } catch (const std::exception &e) {
        // 10.
        warnNotClassified(QStringLiteral("live end"), id, e);
    }
    co_return verdict;
}

QCoro::Task<int> SessionEndClassifier::classifyPendingAtStart()
{
    // 1. - 2.
    const QList<ConnectRun> pending = m_recorder->pendingRuns();
    const BootTime startedAt = m_clock->bootNow();
    // The budget runs on monotonic time, which a changed wall clock does not affect, and is
    // checked between runs: one that has begun is finished, and those not reached get no verdict
    // here.
    const MonotonicTime deadline = m_clock->monotonicNow() + kPendingBudget;
    int count = 0;
    // 3.
    for (const ConnectRun &run : pending) {
        if (!run.session)
            continue;
        if (m_clock->monotonicNow() >= deadline)
            break;
        try {
            EndFacts facts;
            facts.platform = m_platform;
            // `live` stays false, so the stored kind decides: no recorded end reads as appClosed
            // and gives unknown/later, lost gives other/later, and user gives app/live.
            facts.end = run.session->end.value_or(SessionEnd::appClosed);
            facts.classifiedAt = startedAt;
            if (apply(run.id, facts.verdict()))
                ++count;
        } catch (const std::exception &e) {
            // Caught inside the loop, so one failing run does not keep the remaining ones from
            // being classified.
            warnNotClassified(QStringLiteral("pending end"), run.id, e);
        }
    }
    // 4.
    co_return count;
}

} // namespace lumaris::app
