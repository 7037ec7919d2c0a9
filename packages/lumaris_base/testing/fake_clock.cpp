#include "fake_clock.h"

#include <QCoreApplication>

namespace lumaris::testing {

TimerHandle FakeClock::schedule(Duration d, std::function<void()> fn)
{
    auto state = std::make_shared<TimerHandle::State>();
    const auto key = std::make_pair(m_now + (d.count() < 0 ? Duration(0) : d), m_seq++);
    m_timers.emplace(key, Entry{state, std::move(fn)});
    state->cancelHook = [this, key]() { m_timers.erase(key); };
    return TimerHandle(state);
}

void FakeClock::advance(Duration d)
{
    const Instant end = m_now + d;
    QCoreApplication::processEvents();
    while (!m_timers.empty() && m_timers.begin()->first.first <= end) {
        auto node = m_timers.extract(m_timers.begin());
        m_now = node.key().first;
        auto &entry = node.mapped();
        entry.state->active = false;
        entry.state->cancelHook = nullptr;
        entry.fn();
        QCoreApplication::processEvents();
    }
    m_now = end;
    QCoreApplication::processEvents();
}

size_t FakeClock::pendingTimers() const { return m_timers.size(); }

} // namespace lumaris::testing
