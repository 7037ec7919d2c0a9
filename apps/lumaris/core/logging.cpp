/*
 * Turns log records into text lines and passes each one to a shared in-memory ring, a console
 * writer and, when a folder was given, a size-limited file. installLogging() registers a
 * LogRecordHandler with the log root; from then on handle() formats each record that passes the
 * level and hands the line on in that order. The file is opened lazily by the first append, and
 * its errors end in a counter instead of reaching the code that logs.
 */
#include "logging.h"

#include "json_file_store.h"

#include <lumaris_base/errors.h>

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaris::app {
namespace {

constexpr int kLevelNameWidth = 7;

QStringList &ring()
{
    static QStringList lines;
    return lines;
}

} // namespace

QString formatLogLine(const LogRecord &record)
{
    QString line = toIso8601(record.time);
    line += QLatin1Char(' ');
    line += levelName(record.level).leftJustified(kLevelNameWidth, QLatin1Char(' '));
    line += QLatin1Char(' ');
    line += record.loggerName;
    line += QStringLiteral(": ");
    line += record.message;
    if (record.error)
        line += QStringLiteral(" error=") + *record.error;
    return line;
}

// Returns the live list, not a snapshot: records handled later change what the reference shows.
const QStringList &recentLogLines() { return ring(); }

LogFileWriter::LogFileWriter(QString folder) : m_folder(std::move(folder)) {}

LogFileWriter::~LogFileWriter() { closeSink(); }

// A line whose open, rotation or write fails is counted and not tried again. After a failed open
// or rotation m_fd stays -1, so the next line starts with open().
void LogFileWriter::append(const QString &line)
{
    try {
        if (m_fd < 0)
            open();
        // Tested before the write, so the line that crosses the limit still lands in the old file;
        // a size of exactly 2,097,152 does not rotate yet.
        if (m_size > kLogRotateSize)
            rotate();
        const QByteArray bytes = line.toUtf8() + '\n';
        // One write per line with O_APPEND: a line is whole on disk or absent.
        const ssize_t n = ::write(m_fd, bytes.constData(), size_t(bytes.size()));
        if (n < 0)
            throw FileSystemError::fromErrno(QStringLiteral("Cannot write file"), filePath(), errno);
        if (n != bytes.size())
            throw FileSystemError::fromErrno(QStringLiteral("Short write"), filePath(), EIO);
        m_size += line.size() + 1;
    } catch (const FileSystemError &) {
        ++m_errors;
    }
}

void LogFileWriter::open()
{
    createFolders(m_folder);
    const QString path = filePath();
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
    if (fd < 0)
        throw FileSystemError::fromErrno(QStringLiteral("Cannot open file"), path, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Kept before close(), which may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw FileSystemError::fromErrno(QStringLiteral("Cannot measure file"), path, error);
    }
    // Set only once both calls have succeeded, so a throw above leaves the writer closed.
    m_fd = fd;
    m_size = st.st_size;
}

void LogFileWriter::rotate()
{
    closeSink();
    // A failed rename leaves no sink and the size as it was: the next line
    // opens the file again, measures it and tries the rotation once more.
    renameFile(filePath(), backupPath());
    m_size = 0;
    open();
}

void LogFileWriter::closeSink()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void LogRecordHandler::writeToStandardError(const QString &text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

LogRecordHandler::LogRecordHandler(std::optional<QString> logsFolder, ConsoleWriter console)
    : m_console(std::move(console))
{
    if (logsFolder)
        m_writer.emplace(*logsFolder);
}

void LogRecordHandler::handle(const LogRecord &record)
{
    if (!LogRoot::isLoggable(record.level))
        return;
    const QString line = formatLogLine(record);
    auto &lines = ring();
    // Makes room first: at 500 lines the oldest goes, then the new one brings the count back to
    // 500.
    while (lines.size() >= kRecentLogLineLimit)
        lines.removeFirst();
    lines.append(line);
    m_console(line);
    // The stack trace goes to the console alone; the ring and the file get just the line.
    if (record.stackTrace && static_cast<int>(record.level) >= static_cast<int>(LogLevel::severe))
        m_console(*record.stackTrace);
    if (m_writer)
        m_writer->append(line);
}

void installLogging(std::optional<QString> logsFolder)
{
    static int listenerId = 0;
    // A repeated call replaces the earlier handler, so records are not output twice.
    if (listenerId)
        LogRoot::removeListener(listenerId);
    // Comes before addListener() because handle() checks this level for replayed records too.
    LogRoot::setLevel(LogLevel::info);
    auto handler = std::make_shared<LogRecordHandler>(logsFolder);
    listenerId = LogRoot::addListener([handler](const LogRecord &record) { handler->handle(record); },
                                      /*replayEarly=*/true);
    QString message = QStringLiteral("logging installed at ") + levelName(LogRoot::level());
    if (logsFolder)
        message += QStringLiteral(", file ") + *logsFolder + QStringLiteral("/app.log");
    Logger(QStringLiteral("app")).info(message);
}

} // namespace lumaris::app
