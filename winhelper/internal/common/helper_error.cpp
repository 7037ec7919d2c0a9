/*
 * Composes the error texts while the base class is built, so an error's message is complete from
 * the start.
 */
#include "helper_error.h"

#include <cstring>

namespace lumaris::helper {

// The base is initialised before m_cause, so describeError still sees the cause before it is moved
// away.
WrappedError::WrappedError(const QString &context, std::exception_ptr cause)
    : Error(context + QStringLiteral(": ") + describeError(cause)), m_cause(std::move(cause))
{
}

SystemError::SystemError(const QString &op, const QString &path, int osError)
    : Error((path.isEmpty() ? op : op + QLatin1Char(' ') + path) + QStringLiteral(": ")
            + QString::fromLocal8Bit(std::strerror(osError))),
      m_osError(osError)
{
}

} // namespace lumaris::helper
