/*
 * Accepts loopback connections, cuts the active one's input into lines, and records each line
 * before the optional script may answer it. Only one socket is active at a time, and everything
 * sent goes to that one. All of it runs from event loop callbacks, so a test waits with
 * waitForRequests() instead of blocking.
 */
#include "fake_helper_server.h"

#include <testing/test_support.h>

namespace lumaris::testing {

FakeHelperServer::FakeHelperServer()
{
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("fake helper: cannot listen on loopback");
    QObject::connect(&m_server, &QTcpServer::newConnection, this, [this]() {
        while (QTcpSocket *s = m_server.nextPendingConnection()) {
            ++m_connections;
            // The newest connection takes over, as with the real helper.
            if (m_active)
                m_active->abort();
            m_active = s;
            // Half a line from the previous connection must not be joined to the new one's first.
            m_buffer.clear();
            QObject::connect(s, &QTcpSocket::readyRead, this, [this, s]() {
                if (s != m_active)
                    return;
                m_buffer += s->readAll();
                qsizetype end;
                // Handling a line may close or replace the connection, hence the check on each
                // turn. With "A\nB" in the buffer, A is handed on and B waits for its newline.
                while (s == m_active && (end = m_buffer.indexOf('\n')) >= 0) {
                    const QByteArray line = m_buffer.left(end);
                    m_buffer.remove(0, end + 1);
                    onLine(line);
                }
            });
            QObject::connect(s, &QTcpSocket::disconnected, this, [this, s]() {
                if (s == m_active)
                    m_active = nullptr;
            });
            if (hello)
                send(*hello);
            if (closeAfterGreeting)
                closeClient();
        }
    });
}

FakeHelperServer::~FakeHelperServer()
{
    // The disconnected slot touches members, so the abort comes while they still exist.
    if (m_active)
        m_active->abort();
}

bool FakeHelperServer::waitForRequests(size_t n, int limitMs)
{
    return waitUntil([&]() { return m_requests.size() >= n; }, limitMs);
}

void FakeHelperServer::send(const Json &event) { sendRaw(toJsonBytes(event)); }

void FakeHelperServer::sendRaw(const QByteArray &line)
{
    if (m_active)
        m_active->write(line + '\n');
}

void FakeHelperServer::closeClient()
{
    if (m_active) {
        m_active->disconnectFromHost();
        // Cleared at once, so hasClient() is false before the socket has finished closing.
        m_active = nullptr;
    }
}

void FakeHelperServer::onLine(const QByteArray &line)
{
    m_raw.append(line);
    Json request;
    try {
        request = parseJson(line);
    } catch (const std::exception &) {
        // A line that does not parse still gets an entry, which keeps requests() and rawLines() in
        // step by index.
        request = Json();
    }
    m_requests.push_back(request);
    if (!script)
        return;
    if (const auto events = script(request))
        for (const Json &e : *events)
            send(e);
}

} // namespace lumaris::testing
