#pragma once
// Throw-away certificates for tests, made with the openssl tool: a CA of our
// own and server or client certificates it signs, all EC P-256 keys as PEM
// files in one folder. Nothing here is fit for anything but a test.

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace lumaris::testing {

// The subject of every test CA: "CN=Lumaris Test CA".
inline constexpr const char *kTestCaName = "Lumaris Test CA";

// A certificate the test CA issued: "<name>.pem" and "<name>.key" in its folder.
struct IssuedCertificate {
    QString certFile;
    QString keyFile;

    bool isValid() const { return !certFile.isEmpty(); }
    QByteArray certPem() const;
    QByteArray keyPem() const;
    QSslCertificate certificate() const;
    QSslKey privateKey() const;
};

class TestCertificates {
public:
    // A new CA ("ca.pem", "ca.key") in a temporary folder that goes with this object.
    TestCertificates();
    // A new CA in `dir`, which must exist and outlive the files' use.
    explicit TestCertificates(const QString &dir);
    ~TestCertificates();
    TestCertificates(const TestCertificates &) = delete;
    TestCertificates &operator=(const TestCertificates &) = delete;

    // False when the CA could not be made; error() says why.
    bool isValid() const { return m_valid; }
    QString error() const { return m_error; }
    QString dir() const { return m_dir; }
    QString caFile() const;
    QString caKeyFile() const;
    QByteArray caPem() const;

    // A server certificate with subject "CN=<name>" for TLS servers and
    // OpenVPN ("remote-cert-tls server"); `altNames` become its subject
    // alternative names, each an IP address or else a DNS name. Empty (and
    // error() set) when openssl fails.
    IssuedCertificate issueServer(const QString &name, const QStringList &altNames = {});
    // A client certificate with subject "CN=<name>" (OpenVPN "remote-cert-tls client").
    IssuedCertificate issueClient(const QString &name);

private:
    void makeCa();
    IssuedCertificate issue(const QString &name, const QByteArray &extensions);
    bool openssl(const QStringList &args);
    QString path(const QString &file) const;

    std::unique_ptr<QTemporaryDir> m_temporary;
    QString m_dir;
    bool m_valid = false;
    QString m_error;
};

} // namespace lumaris::testing
