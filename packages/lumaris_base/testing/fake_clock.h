#pragma once
// A manual clock for tests: time moves only when the test advances it, and
// timers fire in deadline order as it passes them.

#include <lumaris_base/clock.h>

#include <map>

namespace lumaris::testing {

class FakeClock final : public Clock {
public:
    explicit FakeClock(Instant start = Instant::fromMillis(1'767'225'600'000)) : m_now(start) {}
    Instant now() const override { return m_now; }
    TimerHandle schedule(Duration d, std::function<void()> fn) override;

    // Moves time forward by d, firing every timer that falls due on the way
    // (each at its own deadline) and letting the event loop run after each.
    void advance(Duration d);
    // Number of timers still pending.
    size_t pendingTimers() const;

private:
    struct Entry {
        std::shared_ptr<TimerHandle::State> state;
        std::function<void()> fn;
    };
    Instant m_now;
    std::multimap<std::pair<Instant, quint64>, Entry> m_timers;
    quint64 m_seq = 0;
};

} // namespace lumaris::testing
