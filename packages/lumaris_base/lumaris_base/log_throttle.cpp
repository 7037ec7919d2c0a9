#include "log_throttle.h"

namespace lumaris {

LogThrottle::LogThrottle(Duration window, Clock &clock) : m_window(window), m_clock(clock) {}

LogThrottle::~LogThrottle()
{
    // What was counted still gets its line.
    for (auto &w : m_windows) {
        w.timer.cancel();
        if (w.count > 0 && w.write)
            w.write(w.count);
    }
}

void LogThrottle::note(quint64 key, Write write)
{
    auto it = m_windows.find(key);
    if (it != m_windows.end()) {
        ++it->count;
        it->write = std::move(write);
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
    // The counted events get their line, and the next ones a window of their own.
    const int count = std::exchange(it->count, 0);
    const Write write = std::exchange(it->write, nullptr);
    it->timer = m_clock.schedule(m_window, [this, key] { closeWindow(key); });
    ++m_lines;
    write(count);
}

} // namespace lumaris
