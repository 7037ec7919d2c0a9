#pragma once
// UTC instants with microsecond precision and their text forms.

#include <QDateTime>
#include <QString>

#include <chrono>
#include <compare>
#include <optional>

namespace lumaris {

using Duration = std::chrono::microseconds;
using namespace std::chrono_literals;

// A duration in whole seconds, the fraction dropped.
constexpr qint64 wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// A point in time: microseconds since 1970-01-01T00:00:00Z.
class Instant {
public:
    constexpr Instant() = default;
    static constexpr Instant fromMicros(qint64 us) { Instant i; i.m_us = us; return i; }
    static constexpr Instant fromMillis(qint64 ms) { return fromMicros(ms * 1000); }
    static Instant fromDateTime(const QDateTime &dt) { return fromMillis(dt.toMSecsSinceEpoch()); }
    // The system's wall clock. Code that waits or measures takes a `Clock` instead.
    static Instant systemNow();

    constexpr qint64 micros() const { return m_us; }
    constexpr qint64 millis() const { return m_us >= 0 ? m_us / 1000 : -((-m_us + 999) / 1000); }
    QDateTime toDateTimeUtc() const;

    constexpr Instant operator+(Duration d) const { return fromMicros(m_us + d.count()); }
    constexpr Instant operator-(Duration d) const { return fromMicros(m_us - d.count()); }
    constexpr Duration operator-(Instant o) const { return Duration(m_us - o.m_us); }
    Instant &operator+=(Duration d) { m_us += d.count(); return *this; }
    constexpr auto operator<=>(const Instant &) const = default;

private:
    qint64 m_us = 0;
};

// A reading of a clock that only runs forward and has no date: monotonic time
// (stops while the machine sleeps) or boot time (counts the sleep too). Good
// for elapsed times and deadlines; two readings of different clocks, or a
// reading and an Instant, do not mix.
template <class Tag> class TickTime {
public:
    constexpr TickTime() = default;
    static constexpr TickTime fromMicros(qint64 us) { TickTime t; t.m_us = us; return t; }
    constexpr qint64 micros() const { return m_us; }

    constexpr TickTime operator+(Duration d) const { return fromMicros(m_us + d.count()); }
    constexpr TickTime operator-(Duration d) const { return fromMicros(m_us - d.count()); }
    constexpr Duration operator-(TickTime o) const { return Duration(m_us - o.m_us); }
    TickTime &operator+=(Duration d) { m_us += d.count(); return *this; }
    constexpr auto operator<=>(const TickTime &) const = default;

private:
    qint64 m_us = 0;
};

using MonotonicTime = TickTime<struct MonotonicTag>;
using BootTime = TickTime<struct BootTag>;

// ISO 8601 in UTC as the app writes it: milliseconds, three more digits when
// the microseconds are not zero, and "Z" (2026-03-01T12:00:00.000Z).
QString toIso8601(Instant t);

// Reads an ISO 8601 / RFC 3339 date-time: "T" or a space between date and time,
// optional seconds and fraction (any number of digits, microseconds kept),
// "Z" or a "+hh:mm", "+hhmm", "+hh" offset; without a zone the text is local
// time. A date alone is midnight local time. Anything else gives none.
std::optional<Instant> parseIso8601(const QString &text);

// The plain form some log lines use: "2026-03-01 12:00:00.000" in local time,
// or with "Z" appended in UTC; microseconds follow when not zero.
QString toPlainTime(Instant t, bool utc = false);

// Whole milliseconds of a duration, rounded towards zero ("connect_ms").
constexpr qint64 wholeMillis(Duration d) { return d.count() / 1000; }

} // namespace lumaris
