/*
 * Drives callbacks, periodic series and coroutine sleeps from a single virtual schedule(), which
 * SystemClock implements with one-shot timers. A handle and its pending timer share one State:
 * cancelling clears the active flag and runs a hook that stops the timer, while firing clears both
 * before the callback runs.
 */
#include "clock.h"

#include <QCoreApplication>
#include <QTimer>

#include <coroutine>
#include <ctime>
#include <limits>

namespace lumaris {

void TimerHandle::cancel()
{
    // The flag drops before the hook runs, and the hook is moved out first, so a second cancel()
    // does nothing.
    if (!m_state || !m_state->active)
        return;
    m_state->active = false;
    if (auto hook = std::move(m_state->cancelHook))
        hook();
}

TimerHandle Clock::schedulePeriodic(Duration period, std::function<void()> fn)
{
    // One shared state for the whole series: cancelling it stops the timer
    // that is pending now.
    auto state = std::make_shared<TimerHandle::State>();
    auto step = std::make_shared<std::function<void()>>();
    *step = [this, state, period, fn, weak = std::weak_ptr<std::function<void()>>(step)]() {
        // The next run is scheduled and its hook stored before fn is called, so fn can cancel its
        // own series. The function refers to itself weakly; the pending timer's callback holds the
        // strong reference.
        if (!state->active)
            return;
        auto self = weak.lock();
        auto next = schedule(period, [self]() { if (self) (*self)(); });
        state->cancelHook = [next]() mutable { next.cancel(); };
        fn();
    };
    auto first = schedule(period, [step]() { (*step)(); });
    state->cancelHook = [first, step]() mutable { first.cancel(); };
    return TimerHandle(state);
}

QCoro::Task<> Clock::sleep(Duration d)
{
    struct Awaiter {
        Clock *clock;
        Duration d;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { clock->schedule(d, [h]() { h.resume(); }); }
        void await_resume() const noexcept {}
    };
    co_await Awaiter{this, d};
}

namespace {

qint64 readMicros(clockid_t id)
{
    timespec ts{};
    ::clock_gettime(id, &ts);
    return qint64(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

} // namespace

Instant SystemClock::now() const { return Instant::systemNow(); }
MonotonicTime SystemClock::monotonicNow() const { return MonotonicTime::fromMicros(readMicros(CLOCK_MONOTONIC)); }
BootTime SystemClock::bootNow() const { return BootTime::fromMicros(readMicros(CLOCK_BOOTTIME)); }

TimerHandle SystemClock::schedule(Duration d, std::function<void()> fn)
{
    auto state = std::make_shared<TimerHandle::State>();
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // Rounds up so that a timer never fires early: 1500 becomes 2 ms, and zero or less becomes 0.
    const qint64 ms = d.count() <= 0 ? 0 : (d.count() + 999) / 1000;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, state, fn = std::move(fn)]() {
        // Deferred, because this lambda belongs to a connection of the timer that is still
        // emitting.
        timer->deleteLater();
        if (!state->active)
            return;
        state->active = false;
        state->cancelHook = nullptr;
        fn();
    });
    state->cancelHook = [timer]() {
        timer->stop();
        timer->deleteLater();
    };
    timer->start(static_cast<int>(std::min<qint64>(ms, std::numeric_limits<int>::max())));
    return TimerHandle(state);
}

Clock &systemClock()
{
    static SystemClock clock;
    return clock;
}

} // namespace lumaris
