/*
 * Sends each log line to a size-limited file, or to standard error when there is no path or
 * opening fails. The choice is made once, up front. The log callback and the close function share
 * one LogFile, which lives as long as either is held; lines logged after closing are dropped.
 */
#include "helper_log.h"

#include "rundir/secure_dir.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace lumaris::helper::cmd {

namespace {

// One write may take only part of the line, so the loop goes on from `done`. An error other than
// EINTR drops the rest: logging never fails its caller.
void writeAll(int fd, const QByteArray &line)
{
    qsizetype done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.constData() + done, size_t(line.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += n;
    }
}

// The open log file and how much it holds.
struct LogFile {
    QString path;
    qint64 limit = 0;
    int fd = -1;
    qint64 size = 0;

    void open()
    {
        fd = openAppendFile(path);
        const off_t end = ::lseek(fd, 0, SEEK_END);
        size = end > 0 ? end : 0;
    }

    void write(const QByteArray &line)
    {
        if (fd < 0)
            return;
        // With a limit of 1000 and 950 bytes held, a line of 50 still fits and one of 51 rotates
        // first. An empty file is not rotated, so a single line above the limit is written whole.
        if (size > 0 && size + line.size() > limit)
            rotate();
        // Checked again because rotate leaves fd at -1 when the new file cannot be opened; the
        // line is then dropped.
        if (fd < 0)
            return;
        writeAll(fd, line);
        size += line.size();
    }

    // In the helper's own root-only folder, so the names cannot be steered.
    void rotate()
    {
        ::close(std::exchange(fd, -1));
        const QByteArray from = QFile::encodeName(path);
        const QByteArray to = QFile::encodeName(path + QStringLiteral(".1"));
        ::rename(from.constData(), to.constData());
        try {
            open();
        } catch (...) {
            fd = -1;
        }
    }

    void close()
    {
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
    }
};

} // namespace

OpenedLog newLogger(const QString &logFile, qint64 limit, bool warningsToStandardError)
{
    OpenedLog out;
    out.close = [] {};
    auto file = std::make_shared<LogFile>();
    file->path = logFile;
    file->limit = limit;
    if (!logFile.isEmpty()) {
        try {
            secureDir(QFileInfo(logFile).absolutePath());
            file->open();
        } catch (...) {
            file->fd = -1;
        }
    }
    if (file->fd < 0) {
        out.log = std::make_shared<StructuredLog>([](const QByteArray &line) { writeAll(STDERR_FILENO, line); });
        return out;
    }
    out.log = std::make_shared<StructuredLog>([file](const QByteArray &line) { file->write(line); });
    out.close = [file] { file->close(); };
    out.toFile = true;
    // Only reached when logging to the file; on standard error the warnings would appear twice.
    if (warningsToStandardError) {
        out.log->alsoWarningsTo([](HelperLogLevel level, const QByteArray &line) {
            // "<4>" and "<3>": the journal files the line as a warning or an error.
            writeAll(STDERR_FILENO, (level == HelperLogLevel::error ? QByteArrayLiteral("<3>") : QByteArrayLiteral("<4>")) + line);
        });
    }
    return out;
}

} // namespace lumaris::helper::cmd
