#pragma once
// The errors of the way around the tunnel, and the socket-level error that
// name lookups outside an HTTP exchange raise.

#include <lumaris_base/errors.h>

#include <QString>

#include <exception>

namespace lumaris::app {

// The bypass cannot be tried at all (no uplink, interfaces or routes
// unreadable, the uplink's address or device cannot be bound):
// "bypass unavailable: <text>".
class BypassUnavailable : public Error {
public:
    explicit BypassUnavailable(QString text);
    const QString &text() const { return m_text; }

private:
    QString m_text;
};

// The bypass was tried and no connection could be made, so the request was
// not sent: "bypass failed (before sending): <cause>".
class BypassFailed : public Error {
public:
    explicit BypassFailed(std::exception_ptr cause);
    const std::exception_ptr &cause() const { return m_cause; }

private:
    std::exception_ptr m_cause;
};

// A socket-level failure outside an HTTP exchange, such as a name that did
// not resolve: "<message>", then " (OS error: <os message>)" when the
// operating system (or the layer standing in for it) said why, with
// ", errno <n>" when it gave a number.
class SocketError : public Error {
public:
    explicit SocketError(QString message, QString osMessage = {}, int osErrno = 0);
    const QString &message() const { return m_message; }
    const QString &osMessage() const { return m_osMessage; }
    int osErrno() const { return m_osErrno; }

private:
    QString m_message;
    QString m_osMessage;
    int m_osErrno;
};

// "Failed host lookup: '<host>'" with the reason as the OS message.
SocketError hostLookupFailed(const QString &host, const QString &why = {});
// "Failed host lookup: '<host>' (no IPv4 address)".
SocketError noIpv4Address(const QString &host);

} // namespace lumaris::app
