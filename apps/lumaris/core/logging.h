#pragma once
// The app's log output: every record that passes the root level becomes one
// line in a ring of the last 500 lines, on the console (standard error) and in
// "<support>/logs/app.log", which is rotated to "app.log.1" past 2 MiB.

#include <lumaris_base/log.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace lumaris::app {

constexpr int kRecentLogLineLimit = 500;
constexpr qint64 kLogRotateSize = 2'097'152;
constexpr int kLogFileMode = 0600;

// Sets the root level to INFO and adds the record handler (ring, console and,
// with a folder, the log file) as a root listener. Records logged before this
// call are handed to it first, so nothing from before the log file was known
// is lost. Called once per process.
void installLogging(std::optional<QString> logsFolder);

// "<UTC ISO-8601> <level padded to 7> <logger>: <message>[ error=<error>]".
QString formatLogLine(const LogRecord &record);

// The last 500 formatted lines, oldest first (log viewer, automation server).
const QStringList &recentLogLines();

// Appends lines to "app.log" in the logs folder, opening it at the first line
// and rotating it to "app.log.1" once its counted size is above 2 MiB. Its
// failures are only counted: logging about the log file would recurse.
class LogFileWriter {
public:
    explicit LogFileWriter(QString folder);
    ~LogFileWriter();
    LogFileWriter(const LogFileWriter &) = delete;
    LogFileWriter &operator=(const LogFileWriter &) = delete;

    void append(const QString &line);

    QString filePath() const { return m_folder + QStringLiteral("/app.log"); }
    QString backupPath() const { return filePath() + QStringLiteral(".1"); }
    // The counted size: UTF-16 code units plus one per line, not bytes.
    qint64 size() const { return m_size; }
    int errors() const { return m_errors; }
    bool isOpen() const { return m_fd >= 0; }

private:
    void open();
    void rotate();
    void closeSink();

    QString m_folder;
    int m_fd = -1;
    qint64 m_size = 0;
    int m_errors = 0;
};

// Turns records into lines for the ring, the console and the file. The
// console writer is replaceable for tests; by default it prints to standard
// error, where the stack traces of SEVERE records go as well.
class LogRecordHandler {
public:
    using ConsoleWriter = std::function<void(const QString &text)>;
    static void writeToStandardError(const QString &text);

    explicit LogRecordHandler(std::optional<QString> logsFolder, ConsoleWriter console = writeToStandardError);

    void handle(const LogRecord &record);
    LogFileWriter *fileWriter() { return m_writer ? &*m_writer : nullptr; }

private:
    ConsoleWriter m_console;
    std::optional<LogFileWriter> m_writer;
};

} // namespace lumaris::app
