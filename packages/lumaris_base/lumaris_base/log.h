#pragma once
// Named loggers that write into one process-wide root. What happens to a
// record (ring, console, file, key=value lines) is up to the root's listeners,
// installed by each program at start-up.

#include "time.h"

#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace lumaris {

enum class LogLevel : int { fine = 500, info = 800, warning = 900, severe = 1000 };

// "FINE", "INFO", "WARNING", "SEVERE".
QString levelName(LogLevel level);

struct LogRecord {
    Instant time;
    LogLevel level = LogLevel::info;
    QString loggerName;
    QString message;
    std::optional<QString> error;      // text form of the error the record carries
    std::exception_ptr errorObject;    // the error itself, when the record carries one
    std::optional<QString> stackTrace; // printed to the console only
};

// The root every logger writes into. Records that pass the root level before
// any listener exists are kept (up to kEarlyRecordLimit) and handed to the
// first listener that asks for them, so nothing logged before the log file is
// known gets lost.
class LogRoot {
public:
    using Listener = std::function<void(const LogRecord &)>;
    static constexpr int kEarlyRecordLimit = 1000;

    static LogLevel level();
    static void setLevel(LogLevel level);
    static bool isLoggable(LogLevel level) { return static_cast<int>(level) >= static_cast<int>(LogRoot::level()); }

    // Adds a listener; with replayEarly it first receives the records kept from
    // before any listener existed. Returns an id for removeListener.
    static int addListener(Listener listener, bool replayEarly = true);
    static void removeListener(int id);
    static void publish(const LogRecord &record);
};

class Logger {
public:
    explicit Logger(QString name) : m_name(std::move(name)) {}
    const QString &name() const { return m_name; }

    void log(LogLevel level, const QString &message, std::optional<QString> error = std::nullopt,
             std::optional<QString> stackTrace = std::nullopt) const;
    // A record that carries the error object and its text form.
    void log(LogLevel level, const QString &message, std::exception_ptr error,
             std::optional<QString> stackTrace = std::nullopt) const;

    void fine(const QString &message) const { log(LogLevel::fine, message); }
    void info(const QString &message) const { log(LogLevel::info, message); }
    void warning(const QString &message) const { log(LogLevel::warning, message); }
    void warning(const QString &message, const std::exception &error) const;
    void warning(const QString &message, std::exception_ptr error) const;
    void severe(const QString &message) const { log(LogLevel::severe, message); }
    void severe(const QString &message, const std::exception &error, std::optional<QString> stackTrace = std::nullopt) const;
    void severe(const QString &message, std::exception_ptr error, std::optional<QString> stackTrace = std::nullopt) const;

private:
    QString m_name;
};

// The error as a record keeps it: the object being handled when `error` is
// it (inside its catch block), else a LoggedError with its text and type name.
std::exception_ptr errorObjectOf(const std::exception &error);

// The current call stack as text, for SEVERE records that carry a trace.
QString currentStackTrace();

} // namespace lumaris
