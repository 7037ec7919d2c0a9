#include "log_throttle.h"

namespace lumaris {

LogThrottle::LogThrottle(Duration window, Clock &clock, std::optional<Limit> limit)
    : m_window(window), m_clock(clock), m_limit(std::move(limit))
{
}

LogThrottle::~LogThrottle()
{
    // What was counted still gets its line.
    for (auto &w : m_windows) {
        w.timer.cancel();
        if (w.count > 0 && w.write)
            w.write(w.count);
    }
    m_limitTimer.cancel();
    if (m_overflow > 0 && m_limit && m_limit->overflow)
        m_limit->overflow(m_overflow);
}

bool LogThrottle::takeLine()
{
    if (!m_limit)
        return true;
    if (m_limitLines == 0 && !m_limitTimer.isActive())
        m_limitTimer = m_clock.schedule(m_window, [this] { endLimitWindow(); });
    if (m_limitLines >= m_limit->lines)
        return false;
    ++m_limitLines;
    return true;
}

void LogThrottle::endLimitWindow()
{
    m_limitLines = 0;
    if (m_overflow == 0)
        return;
    // The overflow's own line opens the next window, so that a flood that
    // goes on still writes at most one such line per window.
    const int count = std::exchange(m_overflow, 0);
    m_limitTimer = m_clock.schedule(m_window, [this] { endLimitWindow(); });
    ++m_lines;
    if (m_limit->overflow)
        m_limit->overflow(count);
}

void LogThrottle::note(quint64 key, Write write)
{
    auto it = m_windows.find(key);
    if (it != m_windows.end()) {
        ++it->count;
        it->write = std::move(write);
        return;
    }
    if (!takeLine()) {
        ++m_overflow;
        return;
    }
    Window &w = m_windows[key];
    w.timer = m_clock.schedule(m_window, [this, key] { closeWindow(key); });
    ++m_lines;
    write(1);
}

void LogThrottle::closeWindow(quint64 key)
{
    auto it = m_windows.find(key);
    if (it == m_windows.end())
        return;
    if (it->count == 0) {
        m_windows.erase(it);
        return;
    }
    if (!takeLine()) {
        m_overflow += it->count;
        m_windows.erase(it);
        return;
    }
    // The counted events get their line, and the next ones a window of their own.
    const int count = std::exchange(it->count, 0);
    const Write write = std::exchange(it->write, nullptr);
    it->timer = m_clock.schedule(m_window, [this, key] { closeWindow(key); });
    ++m_lines;
    write(count);
}

} // namespace lumaris
