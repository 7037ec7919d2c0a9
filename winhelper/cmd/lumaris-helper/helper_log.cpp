#include "helper_log.h"

#include "rundir/secure_dir.h"

#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace lumaris::helper::cmd {

namespace {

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

} // namespace

OpenedLog newLogger(const QString &logFile)
{
    OpenedLog out;
    out.close = [] {};
    int fd = -1;
    if (!logFile.isEmpty()) {
        try {
            secureDir(QFileInfo(logFile).absolutePath());
            fd = openAppendFile(logFile);
        } catch (...) {
            fd = -1;
        }
    }
    if (fd < 0) {
        out.log = std::make_shared<StructuredLog>([](const QByteArray &line) { writeAll(STDERR_FILENO, line); });
        return out;
    }
    auto shared = std::make_shared<int>(fd);
    out.log = std::make_shared<StructuredLog>([shared](const QByteArray &line) {
        if (*shared >= 0)
            writeAll(*shared, line);
    });
    out.close = [shared] {
        if (*shared >= 0)
            ::close(std::exchange(*shared, -1));
    };
    out.toFile = true;
    return out;
}

} // namespace lumaris::helper::cmd
