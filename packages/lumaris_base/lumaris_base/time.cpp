/*
 * Converts between an Instant, counted in microseconds since the Unix epoch, and text. Writing
 * splits the count into a whole second, which QDateTime formats, and a fraction added as text,
 * because QDateTime resolves only milliseconds. Parsing goes the other way: it checks the fields,
 * applies the zone and adds the microseconds last.
 */
#include "time.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace lumaris {
namespace {

// Gives three digits for whole milliseconds and six otherwise: 250,000 becomes "250" and 250,001
// becomes "250001".
QString fraction(qint64 us)
{
    // The C++ remainder is negative for times before 1970; the second step lifts it into 0 to
    // 999,999, so -1 gives 999,999.
    const qint64 sub = ((us % 1'000'000) + 1'000'000) % 1'000'000;
    const qint64 ms = sub / 1000, rest = sub % 1000;
    QString text = QStringLiteral("%1").arg(ms, 3, 10, QLatin1Char('0'));
    if (rest != 0)
        text += QStringLiteral("%1").arg(rest, 3, 10, QLatin1Char('0'));
    return text;
}

QDateTime secondsOf(Instant t, bool utc)
{
    const qint64 us = t.micros();
    const qint64 sub = ((us % 1'000'000) + 1'000'000) % 1'000'000;
    // Rounds down to the earlier second, which must agree with fraction(): -1 microsecond is
    // second -1 plus 999,999.
    const qint64 secs = (us - sub) / 1'000'000;
    return utc ? QDateTime::fromSecsSinceEpoch(secs, Qt::UTC) : QDateTime::fromSecsSinceEpoch(secs);
}

} // namespace

Instant Instant::systemNow()
{
    using namespace std::chrono;
    return fromMicros(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

QDateTime Instant::toDateTimeUtc() const
{
    return QDateTime::fromMSecsSinceEpoch(millis(), Qt::UTC);
}

QString toIso8601(Instant t)
{
    return secondsOf(t, true).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.")) + fraction(t.micros())
        + QLatin1Char('Z');
}

QString toPlainTime(Instant t, bool utc)
{
    return secondsOf(t, utc).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.")) + fraction(t.micros())
        + (utc ? QStringLiteral("Z") : QString());
}

std::optional<Instant> parseIso8601(const QString &text)
{
    // The anchored pattern must match the whole text; the separators, the time, its smaller units
    // and the zone are optional.
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral(
        R"(([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[Tt ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)?\s*([zZ]|[+-]\d\d(?::?\d\d)?)?)")));
    const auto m = re.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    const int year = m.captured(1).toInt();
    const int month = m.captured(2).toInt(), day = m.captured(3).toInt();
    const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
    const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
    const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    qint64 micros = 0;
    if (!m.captured(7).isEmpty())
        micros = m.captured(7).left(6).leftJustified(6, QLatin1Char('0')).toLongLong();
    // Years past 9999 would overflow the microsecond count; nobody means them.
    if (year < -9999 || year > 9999)
        return std::nullopt;
    const QDate date(year, month, day);
    // 24:00 and leap seconds are refused rather than guessed.
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const QTime time(hour, minute, second);
    const QString zone = m.captured(8);
    QDateTime dt;
    if (zone.isEmpty()) {
        dt = QDateTime(date, time); // local time
    } else if (zone == QLatin1String("z") || zone == QLatin1String("Z")) {
        dt = QDateTime(date, time, Qt::UTC);
    } else {
        // "+05:30" is reduced to "0530", giving 19,800 seconds; "+05" leaves the minutes at 0.
        QString digits = zone.mid(1);
        digits.remove(QLatin1Char(':'));
        const int hh = digits.left(2).toInt();
        const int mm = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
        if (hh > 23 || mm > 59)
            return std::nullopt;
        const int offset = (hh * 3600 + mm * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
        dt = QDateTime(date, time, Qt::OffsetFromUTC, offset);
    }
    if (!dt.isValid())
        return std::nullopt;
    // The same years bound the instant in UTC: an offset must not carry it to
    // a year that toIso8601 writes and this parser refuses.
    const int utcYear = dt.toUTC().date().year();
    if (utcYear < -9999 || utcYear > 9999)
        return std::nullopt;
    // The fraction counts forward before 1970 too: 1969-12-31T23:59:59.999999Z is -1,000,000 +
    // 999,999 = -1.
    return Instant::fromMicros(dt.toSecsSinceEpoch() * 1'000'000 + micros);
}

} // namespace lumaris
