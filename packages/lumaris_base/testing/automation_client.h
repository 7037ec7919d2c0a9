#pragma once
// A small client of the app's automation server for tests: it reads the
// connection file the server writes (url, token, pid, version) and sends
// requests with the token, or raw bytes for tests of the server's refusals.
// It runs the event loop while it waits, so the server may live in the same
// process.

#include <lumaris_base/json.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

namespace lumaris::testing {

struct HttpReply {
    int status = 0; // 0: the connection closed without an answer
    QList<std::pair<QByteArray, QByteArray>> headers; // names lower-cased
    QByteArray body;

    QByteArray header(const QByteArray &name) const;
    // The body as JSON (raises on a body that is none).
    Json json() const;
};

// Sends `request` as it is to 127.0.0.1:`port` and reads until the server
// closes the connection (at most `limitMs`).
HttpReply sendRaw(quint16 port, const QByteArray &request, int limitMs = 15000);
// The reply in what a server sent (status 0 when it holds none).
HttpReply parseHttpReply(const QByteArray &received);

class AutomationClient {
public:
    AutomationClient(quint16 port, QByteArray token) : m_port(port), m_token(std::move(token)) {}
    // From a connection file; raises std::runtime_error when it is unreadable.
    static AutomationClient fromFile(const QString &path);

    quint16 port() const { return m_port; }
    const QByteArray &token() const { return m_token; }
    qint64 pid() const { return m_pid; }

    HttpReply get(const QByteArray &target, int limitMs = 15000) const;
    HttpReply post(const QByteArray &target, const QByteArray &body, int limitMs = 15000) const;
    // POST /action with the body; `limitMs` as for a long wait_vpn.
    HttpReply action(const Json &body, int limitMs = 15000) const;

    // A request's text with Host and the token, for tests that change it.
    QByteArray request(const QByteArray &method, const QByteArray &target, const QByteArray &body = {},
                       const QByteArray &extraHeaders = {}) const;

private:
    quint16 m_port;
    QByteArray m_token;
    qint64 m_pid = 0;
};

} // namespace lumaris::testing
