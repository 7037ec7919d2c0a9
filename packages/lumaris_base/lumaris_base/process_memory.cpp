/*
 * Turns the kernel's status text for this process into two byte counts. The whole text goes to the
 * parser, which looks up each figure separately and gives a result only when it has both.
 */
#include "process_memory.h"

#include <QByteArray>
#include <QFile>

namespace lumaris {

namespace {

// The value of a "<key>: <n> kB" line in bytes.
std::optional<qint64> kilobytesOf(QByteArrayView status, QByteArrayView key)
{
    for (const QByteArrayView line : QByteArray(status.data(), status.size()).split('\n')) {
        // The colon test keeps a key from matching a longer name that starts with it.
        if (!line.startsWith(key) || line.size() <= key.size() || line[key.size()] != ':')
            continue;
        // Folding the whitespace turns "\t  1234 kB" into "1234" and "kB".
        const QList<QByteArray> parts = line.sliced(key.size() + 1).toByteArray().simplified().split(' ');
        if (parts.size() != 2 || parts[1] != "kB")
            return std::nullopt;
        bool ok = false;
        const qint64 kb = parts[0].toLongLong(&ok);
        if (!ok || kb < 0)
            return std::nullopt;
        // 1234 kB gives 1,263,616 bytes.
        return kb * 1024;
    }
    return std::nullopt;
}

} // namespace

std::optional<ProcessMemory> parseProcessStatus(QByteArrayView status)
{
    const auto resident = kilobytesOf(status, "VmRSS");
    const auto peak = kilobytesOf(status, "VmHWM");
    if (!resident || !peak)
        return std::nullopt;
    return ProcessMemory{*resident, *peak};
}

std::optional<ProcessMemory> readProcessMemory()
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return parseProcessStatus(file.readAll());
}

} // namespace lumaris
