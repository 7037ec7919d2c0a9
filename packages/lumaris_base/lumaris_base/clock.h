#pragma once
// Time and timers behind one interface, so that code that waits can be run by
// tests on a manual clock in milliseconds.

#include "time.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace lumaris {

// A scheduled callback; cancel() stops it if it has not fired. Copies share
// the same timer. Dropping the handle does not cancel.
class TimerHandle {
public:
    struct State {
        bool active = true;
        std::function<void()> cancelHook;
    };
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<State> s) : m_state(std::move(s)) {}
    void cancel();
    bool isActive() const { return m_state && m_state->active; }

private:
    std::shared_ptr<State> m_state;
};

class Clock {
public:
    virtual ~Clock() = default;
    // The current time (UTC). Differences of two readings measure elapsed time.
    virtual Instant now() const = 0;
    // Runs fn once, on the event loop, after at least d.
    virtual TimerHandle schedule(Duration d, std::function<void()> fn) = 0;
    // Runs fn every period until cancelled.
    TimerHandle schedulePeriodic(Duration period, std::function<void()> fn);
    // Suspends the calling coroutine for d.
    QCoro::Task<> sleep(Duration d);
};

// The real clock: wall-clock time that never steps backwards within the
// process (a monotonic clock anchored to the wall clock at first use), and
// Qt timers.
class SystemClock final : public Clock {
public:
    Instant now() const override;
    TimerHandle schedule(Duration d, std::function<void()> fn) override;
};

// The process's real clock.
Clock &systemClock();

} // namespace lumaris
