/*
 * Runs small loopback servers for tests: an HTTPS one that gives a settable answer and counts its
 * requests, and a TCP one that accepts and stays mute. Each listens on port 0, so the system picks
 * a free port and tests must ask the object for it.
 */
#include "echo_services.h"

#include <low_delay_server.h>

#include <QHttpServerResponse>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpSocket>

namespace lumaris::vpn::testing {

TestPki::TestPki()
    : m_server(m_certificates.issueServer(QString::fromLatin1(kEchoHostA),
                                          {QString::fromLatin1(kEchoHostA), QString::fromLatin1(kEchoHostB),
                                           QStringLiteral("127.0.0.1")}))
{
}

EchoService::EchoService(const TestPki &pki, QByteArray body, int status) : m_body(std::move(body)), m_status(status)
{
    m_server.sslSetup(pki.server().certificate(), pki.server().privateKey());
    // Runs per request and reads m_body then, so setBody affects later answers. It captures this,
    // so the service must stay at its address.
    auto answer = [this]() {
        ++m_hits;
        return QHttpServerResponse(QByteArrayLiteral("text/plain"), m_body,
                                   QHttpServerResponse::StatusCode(m_status));
    };
    m_server.route(QStringLiteral("/"), answer);
    m_server.route(QStringLiteral("/cdn-cgi/trace"), answer);
    m_port = m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    lumaris::testing::serveWithLowDelay(m_server);
}

SilentService::SilentService()
{
    m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this]() {
        while (auto *c = m_server.nextPendingConnection())
            c->setParent(&m_server); // kept open, never answered
    });
}

quint16 closedPort()
{
    // The port number is read before s is destroyed, which ends the listening.
    QTcpServer s;
    s.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    return s.serverPort();
}

} // namespace lumaris::vpn::testing
