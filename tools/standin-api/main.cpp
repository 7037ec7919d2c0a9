// standin-api: the local stand-in for the maker's API that development builds
// talk to. See tools/standin-api/README.md.

#include "standin_server.h"

#include <lumaris_api/hpke.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>

#include <cstdio>

using namespace lumaris::standin;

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
    parser.addOptions({port, fleet, keyId, privateKey, psk});
    parser.process(app);

    auto fail = [](const QString &why) {
        std::fprintf(stderr, "standin-api: %s\n", qPrintable(why));
        return 2;
    };
    bool ok = false;
    const int portNumber = parser.value(port).toInt(&ok);
    if (!ok || portNumber < 0 || portNumber > 65535)
        return fail(QStringLiteral("--port must be 0..65535"));
    const int id = parser.value(keyId).toInt(&ok);
    if (!ok || id < 0 || id > 255)
        return fail(QStringLiteral("--key-id must be 0..255"));
    static const QRegularExpression hex64(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-fA-F]{64}")));
    if (!hex64.match(parser.value(privateKey)).hasMatch())
        return fail(QStringLiteral("--private-key must be 64 hex digits"));
    static const QRegularExpression pskText(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{32}")));
    if (!pskText.match(parser.value(psk)).hasMatch())
        return fail(QStringLiteral("--psk must be 32 lower-case hex characters"));

    Fleet fleetData;
    try {
        fleetData = parser.isSet(fleet) ? Fleet::load(parser.value(fleet)) : Fleet::builtIn();
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
    const FleetSecret secret{id, QByteArray::fromHex(parser.value(privateKey).toLatin1()), parser.value(psk).toUtf8()};
    StandinServer server(std::move(fleetData), secret);
    const quint16 bound = server.listenLoopback(quint16(portNumber));
    if (!bound)
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(portNumber));
    // Only the key id and the public key are printed; the secrets stay off the console.
    std::printf("standin-api listening on http://127.0.0.1:%u (key id %d, public key %s)\n", unsigned(bound), id,
                lumaris::api::x25519PublicKey(secret.privateKey).toHex().constData());
    std::fflush(stdout);
    return app.exec();
}
