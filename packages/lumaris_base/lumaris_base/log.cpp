/*
 * Every record passes through one process-wide state: the loggers build a record and publish it,
 * and the root hands it to its listeners or, until the first listener is added, keeps it in a
 * bounded queue. The level is tested before a record is built and again when it is published.
 * Errors travel both as text and as an exception pointer, so the overloads that take a reference
 * first turn it into a pointer.
 */
#include "log.h"

#include "errors.h"

#include <QStringList>

#include <deque>
#include <execinfo.h>
#include <map>

namespace lumaris {
namespace {

struct RootState {
    LogLevel level = LogLevel::info;
    std::map<int, LogRoot::Listener> listeners;
    int nextId = 1;
    std::deque<LogRecord> early;
    // Stays true once set, even after the last listener is removed; from then on records without a
    // listener are dropped, not queued.
    bool anyListenerEver = false;
};

RootState &root()
{
    // Built on first use, so a logger that runs during static initialisation of another source
    // file still finds it ready.
    static RootState state;
    return state;
}

} // namespace

QString levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::fine: return QStringLiteral("FINE");
    case LogLevel::info: return QStringLiteral("INFO");
    case LogLevel::warning: return QStringLiteral("WARNING");
    case LogLevel::severe: return QStringLiteral("SEVERE");
    }
    // Reached by a value that is none of the enumerators: 850 gives "850".
    return QString::number(static_cast<int>(level));
}

LogLevel LogRoot::level() { return root().level; }
void LogRoot::setLevel(LogLevel level) { root().level = level; }

int LogRoot::addListener(Listener listener, bool replayEarly)
{
    auto &r = root();
    const int id = r.nextId++;
    r.anyListenerEver = true;
    if (replayEarly) {
        // The queue is emptied before the replay, so a second listener never gets these records
        // again. The new listener is not registered yet: what it logs itself while replaying does
        // not come back to it.
        auto early = std::move(r.early);
        r.early.clear();
        for (const auto &rec : early)
            listener(rec);
    }
    r.listeners.emplace(id, std::move(listener));
    return id;
}

void LogRoot::removeListener(int id) { root().listeners.erase(id); }

void LogRoot::publish(const LogRecord &record)
{
    auto &r = root();
    if (!isLoggable(record.level))
        return;
    if (r.listeners.empty()) {
        if (!r.anyListenerEver) {
            // The oldest record makes room: with 1000 held, the next one pushes out the first.
            if (r.early.size() >= static_cast<size_t>(kEarlyRecordLimit))
                r.early.pop_front();
            r.early.push_back(record);
        }
        return;
    }
    // A listener may add or remove listeners; deliver to the ones present now.
    std::vector<Listener> current;
    current.reserve(r.listeners.size());
    for (const auto &[id, l] : r.listeners)
        current.push_back(l);
    for (const auto &l : current)
        l(record);
}

void Logger::log(LogLevel level, const QString &message, std::optional<QString> error,
                 std::optional<QString> stackTrace) const
{
    if (!LogRoot::isLoggable(level))
        return;
    LogRecord rec;
    rec.time = Instant::systemNow();
    rec.level = level;
    rec.loggerName = m_name;
    rec.message = message;
    rec.error = std::move(error);
    rec.stackTrace = std::move(stackTrace);
    LogRoot::publish(rec);
}

void Logger::log(LogLevel level, const QString &message, std::exception_ptr error,
                 std::optional<QString> stackTrace) const
{
    if (!LogRoot::isLoggable(level))
        return;
    LogRecord rec;
    rec.time = Instant::systemNow();
    rec.level = level;
    rec.loggerName = m_name;
    rec.message = message;
    // The text must be taken before the next line moves the pointer away.
    rec.error = describeError(error);
    rec.errorObject = std::move(error);
    rec.stackTrace = std::move(stackTrace);
    LogRoot::publish(rec);
}

void Logger::warning(const QString &message, const std::exception &error) const
{
    log(LogLevel::warning, message, errorObjectOf(error));
}

void Logger::warning(const QString &message, std::exception_ptr error) const
{
    log(LogLevel::warning, message, std::move(error));
}

void Logger::severe(const QString &message, const std::exception &error, std::optional<QString> stackTrace) const
{
    log(LogLevel::severe, message, errorObjectOf(error), std::move(stackTrace));
}

void Logger::severe(const QString &message, std::exception_ptr error, std::optional<QString> stackTrace) const
{
    log(LogLevel::severe, message, std::move(error), std::move(stackTrace));
}

std::exception_ptr errorObjectOf(const std::exception &error)
{
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception &handled) {
            // Only the same address proves that the caller's reference is the exception being
            // handled; its pointer then keeps the full type. Another exception gets a LoggedError
            // instead.
            if (&handled == &error)
                return current;
        } catch (...) {
        }
    }
    return std::make_exception_ptr(LoggedError(describeError(error), errorTypeName(error)));
}

QString currentStackTrace()
{
    void *frames[64];
    const int n = backtrace(frames, 64);
    char **symbols = backtrace_symbols(frames, n);
    QStringList lines;
    // Frame 0 is this function itself, so the caller is printed as #0.
    for (int i = 1; i < n; ++i)
        lines << QStringLiteral("#%1 %2").arg(i - 1).arg(QString::fromLocal8Bit(symbols ? symbols[i] : "?"));
    // The symbol array and its strings are one allocation, so one free releases it all.
    free(symbols);
    return lines.join(QLatin1Char('\n'));
}

} // namespace lumaris
