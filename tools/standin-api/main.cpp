// standin-api: the local stand-in for the maker's API that development builds
// talk to. See tools/standin-api/README.md.

#include "standin_server.h"

#include <lumaris_api/hpke.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QRegularExpression>

#include <cstdio>

using namespace lumaris::standin;

// The order matters here: options are checked first, the fleet and its secret are built next, TLS
// is set up before listening, and the event loop starts only once a port is bound. The checks made
// in this function return 2 with one line on stderr; a success returns whatever the event loop
// ends with.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("standin-api"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local stand-in for the Lumaris API (POST /1/x on 127.0.0.1)."));
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (default 18080)."),
                                  QStringLiteral("port"), QString::number(kDefaultPort));
    const QCommandLineOption fleet(QStringLiteral("fleet"), QStringLiteral("Fleet file (JSON) with countries and servers."),
                                   QStringLiteral("file"));
    const QCommandLineOption keyId(QStringLiteral("key-id"), QStringLiteral("Fleet key id (default 1)."),
                                   QStringLiteral("id"), QString::number(kDefaultKeyId));
    const QCommandLineOption privateKey(QStringLiteral("private-key"),
                                        QStringLiteral("Fleet X25519 private key, 64 hex digits (default: the development key)."),
                                        QStringLiteral("hex"), QString::fromLatin1(kDefaultPrivateKeyHex));
    const QCommandLineOption psk(QStringLiteral("psk"), QStringLiteral("Pre-shared key text, 32 lower-case hex characters."),
                                 QStringLiteral("text"), QString::fromLatin1(kDefaultPskText));
    const QCommandLineOption listenAddress(QStringLiteral("listen"),
                                           QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                           QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption tlsCert(QStringLiteral("tls-cert"), QStringLiteral("Serve HTTPS with this PEM certificate."),
                                     QStringLiteral("file"));
    const QCommandLineOption tlsKey(QStringLiteral("tls-key"), QStringLiteral("The certificate's PEM private key."),
                                    QStringLiteral("file"));
    parser.addOptions({port, fleet, keyId, privateKey, psk, listenAddress, tlsCert, tlsKey});
    // Qt answers --help and unknown options here and ends the process itself, so the code below
    // sees only a command line that parsed.
    parser.process(app);

    auto fail = [](const QString &why) {
        std::fprintf(stderr, "standin-api: %s\n", qPrintable(why));
        return 2;
    };
    bool ok = false;
    const int portNumber = parser.value(port).toInt(&ok);
    // Port 0 is let through: the system then picks a free port, and the line printed at the end
    // shows which one.
    if (!ok || portNumber < 0 || portNumber > 65535)
        return fail(QStringLiteral("--port must be 0..65535"));
    const int id = parser.value(keyId).toInt(&ok);
    // The request header carries the key id in a single byte, so a number above 255 could never
    // match.
    if (!ok || id < 0 || id > 255)
        return fail(QStringLiteral("--key-id must be 0..255"));
    static const QRegularExpression hex64(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-fA-F]{64}")));
    // fromHex skips characters that are not hex, so a typo would silently give a shorter key.
    // Checking the text first guarantees 64 digits, which is 32 bytes.
    if (!hex64.match(parser.value(privateKey)).hasMatch())
        return fail(QStringLiteral("--private-key must be 64 hex digits"));
    static const QRegularExpression pskText(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{32}")));
    // This text is not decoded: its 32 characters are themselves the key bytes, so upper and lower
    // case would be different keys.
    if (!pskText.match(parser.value(psk)).hasMatch())
        return fail(QStringLiteral("--psk must be 32 lower-case hex characters"));

    Fleet fleetData;
    try {
        // Both ways build the fleet through Fleet::fromJson, so a file and the built-in fleet get
        // the same checks and defaults.
        fleetData = parser.isSet(fleet) ? Fleet::load(parser.value(fleet)) : Fleet::builtIn();
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
    const QHostAddress address(parser.value(listenAddress));
    // QHostAddress only parses and does no name lookup, so a host name such as localhost ends here
    // as a null address.
    if (address.isNull())
        return fail(QStringLiteral("--listen must be an IP address"));
    // The two flags differ exactly when one option is given without the other.
    if (parser.isSet(tlsCert) != parser.isSet(tlsKey))
        return fail(QStringLiteral("--tls-cert and --tls-key go together"));

    const FleetSecret secret{id, QByteArray::fromHex(parser.value(privateKey).toLatin1()), parser.value(psk).toUtf8()};
    StandinServer server(std::move(fleetData), secret);
    if (parser.isSet(tlsCert)) {
        QFile certFile(parser.value(tlsCert));
        QFile keyFile(parser.value(tlsKey));
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read the TLS certificate or key"));
        const QSslCertificate certificate(certFile.readAll(), QSsl::Pem);
        const QByteArray keyPem = keyFile.readAll();
        // QSslKey must be told the algorithm and comes out null when the PEM holds another kind,
        // so EC is tried first and RSA second.
        QSslKey key(keyPem, QSsl::Ec, QSsl::Pem);
        if (key.isNull())
            key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
        if (certificate.isNull() || key.isNull())
            return fail(QStringLiteral("--tls-cert or --tls-key is not PEM"));
        // Must come before listenOn, which picks the plain or the TLS listener from what is set
        // here.
        server.useTls(certificate, key);
    }
    const quint16 bound = server.listenOn(address, quint16(portNumber));
    const QString scheme = parser.isSet(tlsCert) ? QStringLiteral("https") : QStringLiteral("http");
    // An IPv6 address needs brackets in a URL, or its colons would run into the one before the
    // port: [::1]:18080.
    const QString where = address.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]").arg(address.toString())
                                                                               : address.toString();
    if (!bound)
        return fail(QStringLiteral("cannot listen on %1:%2").arg(where).arg(portNumber));
    // Only the key id and the public key are printed; the secrets stay off the console.
    std::printf("standin-api listening on %s://%s:%u (key id %d, public key %s)\n", qPrintable(scheme), qPrintable(where),
                unsigned(bound), id, lumaris::api::x25519PublicKey(secret.privateKey).toHex().constData());
    // Output to a pipe is buffered in blocks, so without the flush a program waiting for this line
    // would not see it while the server runs.
    std::fflush(stdout);
    return app.exec();
}
