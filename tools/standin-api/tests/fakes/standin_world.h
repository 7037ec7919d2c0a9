/*
 * Sets up loopback servers and a client transport that share one key id, private key and default
 * text, so envelopes the transport seals can be opened by the servers. StandinWorld starts its
 * servers in the constructor and records their addresses in the same order, so urls[i] belongs to
 * servers[i]. A test then passes chosen urls and a transport to an ApiClient.
 */
#pragma once
// Stand-in servers on loopback and API clients aimed at them.

#include <standin_server.h>

#include <lumaris_api/api_client.h>
#include <lumaris_base/http_client.h>

#include <QTcpServer>

#include <memory>
#include <vector>

namespace lumaris::standin::testing {

inline FleetSecret devSecret()
{
    return FleetSecret{kDefaultKeyId, QByteArray::fromHex(kDefaultPrivateKeyHex), QByteArray(kDefaultPskText)};
}
inline api::FleetKey devFleetKey() { return api::FleetKey(kDefaultKeyId, api::x25519PublicKey(devSecret().privateKey)); }
inline api::ClientIdentity devIdentity()
{
    return api::ClientIdentity(api::ClientPlatform::app, api::ClientOs::win, QStringLiteral("0.1.12"),
                               QString::fromLatin1(kDefaultPskText));
}
inline const QString kDeviceId = QStringLiteral("mg:0123456789abcdefSECRET");

// A loopback port on which nothing listens (connections are refused).
inline QUrl deadUrl()
{
    // Port 0 lets the system pick a free port, and closing the probe before returning means a
    // connection fails at once instead of waiting for a timeout.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

struct StandinWorld {
    std::vector<std::unique_ptr<StandinServer>> servers;
    QList<QUrl> urls;
    std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>();

    explicit StandinWorld(int count, Fleet fleet = Fleet::builtIn())
    {
        for (int i = 0; i < count; ++i) {
            auto s = std::make_unique<StandinServer>(fleet, devSecret());
            const quint16 port = s->listenLoopback(0);
            // listenLoopback gives 0 on failure, and a test could not use such an address.
            if (!port)
                qFatal("stand-in did not listen");
            urls << QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
            servers.push_back(std::move(s));
        }
    }

    std::shared_ptr<api::HpkeTransport> transport(Duration timeout = api::HpkeTransport::kTimeout) const
    {
        // Each call builds a new transport, but all of them post through this world's one http
        // client.
        return std::make_shared<api::HpkeTransport>(std::make_shared<api::HttpEnvelopePoster>(http), devFleetKey(),
                                                     devIdentity(), [] { return std::optional<QString>(kDeviceId); },
                                                     systemClock(), timeout);
    }
};

} // namespace lumaris::standin::testing
