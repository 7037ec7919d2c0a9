#pragma once
// Async building blocks on the one Qt event loop, over QCoro coroutines.
//
// `QCoro::Task<T>` is our future; it can be awaited once. `SharedFuture<T>`
// is a result that several callers can await (and that a timeout or a cancel
// can race against); `Promise<T>` completes one. Completion resumes the
// waiting coroutines synchronously, in the order they started waiting.

#include "clock.h"
#include "errors.h"
#include "log.h"

#include <QCoro/QCoroTask>
#include <QScopeGuard>

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace lumaris {

template <class T> class SharedFuture;

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T> struct FutureState {
    bool done = false;
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    std::vector<std::pair<quint64, std::function<void()>>> callbacks;
    quint64 nextCallbackId = 1;

    quint64 addCallback(std::function<void()> cb)
    {
        const quint64 id = nextCallbackId++;
        callbacks.emplace_back(id, std::move(cb));
        return id;
    }
    void removeCallback(quint64 id)
    {
        std::erase_if(callbacks, [id](const auto &entry) { return entry.first == id; });
    }
    void finish()
    {
        done = true;
        auto pending = std::move(callbacks);
        callbacks.clear();
        for (auto &entry : pending)
            entry.second();
    }
};

} // namespace detail

// Completes a SharedFuture once; later completions are ignored (try*) so that
// a late result can never overwrite an earlier one.
template <class T = void> class Promise {
public:
    Promise() : m_state(std::make_shared<detail::FutureState<T>>()) {}

    template <class U = T>
        requires(!std::is_void_v<U>)
    bool trySetValue(U value)
    {
        if (m_state->done)
            return false;
        m_state->value.emplace(std::move(value));
        finish();
        return true;
    }
    template <class U = T>
        requires std::is_void_v<U>
    bool trySetValue()
    {
        if (m_state->done)
            return false;
        m_state->value.emplace();
        finish();
        return true;
    }
    bool trySetException(std::exception_ptr error)
    {
        if (m_state->done)
            return false;
        m_state->error = std::move(error);
        finish();
        return true;
    }
    template <class E> bool trySetError(E error) { return trySetException(std::make_exception_ptr(std::move(error))); }
    bool isCompleted() const { return m_state->done; }
    SharedFuture<T> future() const;

private:
    void finish()
    {
        auto keep = m_state; // a callback may drop the last other reference
        keep->finish();
    }
    std::shared_ptr<detail::FutureState<T>> m_state;
};

template <class T = void> class SharedFuture {
public:
    // An invalid future; awaiting it is a programming error.
    SharedFuture() = default;
    explicit SharedFuture(std::shared_ptr<detail::FutureState<T>> s) : m_state(std::move(s)) {}

    // Starts the task now; its result or error completes the future.
    static SharedFuture fromTask(QCoro::Task<T> task)
    {
        Promise<T> p;
        auto f = p.future();
        runInto(std::move(task), p);
        return f;
    }
    template <class U = T>
        requires(!std::is_void_v<U>)
    static SharedFuture ready(U value)
    {
        Promise<T> p;
        p.trySetValue(std::move(value));
        return p.future();
    }
    template <class U = T>
        requires std::is_void_v<U>
    static SharedFuture ready()
    {
        Promise<T> p;
        p.trySetValue();
        return p.future();
    }
    static SharedFuture failed(std::exception_ptr e)
    {
        Promise<T> p;
        p.trySetException(std::move(e));
        return p.future();
    }

    bool isValid() const { return bool(m_state); }
    bool isReady() const { return m_state && m_state->done; }
    bool hasError() const { return isReady() && bool(m_state->error); }
    std::exception_ptr error() const { return m_state ? m_state->error : nullptr; }
    // The value of a ready future; rethrows its error.
    template <class U = T>
        requires(!std::is_void_v<U>)
    const U &value() const
    {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        return *m_state->value;
    }

    // Calls cb once when the future completes: at once when it already has
    // (then the answer is 0). The answer identifies the callback for
    // removeCallback, so a wait that ends otherwise leaves nothing behind on a
    // long-lived future such as a cancel token.
    quint64 onReady(std::function<void()> cb) const
    {
        if (m_state->done) {
            cb();
            return 0;
        }
        return m_state->addCallback(std::move(cb));
    }
    // Callbacks and waiters still registered (for tests of long-lived futures).
    size_t callbackCount() const { return m_state ? m_state->callbacks.size() : 0; }
    void removeCallback(quint64 id) const
    {
        if (id != 0 && !m_state->done)
            m_state->removeCallback(id);
    }

    auto operator co_await() const
    {
        struct Awaiter {
            std::shared_ptr<detail::FutureState<T>> s;
            bool await_ready() const noexcept { return s->done; }
            void await_suspend(std::coroutine_handle<> h) { s->addCallback([h]() { h.resume(); }); }
            T await_resume() const
            {
                if (s->error)
                    std::rethrow_exception(s->error);
                if constexpr (!std::is_void_v<T>)
                    return *s->value;
            }
        };
        return Awaiter{m_state};
    }

    // The future as a task of its own (for APIs that take tasks).
    QCoro::Task<T> task() const
    {
        auto self = *this;
        if constexpr (std::is_void_v<T>)
            co_await self;
        else
            co_return co_await self;
    }

private:
    template <class U> friend void forwardInto(const SharedFuture<U> &source, Promise<U> target);

    static QCoro::Task<> runInto(QCoro::Task<T> task, Promise<T> p)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                p.trySetValue();
            } else {
                p.trySetValue(co_await std::move(task));
            }
        } catch (...) {
            p.trySetException(std::current_exception());
        }
    }

    std::shared_ptr<detail::FutureState<T>> m_state;
};

template <class T> SharedFuture<T> Promise<T>::future() const { return SharedFuture<T>(m_state); }

// Completes target from source when source completes (unless target already is).
template <class T> void forwardInto(const SharedFuture<T> &source, Promise<T> target)
{
    // The callback lives in the source's own state, so it holds that state
    // weakly: a source that never completes (the answer a time limit gave up
    // on) must not keep itself, and the target with its error, alive for good.
    source.onReady([weak = std::weak_ptr<detail::FutureState<T>>(source.m_state), target]() mutable {
        const SharedFuture<T> done(weak.lock());
        if (!done.isValid())
            return;
        if (done.hasError())
            target.trySetException(done.error());
        else if constexpr (std::is_void_v<T>)
            target.trySetValue();
        else
            target.trySetValue(done.value());
    });
}

// A cancel token: its firing ends every guarded wait with CancelledException.
// Copies share one state; a default-constructed token is live. The reason of
// the first cancel travels with the exceptions of the waits under way then;
// waits begun later end with the plain "cancelled".
class CancelToken {
public:
    CancelToken();
    void cancel();
    void cancel(const QString &reason);
    bool isCancelled() const;
    // The reason given to the first cancel ("cancelled" without one); empty while live.
    QString reason() const;
    void throwIfCancelled() const;
    // Completes when the token fires.
    SharedFuture<void> whenCancelled() const;

    // Awaits the future unless the token fires first.
    template <class T> QCoro::Task<T> guard(SharedFuture<T> f) const
    {
        throwIfCancelled();
        Promise<T> p;
        forwardInto(f, p);
        const auto fired = whenCancelled();
        const quint64 id = fired.onReady([p, w = std::weak_ptr<State>(m_state)]() mutable {
            p.trySetError(CancelledException(reasonOf(w)));
        });
        auto unhook = qScopeGuard([fired, id]() { fired.removeCallback(id); });
        if constexpr (std::is_void_v<T>)
            co_await p.future();
        else
            co_return co_await p.future();
    }
    template <class T> QCoro::Task<T> guard(QCoro::Task<T> task) const
    {
        return guard(SharedFuture<T>::fromTask(std::move(task)));
    }
    // Sleeps on the clock unless the token fires first.
    QCoro::Task<> sleep(Clock &clock, Duration d) const;

private:
    struct State;
    // The callbacks live in the state itself, so they hold it weakly.
    static QString reasonOf(const std::weak_ptr<State> &state);
    std::shared_ptr<State> m_state;
};

// Awaits the future; when the limit passes first, raises TimeoutError. The
// work behind the future goes on; its late result is ignored.
template <class T> QCoro::Task<T> withTimeout(SharedFuture<T> f, Duration limit, Clock &clock = systemClock())
{
    Promise<T> p;
    forwardInto(f, p);
    auto timer = clock.schedule(limit, [p, limit]() mutable { p.trySetError(TimeoutError(limit)); });
    try {
        if constexpr (std::is_void_v<T>) {
            co_await p.future();
            timer.cancel();
        } else {
            auto v = co_await p.future();
            timer.cancel();
            co_return v;
        }
    } catch (...) {
        timer.cancel();
        throw;
    }
}
template <class T> QCoro::Task<T> withTimeout(QCoro::Task<T> task, Duration limit, Clock &clock = systemClock())
{
    return withTimeout(SharedFuture<T>::fromTask(std::move(task)), limit, clock);
}

// All of firstSuccessful's tasks failed: the errors in the tasks' order.
class AllFailedError : public Error {
public:
    explicit AllFailedError(std::vector<std::exception_ptr> errors);
    const std::vector<std::exception_ptr> &errors() const { return m_errors; }

private:
    std::vector<std::exception_ptr> m_errors;
};

// The first task to succeed gives the result; the others keep running and
// their results are ignored. When every task fails, raises AllFailedError.
template <class T> QCoro::Task<T> firstSuccessful(std::vector<QCoro::Task<T>> tasks)
{
    if (tasks.empty())
        throw AllFailedError({});
    Promise<T> p;
    auto errors = std::make_shared<std::vector<std::exception_ptr>>(tasks.size());
    auto failedCount = std::make_shared<size_t>(0);
    const size_t total = tasks.size();
    for (size_t i = 0; i < total; ++i) {
        auto f = SharedFuture<T>::fromTask(std::move(tasks[i]));
        f.onReady([f, p, errors, failedCount, i, total]() mutable {
            if (f.hasError()) {
                (*errors)[i] = f.error();
                if (++*failedCount == total)
                    p.trySetError(AllFailedError(*errors));
            } else if constexpr (std::is_void_v<T>) {
                p.trySetValue();
            } else {
                p.trySetValue(f.value());
            }
        });
    }
    if constexpr (std::is_void_v<T>)
        co_await p.future();
    else
        co_return co_await p.future();
}

// A FIFO mutex for coroutines: waiters get the lock in the order they asked.
class AsyncMutex {
public:
    class Lock {
    public:
        Lock() = default;
        explicit Lock(AsyncMutex *m) : m_mutex(m) {}
        Lock(Lock &&o) noexcept : m_mutex(std::exchange(o.m_mutex, nullptr)) {}
        Lock &operator=(Lock &&o) noexcept
        {
            if (this != &o) {
                unlock();
                m_mutex = std::exchange(o.m_mutex, nullptr);
            }
            return *this;
        }
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;
        ~Lock() { unlock(); }
        void unlock()
        {
            if (auto m = std::exchange(m_mutex, nullptr))
                m->release();
        }

    private:
        AsyncMutex *m_mutex = nullptr;
    };

    QCoro::Task<Lock> lock();
    bool isLocked() const { return m_locked; }

private:
    void release();
    bool m_locked = false;
    std::deque<Promise<void>> m_waiters;
};

// Starts a task that nobody awaits. Whatever it throws is logged on the
// logger ("<what> failed" with the error); a cancellation is logged at FINE.
void spawn(QCoro::Task<> task, const Logger &log, const QString &what);

template <class T> void spawn(QCoro::Task<T> task, const Logger &log, const QString &what)
{
    spawn([](QCoro::Task<T> t) -> QCoro::Task<> { co_await std::move(t); }(std::move(task)), log, what);
}

} // namespace lumaris
