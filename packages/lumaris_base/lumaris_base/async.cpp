/*
 * Implements cancellation, the coroutine mutex and detached tasks on top of Promise. A wait
 * suspends on a promise that a timer, a cancel or a lock release completes. Completing it resumes
 * the waiter inside that call, so shared state must be consistent beforehand.
 */
#include "async.h"

#include <QStringList>

namespace lumaris {

struct CancelToken::State {
    Promise<void> fired;
    QString reason;
};

CancelToken::CancelToken() : m_state(std::make_shared<State>()) {}

void CancelToken::cancel() { cancel(QStringLiteral("cancelled")); }

void CancelToken::cancel(const QString &reason)
{
    if (m_state->fired.isCompleted())
        return;
    // trySetValue() runs the waiting callbacks at once and they read the reason through
    // reasonOf(), so it is stored first.
    m_state->reason = reason;
    m_state->fired.trySetValue();
}

QString CancelToken::reason() const { return m_state->reason; }

QString CancelToken::reasonOf(const std::weak_ptr<State> &state)
{
    auto s = state.lock();
    return s ? s->reason : QStringLiteral("cancelled");
}

bool CancelToken::isCancelled() const { return m_state->fired.isCompleted(); }

void CancelToken::throwIfCancelled() const
{
    if (isCancelled())
        throw CancelledException();
}

SharedFuture<void> CancelToken::whenCancelled() const { return m_state->fired.future(); }

QCoro::Task<> CancelToken::sleep(Clock &clock, Duration d) const
{
    throwIfCancelled();
    Promise<void> p;
    auto timer = clock.schedule(d, [p]() mutable { p.trySetValue(); });
    const auto fired = whenCancelled();
    const quint64 id = fired.onReady([p, w = std::weak_ptr<State>(m_state)]() mutable {
        p.trySetError(CancelledException(reasonOf(w)));
    });
    // Timer and cancel race to complete p and the first one wins; leaving the wait withdraws both.
    auto unhook = qScopeGuard([fired, id, timer]() mutable {
        fired.removeCallback(id);
        timer.cancel();
    });
    co_await p.future();
}

namespace {
QString describeAll(const std::vector<std::exception_ptr> &errors)
{
    QStringList parts;
    for (const auto &e : errors)
        parts << describeError(e);
    // The joined text goes in last, so a "%1" inside an error message is not taken for a
    // placeholder.
    return QStringLiteral("all %1 failed: %2").arg(errors.size()).arg(parts.join(QStringLiteral("; ")));
}
} // namespace

AllFailedError::AllFailedError(std::vector<std::exception_ptr> errors)
    : Error(describeAll(errors)), m_errors(std::move(errors))
{
}

QCoro::Task<AsyncMutex::Lock> AsyncMutex::lock()
{
    if (!m_locked) {
        m_locked = true;
        co_return Lock(this);
    }
    Promise<void> turn;
    m_waiters.push_back(turn);
    co_await turn.future();
    // release() handed the lock over without unlocking in between.
    co_return Lock(this);
}

void AsyncMutex::release()
{
    if (m_waiters.empty()) {
        m_locked = false;
        return;
    }
    // The waiter leaves the queue first because it resumes inside trySetValue() and may release
    // again before that returns. m_locked stays true, so a newcomer has to queue.
    auto next = m_waiters.front();
    m_waiters.pop_front();
    next.trySetValue();
}

void spawn(QCoro::Task<> task, const Logger &log, const QString &what)
{
    // Parameters taken by value live in the coroutine frame; captures would die with the lambda
    // object while the task is still suspended.
    [](QCoro::Task<> t, Logger log, QString what) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (const CancelledException &) {
            log.fine(what + QStringLiteral(" cancelled"));
        } catch (const std::exception &e) {
            log.severe(what + QStringLiteral(" failed"), e);
        } catch (...) {
            log.severe(what + QStringLiteral(" failed"), std::current_exception());
        }
    }(std::move(task), log, what);
}

} // namespace lumaris
