/*
 * Gives tests file access and a record of what was logged. A LogCapture registers a listener on
 * LogRoot when built, gathers records in m_records until its destructor removes the listener, and
 * answers its queries from that list.
 */
#include "test_support.h"

#include <QFile>
#include <QTest>

#include <sys/stat.h>

namespace lumaris::testing {

int fileMode(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask drops the file type and set-id bits: 0100600 gives 0600.
    return int(st.st_mode & 0777);
}

QByteArray readFileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFileBytes(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // On failure QVERIFY returns from this function only, so the caller carries on.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

LogCapture::LogCapture()
{
    // The listener holds `this`, so the object must stay in place while registered.
    m_id = LogRoot::addListener([this](const LogRecord &r) { m_records.push_back(r); }, false);
}

LogCapture::~LogCapture() { LogRoot::removeListener(m_id); }

QStringList LogCapture::messages(const QString &logger) const
{
    QStringList out;
    for (const auto &r : m_records)
        if (logger.isEmpty() || r.loggerName == logger)
            out << r.message;
    return out;
}

bool LogCapture::contains(const QString &message) const
{
    for (const auto &r : m_records)
        if (r.message == message)
            return true;
    return false;
}

std::optional<QString> LogCapture::recordContaining(const QStringList &needles) const
{
    for (const auto &r : m_records) {
        // The whole joined text is returned, not just the needle found.
        const QString line = r.message + r.error.value_or(QString());
        for (const QString &needle : needles)
            if (line.contains(needle))
                return line;
    }
    return std::nullopt;
}

} // namespace lumaris::testing
