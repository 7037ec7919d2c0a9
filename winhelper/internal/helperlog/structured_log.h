#pragma once
// The helper's key=value log: one line per record with time, level, message
// and the record's attributes, written whole to one sink (the log file or
// standard error). Every component of the helper shares one instance.

#include <lumaris_base/clock.h>
#include <lumaris_base/time.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace lumaris::helper {

enum class HelperLogLevel { info, warn, error };

// One key=value pair; the value is already in its text form.
struct LogAttr {
    LogAttr(QString k, QString v) : key(std::move(k)), value(std::move(v)) {}
    LogAttr(QString k, const char *v) : key(std::move(k)), value(QString::fromUtf8(v)) {}
    LogAttr(QString k, qint64 v) : key(std::move(k)), value(QString::number(v)) {}
    LogAttr(QString k, int v) : key(std::move(k)), value(QString::number(v)) {}
    LogAttr(QString k, bool v) : key(std::move(k)), value(v ? QStringLiteral("true") : QStringLiteral("false")) {}
    // Lists print as their items separated by blanks inside square brackets.
    LogAttr(QString k, const QStringList &v);
    // Durations print in their short unit form ("1.5s", "250ms").
    LogAttr(QString k, Duration d);
    LogAttr(QString k, const std::exception &e);
    LogAttr(QString k, std::exception_ptr e);

    QString key;
    QString value;
};

using LogAttrs = std::vector<LogAttr>;

class StructuredLog {
public:
    using Sink = std::function<void(const QByteArray &line)>;

    explicit StructuredLog(Sink sink, const Clock &clock = systemClock());

    // Warnings and errors go to this sink as well (the service's standard
    // error, which the journal keeps, besides the root-only log file).
    using LevelSink = std::function<void(HelperLogLevel level, const QByteArray &line)>;
    void alsoWarningsTo(LevelSink sink) { m_warnings = std::move(sink); }

    void info(const QString &msg, LogAttrs attrs = {}) const { log(HelperLogLevel::info, msg, std::move(attrs)); }
    void warn(const QString &msg, LogAttrs attrs = {}) const { log(HelperLogLevel::warn, msg, std::move(attrs)); }
    void error(const QString &msg, LogAttrs attrs = {}) const { log(HelperLogLevel::error, msg, std::move(attrs)); }
    void log(HelperLogLevel level, const QString &msg, LogAttrs attrs) const;

    // One record as a line (with its "\n"); the time is shown in local time.
    static QByteArray formatLine(Instant time, HelperLogLevel level, const QString &msg, const LogAttrs &attrs);
    // A key, message or value as it appears in a line: quoted with backslash
    // escapes when empty or when it holds a blank, "=", a quote or a control
    // or non-printing character; unchanged otherwise.
    static QString quoteIfNeeded(const QString &text);

    // A log that drops every record (tests and tools that log nothing).
    static std::shared_ptr<StructuredLog> discard();

private:
    Sink m_sink;
    LevelSink m_warnings;
    const Clock &m_clock;
};

// Records of the shared named loggers (lumaris::Logger) are written to the
// helper's log as well, with their logger name as the "logger" attribute.
// Returns the listener id for LogRoot::removeListener.
int bridgeBaseLoggers(std::shared_ptr<StructuredLog> log);

} // namespace lumaris::helper
