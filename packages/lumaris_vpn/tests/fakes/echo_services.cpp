#include "echo_services.h"

#include <QHttpServerResponse>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpSocket>

namespace lumaris::vpn::testing {

TestPki::TestPki()
{
    const QString d = m_dir.path();
    QFile ext(m_dir.filePath(QStringLiteral("san.ext")));
    ext.open(QIODevice::WriteOnly);
    ext.write("subjectAltName=DNS:echo-a.test,DNS:echo-b.test,IP:127.0.0.1\n");
    ext.close();
    m_valid = run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                   "-subj", "/CN=Lumaris Test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"})
              && run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                      "/CN=echo-a.test", "-keyout", d + "/server.key", "-out", d + "/server.csr"})
              && run({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                      "-CAcreateserial", "-days", "2", "-extfile", d + "/san.ext", "-out", d + "/server.pem"});
}

bool TestPki::run(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(20000) || p.exitCode() != 0) {
        m_error = QString::fromLocal8Bit(p.readAllStandardError());
        return false;
    }
    return true;
}

EchoService::EchoService(const TestPki &pki, QByteArray body, int status) : m_body(std::move(body)), m_status(status)
{
    QFile cert(pki.certFile());
    cert.open(QIODevice::ReadOnly);
    QFile key(pki.keyFile());
    key.open(QIODevice::ReadOnly);
    m_server.sslSetup(QSslCertificate(cert.readAll()), QSslKey(key.readAll(), QSsl::Ec));
    auto answer = [this]() {
        ++m_hits;
        return QHttpServerResponse(QByteArrayLiteral("text/plain"), m_body,
                                   QHttpServerResponse::StatusCode(m_status));
    };
    m_server.route(QStringLiteral("/"), answer);
    m_server.route(QStringLiteral("/cdn-cgi/trace"), answer);
    m_port = m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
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
    QTcpServer s;
    s.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    return s.serverPort();
}

} // namespace lumaris::vpn::testing
