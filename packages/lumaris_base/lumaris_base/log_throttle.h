#pragma once
// Keeps a flood of like events from flooding a log. Per key (the user behind
// a refused peer, say) the first event is written at once; those that follow
// within the window are only counted, and when the window ends one line
// tells how many there were (with the last one's details) and a new window
// starts. So a key writes at most one line per window, and no event goes
// uncounted (what is counted when the throttle goes is written then).
//
// With a limit, all keys together write at most that many lines per window:
// once it is reached, further events (of new keys, and the counts of windows
// that end) are only counted, and one more line, the limit's own, gives
// their number when the window ends. However many keys a flood comes from,
// the log grows by a bounded amount per window.

#include "clock.h"

#include <QHash>

#include <functional>
#include <optional>

namespace lumaris {

class LogThrottle {
public:
    // Writes one line for `count` events (the newest one's details are in
    // the function that note() was given with it).
    using Write = std::function<void(int count)>;

    struct Limit {
        int lines = 0;  // lines of all keys together per window
        Write overflow; // one line for the events counted beyond them
    };

    explicit LogThrottle(Duration window, Clock &clock = systemClock(), std::optional<Limit> limit = std::nullopt);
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
    // Whether one more line fits in the limit's window (and counts it).
    bool takeLine();
    void endLimitWindow();

    Duration m_window;
    Clock &m_clock;
    QHash<quint64, Window> m_windows;
    int m_lines = 0;

    std::optional<Limit> m_limit;
    int m_limitLines = 0;     // lines in the limit's current window
    int m_overflow = 0;       // events counted beyond the limit
    TimerHandle m_limitTimer; // the limit's current window, while one is open
};

} // namespace lumaris
