#pragma once
// A manual clock for tests: time moves only when the test advances it, and
// timers fire in deadline order as it passes them. It drives all three of
// the clock's times: `advance` moves them together, `suspend` plays a sleep
// of the machine and `stepWall` a change of the system's date.

#include <lumaris_base/clock.h>

#include <map>

namespace lumaris::testing {

class FakeClock final : public Clock {
public:
    explicit FakeClock(Instant start = Instant::fromMillis(1'767'225'600'000));
    Instant now() const override { return Instant::fromMicros(m_monotonic.micros() + m_wallOffset); }
    MonotonicTime monotonicNow() const override { return m_monotonic; }
    BootTime bootNow() const override { return BootTime::fromMicros(m_monotonic.micros() + m_bootOffset); }
    TimerHandle schedule(Duration d, std::function<void()> fn) override;

    // Moves all three times forward by d, firing every timer that falls due
    // on the way (each at its own deadline) and letting the event loop run
    // after each.
    void advance(Duration d);
    // The machine sleeps for d: wall and boot time move on, monotonic time
    // stands still and no timer fires; the event loop runs once on waking.
    void suspend(Duration d);
    // The system's date is set by d (either way); nothing else moves.
    void stepWall(Duration d);
    // Number of timers still pending.
    size_t pendingTimers() const;

private:
    struct Entry {
        std::shared_ptr<TimerHandle::State> state;
        std::function<void()> fn;
    };
    MonotonicTime m_monotonic;
    qint64 m_wallOffset;     // wall time minus monotonic time, in microseconds
    qint64 m_bootOffset = 0; // boot time minus monotonic time: the time asleep
    std::multimap<std::pair<MonotonicTime, quint64>, Entry> m_timers;
    quint64 m_seq = 0;
};

} // namespace lumaris::testing
