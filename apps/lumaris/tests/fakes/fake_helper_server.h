#pragma once
// A stand-in for the helper service on a free loopback port: it speaks the
// JSON-lines protocol, says hello to each new connection (like the real one,
// the newest connection takes over), records every request line and answers
// with whatever a test or its script sends.

#include <lumaris_base/json.h>

#include <QByteArrayList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <optional>
#include <vector>

namespace lumaris::testing {

class FakeHelperServer : public QObject {
    Q_OBJECT
public:
    // Answers a request with the events to send, or none to stay silent.
    using Script = std::function<std::optional<std::vector<Json>>(const Json &request)>;

    FakeHelperServer();
    ~FakeHelperServer() override;

    quint16 port() const { return m_server.serverPort(); }

    // The hello sent to each new connection; none sends nothing.
    std::optional<Json> hello = Json{{"type", "hello"}, {"version", "0.9.1+fake"}};
    // Closes each new connection right after the hello (or at once without one).
    bool closeAfterGreeting = false;
    Script script;

    // Every request line received, as raw bytes (without "\n") and decoded.
    const QByteArrayList &rawLines() const { return m_raw; }
    const std::vector<Json> &requests() const { return m_requests; }
    // Waits (on the event loop) until at least n requests came.
    bool waitForRequests(size_t n, int limitMs = 5000);
    int connectionCount() const { return m_connections; }
    bool hasClient() const { return m_active != nullptr; }

    // Sends one event (or raw text, "\n" added) to the active connection.
    void send(const Json &event);
    void sendRaw(const QByteArray &line);
    // Closes the active connection.
    void closeClient();

private:
    void onLine(const QByteArray &line);

    QTcpServer m_server;
    QPointer<QTcpSocket> m_active;
    QByteArray m_buffer;
    QByteArrayList m_raw;
    std::vector<Json> m_requests;
    int m_connections = 0;
};

} // namespace lumaris::testing
