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

// Three clocks, because no one of them is right for everything:
//   now()          wall time: the instants written to files, logs and requests.
//                  The user or NTP can set it, so it never measures a duration.
//   monotonicNow() elapsed times, deadlines, throttles and spacings. It stops
//                  while the machine sleeps, and so do the timers below.
//   bootNow()      like monotonic time, but it counts the sleep too: for a
//                  time that must say how long ago something really was.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual MonotonicTime monotonicNow() const = 0;
    virtual BootTime bootNow() const = 0;
    // Runs fn once, on the event loop, after at least d of monotonic time.
    virtual TimerHandle schedule(Duration d, std::function<void()> fn) = 0;
    // Runs fn every period until cancelled.
    TimerHandle schedulePeriodic(Duration period, std::function<void()> fn);
    // Suspends the calling coroutine for d.
    QCoro::Task<> sleep(Duration d);
};

// The real clocks (CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME) and Qt
// timers, which run on monotonic time.
class SystemClock final : public Clock {
public:
    Instant now() const override;
    MonotonicTime monotonicNow() const override;
    BootTime bootNow() const override;
    TimerHandle schedule(Duration d, std::function<void()> fn) override;
};

// The process's real clock.
Clock &systemClock();

} // namespace lumaris
