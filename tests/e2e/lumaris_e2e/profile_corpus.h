#pragma once
// One corpus of OpenVPN profiles for every gate a profile passes: the app's
// import check, the profile digest the app shows and asks with, and the
// helper's sanitiser. Ordinary profiles in the layouts providers, routers and
// Debian's own sample write; profiles that try to slip something past a
// gate; and the few where the gates differ on purpose, each saying why. A
// row is made for the key material and servers it is given: throw-away text
// for the gates (which never look inside key material), the end-to-end
// world's own so that what is accepted really connects.

#include <QByteArray>
#include <QList>
#include <QString>

namespace lumaris::helper::e2e {

// The servers of the end-to-end world a corpus profile is made for.
enum class CorpusServer {
    none,       // refused profiles: no server
    udp,        // ca, cert, key
    tcp,        // the same over TCP
    tlsAuth,    // with a tls-auth key (key-direction 0 on the server)
    tlsCrypt,   // with a tls-crypt key
    tlsCryptV2, // with a tls-crypt-v2 server key; profiles carry a client key
    login,      // asks for a user name and password
};

struct CorpusEndpoint {
    QString host;
    int port = 1194;
};

struct CorpusMaterial {
    QString ca, cert, key;               // PEM
    QString tlsAuthKey, tlsCryptKey;     // OpenVPN static keys
    QString tlsCryptV2ClientKey;         // an OpenVPN tls-crypt-v2 client key
    QString lockedKey;                   // a private key with a passphrase (PEM)
    QString pkcs12, lockedPkcs12;        // a client's certificate and key as PKCS#12 (base64), without and with a password
    QString serverName = QStringLiteral("server"); // the server certificate's CN
    QString serverFingerprint;           // its SHA-256, "AA:BB:..."
    QString user = QStringLiteral("corpus"), password = QStringLiteral("corpus pass");
    CorpusEndpoint udp, tcp, tlsAuth, tlsCrypt, tlsCryptV2, login;

    // Text in the shape of key material; for the gates alone.
    static CorpusMaterial throwAway();
    CorpusEndpoint endpoint(CorpusServer server) const;
};

struct CorpusRow {
    QString name;
    QByteArray bytes;      // the profile as offered; empty when its source is missing here
    QString missingSource; // why `bytes` is empty
    // The import check's verdict: "accepted" or the ImportError's name.
    QString verdict;
    // For a refusal the row is about: words its reason holds, at every gate
    // that gives one.
    QString because;
    // The helper's sanitiser on the offered text: it runs it (true) or
    // refuses it. The same as the check's verdict unless `differs` says why.
    bool helperRuns = false;
    QString differs;
    // Accepted rows: the digest asks for a login (and the helper wants
    // credentials), and the first server it shows; the world's server the
    // profile connects to.
    bool login = false;
    QString firstServer;
    CorpusServer server = CorpusServer::none;
};

QList<CorpusRow> profileCorpus(const CorpusMaterial &m);

// A certificate and key (PEM) as an inline <pkcs12> holds them (base64
// lines); `password` "": none. Empty when OpenSSL cannot read them.
QString pkcs12OfPem(const QString &certPem, const QString &keyPem, const char *password);

// Debian's sample client profile, as installed with openvpn.
inline constexpr char kDebianClientSample[] = "/usr/share/doc/openvpn/examples/sample-config-files/client.conf";

} // namespace lumaris::helper::e2e
