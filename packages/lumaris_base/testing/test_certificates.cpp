/*
 * Drives the openssl command-line tool to make a CA and sign certificates with it, keeping all
 * files in one folder. Both constructors settle m_dir before makeCa(), whose success sets m_valid
 * and so opens the way for issue(). issueServer() and issueClient() differ only in the extension
 * text they hand to issue(). A failing step leaves its reason in m_error and yields an empty
 * result.
 */
#include "test_certificates.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>

namespace lumaris::testing {

namespace {

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A short write counts as a failure too.
bool writeFile(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// "-nodes" leaves the key unencrypted, so openssl asks for no passphrase and the key file can be
// loaded without one.
const QStringList kNewEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

} // namespace

QByteArray IssuedCertificate::certPem() const { return readFile(certFile); }

QByteArray IssuedCertificate::keyPem() const { return readFile(keyFile); }

QSslCertificate IssuedCertificate::certificate() const { return QSslCertificate(certPem()); }

// The algorithm must match the key type that kNewEcKey asks for.
QSslKey IssuedCertificate::privateKey() const { return QSslKey(keyPem(), QSsl::Ec); }

TestCertificates::TestCertificates() : m_temporary(std::make_unique<QTemporaryDir>())
{
    // Returning before makeCa() leaves m_valid false, so later issue calls give empty
    // certificates.
    if (!m_temporary->isValid()) {
        m_error = QStringLiteral("no temporary folder: ") + m_temporary->errorString();
        return;
    }
    m_dir = m_temporary->path();
    makeCa();
}

TestCertificates::TestCertificates(const QString &dir) : m_dir(dir) { makeCa(); }

TestCertificates::~TestCertificates() = default;

QString TestCertificates::path(const QString &file) const { return QDir(m_dir).filePath(file); }

QString TestCertificates::caFile() const { return path(QStringLiteral("ca.pem")); }

QString TestCertificates::caKeyFile() const { return path(QStringLiteral("ca.key")); }

QByteArray TestCertificates::caPem() const { return readFile(caFile()); }

void TestCertificates::makeCa()
{
    // A config of our own, so the CA's extensions do not depend on the
    // machine's openssl.cnf.
    const QString config = path(QStringLiteral("ca.cnf"));
    // "prompt=no" takes the subject from [dn] instead of asking for it, which a process without a
    // terminal could not answer.
    if (!writeFile(config, "[req]\ndistinguished_name=dn\nx509_extensions=v3\nprompt=no\n[dn]\nCN="
                               + QByteArray(kTestCaName)
                               + "\n[v3]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                                 "subjectKeyIdentifier=hash\n")) {
        m_error = QStringLiteral("cannot write ") + config;
        return;
    }
    // "-x509" makes openssl write a self-signed certificate rather than a signing request.
    m_valid = openssl(QStringList{"req", "-x509", "-config", config, "-days", "2", "-keyout", caKeyFile(), "-out",
                                  caFile()}
                      + kNewEcKey);
    QFile::remove(config);
}

IssuedCertificate TestCertificates::issueServer(const QString &name, const QStringList &altNames)
{
    QByteArray extensions = "keyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=serverAuth\n";
    QStringList sans;
    for (const QString &n : altNames)
        sans << (QHostAddress(n).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + n;
    if (!sans.isEmpty())
        extensions += "subjectAltName=" + sans.join(QLatin1Char(',')).toUtf8() + "\n";
    return issue(name, extensions);
}

IssuedCertificate TestCertificates::issueClient(const QString &name)
{
    return issue(name, "keyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=clientAuth\n");
}

IssuedCertificate TestCertificates::issue(const QString &name, const QByteArray &extensions)
{
    if (!m_valid)
        return {};
    // `name` also names the files, so issuing it again replaces the earlier certificate and key;
    // it must not be "ca", whose files belong to the CA.
    const QString ext = path(name + QStringLiteral(".ext"));
    const QString csr = path(name + QStringLiteral(".csr"));
    IssuedCertificate out{path(name + QStringLiteral(".pem")), path(name + QStringLiteral(".key"))};
    // The extensions go in at signing through "-extfile", since the request made below carries
    // none of them.
    if (!writeFile(ext, "basicConstraints=CA:FALSE\n" + extensions)) {
        m_error = QStringLiteral("cannot write ") + ext;
        return {};
    }
    // Signing runs only if the key and request were made. "-CAcreateserial" creates the CA's
    // serial number file when there is none yet.
    const bool ok = openssl(QStringList{"req", "-new", "-subj", "/CN=" + name, "-keyout", out.keyFile, "-out", csr}
                            + kNewEcKey)
                    && openssl({"x509", "-req", "-in", csr, "-CA", caFile(), "-CAkey", caKeyFile(), "-CAcreateserial",
                                "-days", "2", "-extfile", ext, "-out", out.certFile});
    // The helper files go on success and failure alike; a key written before a failed signing
    // stays in the folder.
    QFile::remove(ext);
    QFile::remove(csr);
    return ok ? out : IssuedCertificate{};
}

bool TestCertificates::openssl(const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(m_dir);
    p.start(QStringLiteral("openssl"), args);
    // waitForFinished is false both when openssl cannot be started and when it runs beyond 30
    // seconds; a crash or a non-zero exit code fails as well.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        // The first argument is the subcommand, so the text reads like "openssl req: ..." followed
        // by the tool's own error output.
        m_error = QStringLiteral("openssl %1: %2").arg(args.value(0), QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    return true;
}

} // namespace lumaris::testing
