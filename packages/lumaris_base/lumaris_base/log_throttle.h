#pragma once
// Keeps a flood of like events from flooding a log. Per key (the user behind
// a refused peer, say) the first event is written at once; those that follow
// within the window are only counted, and when the window ends one line
// tells how many there were (with the last one's details) and a new window
// starts. So a key writes at most one line per window, and no event goes
// uncounted (what is counted when the throttle goes is written then).

#include "clock.h"

#include <QHash>

#include <functional>

namespace lumaris {

class LogThrottle {
public:
    // Writes one line for `count` events (the newest one's details are in
    // the function that note() was given with it).
    using Write = std::function<void(int count)>;

    explicit LogThrottle(Duration window, Clock &clock = systemClock());
    ~LogThrottle();
    LogThrottle(const LogThrottle &) = delete;
    LogThrottle &operator=(const LogThrottle &) = delete;

    // One event of `key`: written now when the key has no open window, else
    // counted towards the line at the window's end (written with `write`).
    void note(quint64 key, Write write);

    // Lines written so far (for tests).
    int linesWritten() const { return m_lines; }

private:
    struct Window {
        int count = 0; // events since the last line
        Write write;   // of the newest event
        TimerHandle timer;
    };
    void closeWindow(quint64 key);

    Duration m_window;
    Clock &m_clock;
    QHash<quint64, Window> m_windows;
    int m_lines = 0;
};

} // namespace lumaris
