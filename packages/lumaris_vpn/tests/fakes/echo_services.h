#pragma once
// HTTPS IP-echo services on loopback for tests: a throw-away CA in a
// temporary folder, and small servers that answer like the
// public trace and echo endpoints. Nothing leaves 127.0.0.1.

#include <lumaris_vpn/ip_check.h>
#include <test_certificates.h>

#include <QHttpServer>
#include <QTcpServer>

#include <memory>
#include <vector>

namespace lumaris::vpn::testing {

// A CA and one server certificate for the host names below and 127.0.0.1.
class TestPki {
public:
    TestPki();
    bool isValid() const { return m_server.isValid(); }
    QString caFile() const { return m_certificates.caFile(); }
    const lumaris::testing::IssuedCertificate &server() const { return m_server; }
    QString error() const { return m_certificates.error(); }

private:
    lumaris::testing::TestCertificates m_certificates;
    lumaris::testing::IssuedCertificate m_server;
};

// One HTTPS service on 127.0.0.1 that answers every path with `body` and `status`.
class EchoService {
public:
    EchoService(const TestPki &pki, QByteArray body, int status = 200);
    quint16 port() const { return m_port; }
    int hits() const { return m_hits; }
    void setBody(QByteArray body) { m_body = std::move(body); }

private:
    QHttpServer m_server;
    QByteArray m_body;
    int m_status;
    int m_hits = 0;
    quint16 m_port = 0;
};

// Accepts connections and never says a word (a hung service).
class SilentService {
public:
    SilentService();
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

// A loopback port where nothing listens.
quint16 closedPort();

// Host names the test certificate holds.
inline const char *kEchoHostA = "echo-a.test";
inline const char *kEchoHostB = "echo-b.test";

} // namespace lumaris::vpn::testing
