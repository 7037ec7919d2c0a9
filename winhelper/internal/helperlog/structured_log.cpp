/*
 * Builds one text line per record and hands it to the sinks. log() reads the clock, formatLine()
 * joins time, level, message and attributes, and the finished line goes to the main sink and,
 * above info, to the warnings sink too. Attribute values become text when a LogAttr is built, so
 * formatting only quotes and joins them. bridgeBaseLoggers() feeds the shared loggers' records
 * into the same path.
 */
#include "structured_log.h"

#include "common/go_quote.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <QDateTime>

namespace lumaris::helper {

namespace {

QString levelText(HelperLogLevel level)
{
    switch (level) {
    case HelperLogLevel::info: return QStringLiteral("INFO");
    case HelperLogLevel::warn: return QStringLiteral("WARN");
    case HelperLogLevel::error: return QStringLiteral("ERROR");
    }
    return QStringLiteral("INFO");
}

QString rfc3339Local(Instant t)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(t.millis()).toLocalTime();
    QString text = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    const int offset = local.offsetFromUtc();
    if (offset == 0)
        return text + QLatin1Char('Z');
    // The sign comes off before the division: an offset of -12600 seconds gives 3 hours and 30
    // minutes, printed as "-03:30".
    const int abs = offset < 0 ? -offset : offset;
    return text + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        + QStringLiteral("%1:%2").arg(abs / 3600, 2, 10, QLatin1Char('0')).arg((abs % 3600) / 60, 2, 10, QLatin1Char('0'));
}

QString durationText(Duration d)
{
    // The short unit form: whole units where they fit, fractions without
    // trailing zeros ("1.5s", "250ms", "0s").
    const qint64 us = d.count();
    if (us == 0)
        return QStringLiteral("0s");
    const bool negative = us < 0;
    const qint64 a = negative ? -us : us;
    // The decimal point stops the removal of zeros: "250.000000" shrinks to "250." and then "250",
    // keeping its own zero, while "1.500000" becomes "1.5".
    auto trim = [](double v, const char *unit) {
        QString s = QString::number(v, 'f', 6);
        while (s.endsWith(QLatin1Char('0')))
            s.chop(1);
        if (s.endsWith(QLatin1Char('.')))
            s.chop(1);
        return s + QLatin1String(unit);
    };
    // Seconds are the largest unit, so a minute and a half prints as "90s".
    QString text;
    if (a < 1000)
        text = QString::number(a) + QStringLiteral("µs");
    else if (a < 1000000)
        text = trim(a / 1000.0, "ms");
    else
        text = trim(a / 1000000.0, "s");
    return negative ? QLatin1Char('-') + text : text;
}

} // namespace

LogAttr::LogAttr(QString k, const QStringList &v)
    : key(std::move(k)), value(QLatin1Char('[') + v.join(QLatin1Char(' ')) + QLatin1Char(']'))
{
}

LogAttr::LogAttr(QString k, Duration d) : key(std::move(k)), value(durationText(d)) {}
LogAttr::LogAttr(QString k, const std::exception &e) : key(std::move(k)), value(describeError(e)) {}
LogAttr::LogAttr(QString k, std::exception_ptr e) : key(std::move(k)), value(describeError(e)) {}

// Only a reference to the clock is kept, so the clock must outlive the log.
StructuredLog::StructuredLog(Sink sink, const Clock &clock) : m_sink(std::move(sink)), m_clock(clock) {}

void StructuredLog::log(HelperLogLevel level, const QString &msg, LogAttrs attrs) const
{
    // With no sink set, the clock is not read and nothing is formatted.
    if (!m_sink && !m_warnings)
        return;
    const QByteArray line = formatLine(m_clock.now(), level, msg, attrs);
    if (m_sink)
        m_sink(line);
    if (m_warnings && level != HelperLogLevel::info)
        m_warnings(level, line);
}

QString StructuredLog::quoteIfNeeded(const QString &text)
{
    bool needs = text.isEmpty();
    for (const QChar c : text) {
        if (needs)
            break;
        // The loop sees UTF-16 units, so a character beyond the first 65536 arrives as two
        // surrogates; either one is enough to have the whole text quoted.
        const char32_t u = c.unicode();
        if (c == QLatin1Char(' ') || c == QLatin1Char('=') || c == QLatin1Char('"') || u < 0x20 || u == 0x7f
            || c.isSurrogate() || !c.isPrint())
            needs = true;
    }
    if (!needs)
        return text;
    return goQuote(text);
}

QByteArray StructuredLog::formatLine(Instant time, HelperLogLevel level, const QString &msg, const LogAttrs &attrs)
{
    QString line = QStringLiteral("time=") + rfc3339Local(time) + QStringLiteral(" level=") + levelText(level)
        + QStringLiteral(" msg=") + quoteIfNeeded(msg);
    for (const auto &a : attrs)
        line += QLatin1Char(' ') + quoteIfNeeded(a.key) + QLatin1Char('=') + quoteIfNeeded(a.value);
    line += QLatin1Char('\n');
    return line.toUtf8();
}

std::shared_ptr<StructuredLog> StructuredLog::discard()
{
    // The empty sink makes log() return early, unless a warnings sink is set on this instance
    // later.
    return std::make_shared<StructuredLog>(Sink{});
}

int bridgeBaseLoggers(std::shared_ptr<StructuredLog> log)
{
    // The listener holds its own share of the log, which keeps the log alive while the listener is
    // registered.
    return LogRoot::addListener([log](const LogRecord &r) {
        if (r.level < LogLevel::info)
            return;
        // The highest threshold is tested first, so a level between warning and severe becomes
        // warn.
        const HelperLogLevel level = r.level >= LogLevel::severe ? HelperLogLevel::error
            : r.level >= LogLevel::warning                      ? HelperLogLevel::warn
                                                                 : HelperLogLevel::info;
        LogAttrs attrs{{QStringLiteral("logger"), r.loggerName}};
        if (r.error)
            attrs.emplace_back(QStringLiteral("error"), *r.error);
        log->log(level, r.message, std::move(attrs));
    });
}

} // namespace lumaris::helper
