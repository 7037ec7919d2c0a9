#include "test_support.h"

namespace lumaris::testing {

LogCapture::LogCapture()
{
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

} // namespace lumaris::testing
