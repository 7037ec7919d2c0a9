/*
 * Keeps one monotonic reading and derives wall and boot time from it by adding an offset to each.
 * schedule() files timers by deadline, and advance() alone takes them out and runs them; suspend()
 * and stepWall() touch only the offsets.
 */
#include "fake_clock.h"

#include <QCoreApplication>

namespace lumaris::testing {
namespace {

// Monotonic time starts at an arbitrary reading, well away from zero and
// from any date, as the real one does.
constexpr MonotonicTime kMonotonicStart = MonotonicTime::fromMicros(86'400'000'000LL);

} // namespace

FakeClock::FakeClock(Instant start) : m_monotonic(kMonotonicStart), m_wallOffset(start.micros() - kMonotonicStart.micros()) {}

TimerHandle FakeClock::schedule(Duration d, std::function<void()> fn)
{
    auto state = std::make_shared<TimerHandle::State>();
    // A negative delay counts as zero. The sequence number fires equal deadlines in the order
    // scheduled and makes the key unique, so a cancel erases just its own timer.
    const auto key = std::make_pair(m_monotonic + (d.count() < 0 ? Duration(0) : d), m_seq++);
    m_timers.emplace(key, Entry{state, std::move(fn)});
    state->cancelHook = [this, key]() { m_timers.erase(key); };
    return TimerHandle(state);
}

void FakeClock::advance(Duration d)
{
    const MonotonicTime end = m_monotonic + d;
    QCoreApplication::processEvents();
    while (!m_timers.empty() && m_timers.begin()->first.first <= end) {
        // Taken out before its callback runs, so the callback may schedule more; those due by
        // `end` still fire in this call.
        auto node = m_timers.extract(m_timers.begin());
        m_monotonic = node.key().first;
        auto &entry = node.mapped();
        entry.state->active = false;
        entry.state->cancelHook = nullptr;
        entry.fn();
        QCoreApplication::processEvents();
    }
    m_monotonic = end;
    QCoreApplication::processEvents();
}

void FakeClock::suspend(Duration d)
{
    m_wallOffset += d.count();
    m_bootOffset += d.count();
    QCoreApplication::processEvents();
}

void FakeClock::stepWall(Duration d) { m_wallOffset += d.count(); }

size_t FakeClock::pendingTimers() const { return m_timers.size(); }

} // namespace lumaris::testing
