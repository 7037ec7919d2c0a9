/*
 * Builds the texts of the bypass errors and keeps their parts, so that callers can read the cause,
 * message or errno without parsing what().
 */
#include "bypass_errors.h"

namespace lumaris::app {

// The base class is initialised first, so `text` is still whole when the prefix is added and is
// moved only afterwards.
BypassUnavailable::BypassUnavailable(QString text)
    : Error(QStringLiteral("bypass unavailable: ") + text), m_text(std::move(text))
{
}

BypassFailed::BypassFailed(std::exception_ptr cause)
    : Error(QStringLiteral("bypass failed (before sending): ") + describeError(cause)), m_cause(std::move(cause))
{
}

namespace {

// "m", "refused" and 111 give "m (OS error: refused, errno 111)"; without an OS message and with
// errno 0 the text is just "m".
QString socketErrorText(const QString &message, const QString &osMessage, int osErrno)
{
    if (osMessage.isEmpty() && osErrno == 0)
        return message;
    QString text = message + QStringLiteral(" (OS error: ") + osMessage;
    if (osErrno != 0)
        text += QStringLiteral(", errno %1").arg(osErrno);
    return text + QLatin1Char(')');
}

} // namespace

SocketError::SocketError(QString message, QString osMessage, int osErrno)
    : Error(socketErrorText(message, osMessage, osErrno)), m_message(std::move(message)),
      m_osMessage(std::move(osMessage)), m_osErrno(osErrno)
{
}

SocketError hostLookupFailed(const QString &host, const QString &why)
{
    return SocketError(QStringLiteral("Failed host lookup: '%1'").arg(host), why);
}

SocketError noIpv4Address(const QString &host)
{
    return SocketError(QStringLiteral("Failed host lookup: '%1' (no IPv4 address)").arg(host));
}

} // namespace lumaris::app
