/*
 * Builds a table of OpenVPN client profiles, each with the verdict expected for it, from one set
 * of certificates, keys and server endpoints. The caller hands in that set, and throwAway() makes
 * one for checks that only read the profiles. Small helpers turn it into inline blocks and
 * "remote" lines; profileCorpus() joins these with option lines and adds one row per profile
 * through lambdas for accepted, refused and differing cases. PKCS#12 blocks are made with OpenSSL,
 * from given PEM texts or from a key generated on the spot.
 */
#include "profile_corpus.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace lumaris::helper::e2e {

namespace {

// A certificate and key as PKCS#12, base64 in lines as an inline block
// holds it; `password` empty: none. Empty text when OpenSSL fails.
QString pkcs12Of(EVP_PKEY *key, X509 *cert, const char *password)
{
    // The null after the certificate is the list of further certificates, so the container holds
    // no authority; the rows about a PKCS#12 with and without a ca block rest on that. The zeros
    // leave algorithms and iteration counts to OpenSSL's defaults.
    PKCS12 *p12 = PKCS12_create(password, nullptr, key, cert, nullptr, 0, 0, 0, 0, 0);
    if (!p12)
        return {};
    unsigned char *der = nullptr;
    // Given a null pointer, i2d_PKCS12 allocates the buffer itself, so the bytes are copied out
    // before OPENSSL_free releases it.
    const int size = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    if (size <= 0)
        return {};
    const QByteArray bytes(reinterpret_cast<const char *>(der), size);
    OPENSSL_free(der);
    QString out;
    const QByteArray base64 = bytes.toBase64();
    // 132 characters become lines of 64, 64 and 4, each ended by a newline.
    for (qsizetype i = 0; i < base64.size(); i += 64)
        out += QString::fromLatin1(base64.mid(i, 64)) + u'\n';
    return out;
}

} // namespace

// Gives empty text when either PEM cannot be read. The key must not be encrypted: with no callback
// given, OpenSSL would ask for the passphrase on the terminal.
QString pkcs12OfPem(const QString &certPem, const QString &keyPem, const char *password)
{
    // BIO_new_mem_buf does not copy its input, so both arrays must outlive the reads below.
    const QByteArray c = certPem.toUtf8(), k = keyPem.toUtf8();
    BIO *certBio = BIO_new_mem_buf(c.constData(), int(c.size()));
    BIO *keyBio = BIO_new_mem_buf(k.constData(), int(k.size()));
    X509 *cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    const QString out = cert && key ? pkcs12Of(key, cert, password) : QString();
    // These free functions accept null, so the same lines serve when a read failed.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    return out;
}

namespace {

// A self-signed certificate on a new key, for the gates alone.
QString throwAwayPkcs12(const char *password)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    QString out;
    if (key && cert) {
        // X.509 versions count from 0, so 2 means version 3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        // Valid for 3600 seconds, one hour from the call, so the result is to be used in the same
        // run and not stored.
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("corpus"), -1, -1, 0);
        // Issuer equal to subject makes the certificate self-signed. The subject must be filled
        // before this copy, and the signature comes last because it covers all the fields set
        // before it.
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_set_pubkey(cert, key);
        if (X509_sign(cert, key, EVP_sha256()) > 0)
            out = pkcs12Of(key, cert, password);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// Makes sure that a closing tag put behind the text starts on a new line; empty text becomes a
// lone newline.
QString ended(QString text) { return text.endsWith(u'\n') ? text : text + u'\n'; }

// Both values go in through one arg() call, so a "%1" that happens to stand in the content is not
// replaced.
QString block(const QString &tag, const QString &content)
{
    return QStringLiteral("<%1>\n%2</%1>\n").arg(tag, ended(content));
}

// The client's certificate, key and CA, as most providers ship them.
QString keyBlocks(const CorpusMaterial &m)
{
    return block(QStringLiteral("ca"), m.ca) + block(QStringLiteral("cert"), m.cert) + block(QStringLiteral("key"), m.key);
}

// Ends without a newline, so a caller can put a protocol behind the port.
QString remote(const CorpusEndpoint &e) { return QStringLiteral("remote %1 %2").arg(e.host).arg(e.port); }

QString shown(const QString &proto, const CorpusEndpoint &e) { return QStringLiteral("%1://%2:%3").arg(proto, e.host).arg(e.port); }

QByteArray bytesOf(const QString &text) { return text.toUtf8(); }

} // namespace

CorpusMaterial CorpusMaterial::throwAway()
{
    CorpusMaterial m;
    // Certificates and keys share one body and differ only in the label, so the certificate and
    // key made here are no matching pair.
    const auto pem = [](const char *kind) {
        return QStringLiteral("-----BEGIN %1-----\nMIIBkTCB+wIJAKHBfpegPjMCMA0GCSqGSIb3DQEBCwUAMBExDzANBgNVBAMMBmNs\n-----END %1-----\n")
            .arg(QLatin1String(kind));
    };
    m.ca = pem("CERTIFICATE");
    m.cert = pem("CERTIFICATE");
    m.key = pem("PRIVATE KEY");
    const QString staticKey = QStringLiteral("-----BEGIN OpenVPN Static key V1-----\n") + QString(32, u'0') + u'\n'
        + QStringLiteral("-----END OpenVPN Static key V1-----\n");
    // tls-auth and tls-crypt take the same static key format, so one text serves both.
    m.tlsAuthKey = staticKey;
    m.tlsCryptKey = staticKey;
    m.tlsCryptV2ClientKey = QStringLiteral("-----BEGIN OpenVPN tls-crypt-v2 client key-----\n") + QString(64, u'A')
        + QStringLiteral("\n-----END OpenVPN tls-crypt-v2 client key-----\n");
    m.lockedKey = pem("ENCRYPTED PRIVATE KEY");
    // A base64 PKCS#12 carries no label that tells a locked one from an open one, unlike lockedKey
    // with its PEM label. Both are therefore real containers that differ in their password.
    m.pkcs12 = throwAwayPkcs12("");
    m.lockedPkcs12 = throwAwayPkcs12("corpus pass");
    QStringList bytes;
    // Makes 32 bytes, the length of a SHA-256 fingerprint, as two-digit capital hex. The values
    // run 0, 7, 14 up to 31 * 7 = 217, so the text starts "00:07:0E" and ends in "D9".
    for (int i = 0; i < 32; ++i)
        bytes << QStringLiteral("%1").arg(i * 7 % 256, 2, 16, QLatin1Char('0')).toUpper();
    m.serverFingerprint = bytes.join(u':');
    // Every endpoint has its own host and port, so a row that ends up at the wrong one shows it in
    // the first server.
    m.udp = {QStringLiteral("192.0.2.11"), 1194};
    m.tcp = {QStringLiteral("192.0.2.12"), 1443};
    m.tlsAuth = {QStringLiteral("vpn.example.net"), 1195};
    m.tlsCrypt = {QStringLiteral("192.0.2.14"), 1196};
    m.tlsCryptV2 = {QStringLiteral("192.0.2.15"), 1197};
    m.login = {QStringLiteral("192.0.2.16"), 1198};
    return m;
}

// "none" gives an empty endpoint. There is no default label, so the compiler can warn when a new
// enumerator is not handled.
CorpusEndpoint CorpusMaterial::endpoint(CorpusServer server) const
{
    switch (server) {
    case CorpusServer::udp: return udp;
    case CorpusServer::tcp: return tcp;
    case CorpusServer::tlsAuth: return tlsAuth;
    case CorpusServer::tlsCrypt: return tlsCrypt;
    case CorpusServer::tlsCryptV2: return tlsCryptV2;
    case CorpusServer::login: return login;
    case CorpusServer::none: break;
    }
    return {};
}

QList<CorpusRow> profileCorpus(const CorpusMaterial &m)
{
    QList<CorpusRow> rows;
    // "server" names the endpoint the profile leads to and "firstServer" is the text expected for
    // its first remote. "login" is true where user name and password have to be asked for.
    const auto accepted = [&rows](const char *name, const QString &text, CorpusServer server, const QString &firstServer,
                                  bool login = false) {
        CorpusRow r;
        r.name = QString::fromUtf8(name);
        r.bytes = bytesOf(text);
        r.verdict = QStringLiteral("accepted");
        r.helperRuns = true;
        r.login = login;
        r.firstServer = firstServer;
        r.server = server;
        rows << r;
    };
    // Takes bytes instead of text, so a row can hold byte sequences placed by hand. helperRuns,
    // server and firstServer keep their defaults, and an empty "because" means the row does not
    // fix a reason.
    const auto refused = [&rows](const char *name, const QByteArray &bytes, const char *verdict, const char *because = "") {
        CorpusRow r;
        r.name = QString::fromUtf8(name);
        r.bytes = bytes;
        r.verdict = QString::fromLatin1(verdict);
        r.because = QString::fromUtf8(because);
        rows << r;
    };
    // For profiles on which two checks are meant to disagree: the verdict is a refusal, yet
    // helperRuns is true, and "differs" says why.
    const auto differing = [&rows](const char *name, const QByteArray &bytes, const char *verdict, const char *why) {
        CorpusRow r;
        r.name = QString::fromUtf8(name);
        r.bytes = bytes;
        r.verdict = QString::fromLatin1(verdict);
        r.helperRuns = true;
        r.differs = QString::fromUtf8(why);
        rows << r;
    };
    const QString keys = keyBlocks(m);
    // Without a "proto" line OpenVPN uses UDP, hence the "udp" in udpFirst. The text ends in a
    // newline, so rows can append option lines directly.
    const QString udpClient = QStringLiteral("client\ndev tun\n") + remote(m.udp) + QStringLiteral("\nnobind\nremote-cert-tls server\n");
    const QString udpFirst = shown(QStringLiteral("udp"), m.udp);

    // ---- ordinary profiles, in the layouts people bring ----

    accepted("provider, everything inline",
             QStringLiteral("client\ndev tun\nproto udp\n") + remote(m.udp)
                 + QStringLiteral("\nresolv-retry infinite\nnobind\npersist-key\npersist-tun\nremote-cert-tls server\n"
                                  "auth SHA256\ndata-ciphers AES-256-GCM:AES-128-GCM\nverb 3\n")
                 + keys,
             CorpusServer::udp, udpFirst);

    // Both remotes name the same endpoint, so the expected server holds whichever one
    // remote-random picks. The line ends are replaced in the finished text, so the key blocks have
    // CRLF as well.
    accepted("provider over TCP, several remotes picked at random, CRLF",
             QString(QStringLiteral("client\ndev tun\nproto tcp\n") + remote(m.tcp) + u'\n' + remote(m.tcp)
                     + QStringLiteral(" tcp-client\nremote-random\nnobind\nremote-cert-tls server\nconnect-retry 1\n") + keys)
                 .replace(QStringLiteral("\n"), QStringLiteral("\r\n")),
             CorpusServer::tcp, shown(QStringLiteral("tcp"), m.tcp));

    // The mark becomes the bytes EF BB BF in UTF-8. One at the very start is accepted; rows
    // further down refuse a second one and one on a later line. Key direction 1 is the client's
    // side, against 0 on the server.
    accepted("tls-auth with key-direction, verify-x509-name, byte-order mark and comments",
             QString(QChar(0xFEFF)) + QStringLiteral("# Generated by the provider's panel\n; client settings\nclient\ndev tun\n") + remote(m.tlsAuth)
                 + QStringLiteral(" udp\nnobind\nkey-direction 1\nverify-x509-name %1 name\nremote-cert-tls server\n").arg(m.serverName)
                 + keys + block(QStringLiteral("tls-auth"), m.tlsAuthKey),
             CorpusServer::tlsAuth, shown(QStringLiteral("udp"), m.tlsAuth));

    // "udp4" in the profile is still expected as plain "udp" in the first server.
    accepted("tls-crypt, data ciphers and pings",
             QStringLiteral("client\ndev tun\nproto udp4\n") + remote(m.tlsCrypt)
                 + QStringLiteral("\nnobind\nremote-cert-tls server\ndata-ciphers AES-256-GCM:CHACHA20-POLY1305:AES-128-GCM\n"
                                  "data-ciphers-fallback AES-256-CBC\nping 10\nping-restart 60\nmute-replay-warnings\n"
                                  "tls-version-min 1.2\n")
                 + keys + block(QStringLiteral("tls-crypt"), m.tlsCryptKey),
             CorpusServer::tlsCrypt, shown(QStringLiteral("udp"), m.tlsCrypt));

    accepted("tls-crypt-v2 client key",
             QStringLiteral("client\ndev tun\n") + remote(m.tlsCryptV2) + QStringLiteral("\nnobind\nremote-cert-tls server\n") + keys
                 + block(QStringLiteral("tls-crypt-v2"), m.tlsCryptV2ClientKey),
             CorpusServer::tlsCryptV2, shown(QStringLiteral("udp"), m.tlsCryptV2));

    accepted("login asked without a file",
             QStringLiteral("client\ndev tun\n") + remote(m.login)
                 + QStringLiteral("\nnobind\nauth-user-pass\nauth-nocache\nremote-cert-tls server\n") + keys,
             CorpusServer::login, shown(QStringLiteral("udp"), m.login), true);

    // The path makes no difference to the expectation: as in the row before, the login is to be
    // asked for.
    accepted("login from a file, asked instead",
             QStringLiteral("client\ndev tun\n") + remote(m.login)
                 + QStringLiteral("\nnobind\nauth-user-pass /etc/openvpn/login.txt\nremote-cert-tls server\n") + keys,
             CorpusServer::login, shown(QStringLiteral("udp"), m.login), true);

    // The block holds user and password on a line each, so nothing is left to ask and "login"
    // stays false.
    accepted("login in the profile",
             QStringLiteral("client\ndev tun\n") + remote(m.login) + QStringLiteral("\nnobind\nauth-user-pass\nremote-cert-tls server\n")
                 + keys + block(QStringLiteral("auth-user-pass"), m.user + u'\n' + m.password),
             CorpusServer::login, shown(QStringLiteral("udp"), m.login));

    // No remote stands outside the blocks; the first block decides the first server, and each
    // remote names its own protocol.
    accepted("a list of <connection> blocks",
             QStringLiteral("client\ndev tun\nnobind\nremote-cert-tls server\n<connection>\n") + remote(m.udp)
                 + QStringLiteral(" udp\n</connection>\n<connection>\n") + remote(m.tcp)
                 + QStringLiteral(" tcp-client\n</connection>\n") + keys,
             CorpusServer::udp, udpFirst);

    // The remote gives only a host. The expected "tcp" and port come from the lines outside the
    // block, so they must be carried into it.
    accepted("remotes only in <connection>, their port and protocol set before",
             QStringLiteral("client\nproto tcp-client\nport %1\ndev tun\n<connection>\nremote %2\n</connection>\nnobind\n")
                     .arg(m.tcp.port)
                     .arg(m.tcp.host)
                 + keys,
             CorpusServer::tcp, shown(QStringLiteral("tcp"), m.tcp));

    // "port" comes after the remote it belongs to, so the remote's port is known only once the
    // later lines have been read.
    accepted("port apart from the remote",
             QStringLiteral("client\ndev tun\nremote %1\nport %2\nnobind\n").arg(m.udp.host).arg(m.udp.port) + keys,
             CorpusServer::udp, udpFirst);

    // Shows two ways to mark an option as optional: "setenv opt" before it, and
    // "ignore-unknown-option" naming it beforehand. Without such a mark block-outside-dns is
    // refused in a row further down.
    accepted("router export: dashes, quotes, optional options and a fingerprint",
             QStringLiteral("--client\ndev tun\n\"remote\" \"%1\" %2 udp4 # the office\nnobind\nsetenv opt block-outside-dns\n"
                            "ignore-unknown-option register-dns\nregister-dns\n--remote-cert-tls server\n"
                            "verify-x509-name \"%3\" name\ndh none\n")
                     .arg(m.udp.host)
                     .arg(m.udp.port)
                     .arg(m.serverName)
                 + keys + block(QStringLiteral("peer-fingerprint"), m.serverFingerprint),
             CorpusServer::udp, udpFirst);

    accepted("a resolver script and a user to drop to",
             udpClient
                 + QStringLiteral("script-security 2\nup /etc/openvpn/update-resolv-conf\ndown /etc/openvpn/update-resolv-conf\n"
                                  "user nobody\ngroup nogroup\npersist-tun\npersist-key\n")
                 + keys,
             CorpusServer::udp, udpFirst);

    // Debian's own sample: as shipped it names its key files; with the
    // material given inline after those lines, the blocks win.
    {
        // Where the sample is not installed, both rows are still added, built from empty text, and
        // marked below through missingSource.
        QFile sample(QString::fromLatin1(kDebianClientSample));
        const QByteArray shipped = sample.open(QIODevice::ReadOnly) ? sample.readAll() : QByteArray();
        refused("Debian's sample client.conf as shipped", shipped, "missingFiles");
        QString inlined = QString::fromUtf8(shipped);
        // The sample's placeholder server gives way to the UDP endpoint, which is what udpFirst
        // expects.
        inlined.replace(QStringLiteral("remote my-server-1 1194"), remote(m.udp));
        accepted("Debian's sample client.conf with its files inline", shipped.isEmpty() ? QString() : inlined + keys,
                 CorpusServer::udp, udpFirst);
        // Marks the two rows added just above, so no other row may be added in between. With 13
        // rows before this block there are 15 now, and i takes the values 13 and 14.
        for (int i : {int(rows.size()) - 2, int(rows.size()) - 1}) {
            if (shipped.isEmpty())
                rows[i].missingSource = QStringLiteral("%1 is not installed").arg(QLatin1String(kDebianClientSample));
        }
    }

    // ---- hostile profiles the gates take apart ----

    accepted("script hooks in other spellings",
             udpClient + QStringLiteral("--up /tmp/x\n\"down\" /tmp/x\nsetenv opt route-up /tmp/x\nSCRIPT-SECURITY 3\n") + keys,
             CorpusServer::udp, udpFirst);
    // This row and the next one fix that such options do not by themselves get a profile refused.
    accepted("a tunnel device handed to another user",
             udpClient + QStringLiteral("mktun\nrmtun\nuser nobody\ngroup nogroup\n") + keys, CorpusServer::udp, udpFirst);
    accepted("management, logs and files written",
             udpClient
                 + QStringLiteral("management 127.0.0.1 7505\nmanagement-hold\nlog /tmp/x\nstatus /tmp/s\nwritepid /tmp/p\n"
                                  "config /etc/passwd\n")
                 + keys,
             CorpusServer::udp, udpFirst);

    // Ends in a newline behind the key block, so whatever a row appends starts a line of its own
    // and is the only difference from this common text.
    const QByteArray base = bytesOf(udpClient + keys);
    refused("an option the table does not know", base + "block-outside-dns\n", "unsupported");
    // Capitals alone do not decide: SCRIPT-SECURITY in an earlier row is accepted.
    refused("a known option in capitals", base + "Remote-Cert-Tls server\n", "unsupported");
    refused("an inline block of code", base + "<plugin>\n/usr/lib/x.so\n</plugin>\n", "unsupported");
    // The ca line points to an inline block, but only those for cert and key follow.
    refused("an inline marker without its block", bytesOf(QStringLiteral("client\ndev tun\n") + remote(m.udp)
                                                          + QStringLiteral("\nca [[inline]]\n") + block(QStringLiteral("cert"), m.cert)
                                                          + block(QStringLiteral("key"), m.key)),
            "unsupported");
    refused("an old inline marker after its block", base + "ca [inline]\n", "unsupported");
    // The verdict is "missingFiles" and not "unsupported", because these options are known and
    // only their material is absent from the profile.
    refused("key material in files", bytesOf(udpClient) + "ca /etc/ssl/certs/ca.pem\ncert client.crt\nkey client.key\n",
            "missingFiles");
    refused("a proxy password in a file", base + "http-proxy 192.0.2.80 3128 /etc/proxy-pass basic\n", "unsupported");
    refused("a proxy password from a console", base + "http-proxy 192.0.2.80 3128 stdin\n", "unsupported");
    refused("a login inside <connection>",
            bytesOf(QStringLiteral("client\ndev tun\n<connection>\n") + remote(m.udp) + QStringLiteral("\nauth-user-pass\n</connection>\n")
                    + keys),
            "unsupported");
    // C2 A0 is the no-break space in UTF-8; it looks like a space but does not count as one
    // between words. The hex escape ends at the "s"; a letter from a to f in that place would be
    // read as part of it.
    refused("a no-break space between words", base + "remote-cert-tls\xC2\xA0server\n", "unsupported");
    refused("a byte-order mark on a later line", base + "\xEF\xBB\xBFscript-security 2\n", "unsupported");
    refused("two byte-order marks at the start", "\xEF\xBB\xBF\xEF\xBB\xBF" + base, "unsupported");
    // The line has 18 characters before the 120 quotation marks, 138 in all. If each mark takes
    // two characters once written, it grows to 258, so the reason is about the line as written
    // out, not as given.
    refused("quotes that double once written", base + "verify-x509-name A" + QByteArray(120, '"') + '\n', "unsupported",
            "once written");
    // A reader that wants the closing tag alone on its line would take the "up" line for block
    // content, while one that allows text behind the tag would take it for an option. The row
    // expects a refusal instead of either reading.
    refused("a closing tag that hides a line", base + "<tls-auth>\nx\n</tls-auth> tail\nup /tmp/x\n</tls-auth>\n", "unsupported");
    // The bare "ca" is refused even though a full ca block follows it in "keys".
    refused("a key option without its argument", bytesOf(udpClient + QStringLiteral("ca\n") + keys), "unsupported");

    // ---- what openvpn would stop at every connect to ask for ----

    const QString caBlock = block(QStringLiteral("ca"), m.ca);
    refused("a private key with a passphrase",
            bytesOf(udpClient + caBlock + block(QStringLiteral("cert"), m.cert) + block(QStringLiteral("key"), m.lockedKey)),
            "unsupported", "passphrase");
    refused("a PKCS#12 with a password", bytesOf(udpClient + caBlock + block(QStringLiteral("pkcs12"), m.lockedPkcs12)),
            "unsupported", "passphrase");
    // The container brings certificate and key but no authority, so the ca block must stand beside
    // it; the next row leaves it out and is refused.
    accepted("a PKCS#12 without a password", udpClient + caBlock + block(QStringLiteral("pkcs12"), m.pkcs12), CorpusServer::udp,
             udpFirst);
    refused("a PKCS#12 without an authority, and no <ca>", bytesOf(udpClient + block(QStringLiteral("pkcs12"), m.pkcs12)),
            "unsupported", "no certificate authority");
    refused("a one-time code with the login", base + "auth-user-pass\nstatic-challenge \"Enter the code\" 1\n", "unsupported",
            "one-time code");

    // ---- what would make openvpn listen for others ----

    refused("a TCP server on a port of its own", base + "proto tcp-server\nlport 2222\n", "unsupported", "listen");
    // Like udpClient but without "nobind", so that the next two rows are refused for listening.
    // With "nobind" present, as in "base", a local port is refused for that contradiction, which
    // the row after them checks.
    const QString unbound = QStringLiteral("client\ndev tun\n") + remote(m.udp) + QStringLiteral("\nremote-cert-tls server\n") + keys;
    refused("UDP bound to a port of its own", bytesOf(unbound + QStringLiteral("proto udp\nlport 2222\nbind\n")), "unsupported",
            "listen");
    refused("UDP bound to an address of its own", bytesOf(unbound + QStringLiteral("local 0.0.0.0\n")), "unsupported", "listen");
    refused("a port of its own and nobind", base + "lport 2222\n", "unsupported", "nobind");
    // A TCP client's own port serves only the connection it opens, while a bound UDP socket can
    // receive from any sender; hence accepted here and refused above.
    accepted("a TCP client from a port of its own",
             QStringLiteral("client\ndev tun\nproto tcp-client\n") + remote(m.tcp) + QStringLiteral("\nlport 2223\nbind\n") + keys,
             CorpusServer::tcp, shown(QStringLiteral("tcp"), m.tcp));
    refused("a server profile",
            bytesOf(QStringLiteral("server 10.8.0.0 255.255.255.0\ndev tun\ntopology subnet\nkeepalive 10 60\ndh none\n") + keys),
            "notClient");
    // "secret" with "ifconfig" describes a point-to-point tunnel without TLS, so the verdict is
    // "notClient" and not a complaint about certificates.
    refused("a static-key profile",
            bytesOf(QStringLiteral("dev tun\n") + remote(m.udp) + QStringLiteral("\nifconfig 10.8.0.2 10.8.0.1\n")
                    + block(QStringLiteral("secret"), m.tlsAuthKey)),
            "notClient");

    // ---- what openvpn's own option checks refuse ----

    refused("an HTTP proxy over UDP", base + "proto udp\nhttp-proxy 192.0.2.80 3128\n", "unsupported", "TCP client");
    // The CA lets the client check the server, but the profile has neither a certificate nor a
    // login to show for the client itself.
    refused("only a CA", bytesOf(QStringLiteral("client\ndev tun\n") + remote(m.udp) + QStringLiteral("\nnobind\n") + caBlock),
            "unsupported", "no client-side authentication");
    refused("a certificate without its key", bytesOf(udpClient + caBlock + block(QStringLiteral("cert"), m.cert)), "unsupported",
            "cert and key");
    refused("no certificate authority",
            bytesOf(udpClient + block(QStringLiteral("cert"), m.cert) + block(QStringLiteral("key"), m.key)), "unsupported",
            "certificate authority");
    // "setenv", NAME and the numbers 1 to 15 make the 17 fields.
    refused("setenv with 17 fields", base + "setenv NAME 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n", "unsupported", "arguments");
    // In the profile a backslash stands before the quotation mark, which makes the mark part of
    // the cipher's name instead of the start of a quoted word.
    refused("a quotation mark in a cipher's name", base + "cipher \\\"AES-256-GCM\n", "unsupported", "not supported");
    // One unusable entry is enough to refuse the list, although the first cipher in it appears in
    // accepted rows.
    refused("a cipher mode openvpn does not run", base + "data-ciphers AES-256-GCM:AES-128-CTR\n", "unsupported", "mode");
    refused("setenv with a one-letter name", base + "setenv X 1\n", "unsupported", "setenv");
    // OpenVPN compares protocol names exactly, so "UDP" is not "udp".
    refused("a protocol openvpn does not know", base + "proto UDP\n", "unsupported", "protocol");
    // auth-retry takes "none", "nointeract" or "interact".
    refused("a word openvpn does not take", base + "auth-retry always\n", "unsupported", "only with one of");
    accepted("Windows-era route-method and route-delay", udpClient + QStringLiteral("route-method exe\nroute-delay 2 10\n") + keys,
             CorpusServer::udp, udpFirst);
    // This is the profile's only remote, so the expected first server is found only if the option
    // behind "setenv opt" is read like any other.
    accepted("a remote behind setenv opt",
             QStringLiteral("client\ndev tun\nsetenv opt remote %1 %2\nnobind\nremote-cert-tls server\n").arg(m.udp.host).arg(m.udp.port)
                 + keys,
             CorpusServer::udp, udpFirst);

    // ---- where the gates differ on purpose ----

    differing("a control character in a comment", base + "# \x01 pasted from a terminal\n", "binary",
              "the app refuses control characters so that no profile grows past the helper's request line; comments never "
              "reach openvpn");
    return rows;
}

} // namespace lumaris::helper::e2e
