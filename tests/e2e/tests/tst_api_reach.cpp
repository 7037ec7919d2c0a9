// API calls around a real tunnel, in network namespaces: the client has a
// physical uplink (a veth to its provider) and an OpenVPN tunnel "Lumaris"
// that carries 0/1 and 128/1; the stand-in API, on an address of the
// provider's side, is reachable both ways and answers each ping with the
// peer address it saw. With the tunnel up the calls leave by the uplink;
// with the uplink's way blocked, or without an uplink, they fall back
// through the tunnel with the counts and warnings that say so; a phase
// change while a call runs does not fail it. Needs root; skipped only where
// namespaces or OpenVPN are missing.

#include <lumaris_e2e/netns_world.h>
#include <standin_server.h>

#include <bypass/api_http_transport.h>
#include <bypass/bypass_connector.h>

#include <lumaris_api/api_client.h>
#include <lumaris_api/hpke.h>
#include <lumaris_api/hpke_transport.h>

#include <test_support.h>

#include <QDir>
#include <QFile>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::helper::e2e;
using namespace lumaris::standin;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

namespace {

const QString kIp = QStringLiteral("/usr/sbin/ip");
const QString kNft = QStringLiteral("/usr/sbin/nft");
const QString kOpenVpn = QStringLiteral("/usr/sbin/openvpn");
const QString kApiAddress = QStringLiteral("10.250.0.80");
const QString kUplinkAddress = QStringLiteral("10.231.0.2");
const QString kTunnelPrefix = QStringLiteral("10.232.0.");

FleetSecret devSecret()
{
    return FleetSecret{kDefaultKeyId, QByteArray::fromHex(kDefaultPrivateKeyHex), QByteArray(kDefaultPskText)};
}

#define GUARDED(body)                                                                                                  \
    do {                                                                                                               \
        try {                                                                                                          \
            body;                                                                                                      \
        } catch (const std::exception &e) {                                                                            \
            QFAIL(e.what());                                                                                           \
        }                                                                                                              \
    } while (0)

} // namespace

class TestApiReach : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsWorld> m_world;
    std::unique_ptr<TestPki> m_pki;
    std::unique_ptr<OpenVPNServer> m_server;
    std::unique_ptr<StandinServer> m_api;
    QUrl m_base;
    QString m_clientLog;

    // The app's side, made inside the client namespace.
    std::unique_ptr<EnterNamespace> m_inside;
    std::unique_ptr<DnsCache> m_cache;
    std::unique_ptr<BypassConnector> m_connector;
    std::unique_ptr<api::ApiClient> m_client;
    std::optional<QString> m_routeKey = QStringLiteral("connected/tunnel");
    bool m_tunnelUp = true;
    QStringList m_counted;

    bool nftInServer(const QByteArray &rules)
    {
        const QString file = QDir(m_world->dir()).filePath(QStringLiteral("block.nft"));
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(rules);
        f.close();
        return m_world->execIn(m_world->serverNs(), kNft, {QStringLiteral("-f"), file}).code == 0;
    }

    // The address the stand-in saw this call come from.
    QString seenFrom()
    {
        const api::PingAnswer answer = runTask(m_client->ping(m_base), 20000);
        return answer.ip.value_or(QString());
    }

private slots:
    void initTestCase()
    {
        const QString why = whyNoWorld();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        if (!QFile::exists(kNft))
            QSKIP("nft is missing");
        m_world = std::make_unique<NetnsWorld>(QStringLiteral("lmr"));
        NetnsWorld &w = *m_world;
        QVERIFY(w.ok());
        QCOMPARE(w.execIn(w.serverNs(), kIp, {"addr", "add", kApiAddress + "/32", "dev", "lo"}).code, 0);
        QCOMPARE(w.execIn(w.clientNs(), kIp, {"route", "add", "default", "via", w.serverIp()}).code, 0);

        m_pki = std::make_unique<TestPki>(w.dir());
        QVERIFY(m_pki->ok);
        ServerOptions options;
        m_server = std::make_unique<OpenVPNServer>(w, *m_pki, options);
        QVERIFY2(m_server->waitReady(), qPrintable(m_server->log()));

        // The client's tunnel takes everything but its own link (0/1, 128/1).
        const QString profile = QDir(w.dir()).filePath(QStringLiteral("client.ovpn"));
        m_clientLog = QDir(w.dir()).filePath(QStringLiteral("client.log"));
        QFile f(profile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(clientProfile(w, *m_pki, options, {"route 0.0.0.0 128.0.0.0", "route 128.0.0.0 128.0.0.0"}).toUtf8());
        f.close();
        w.startIn(w.clientNs(), kOpenVpn,
                  {"--config", profile, "--dev", "Lumaris", "--dev-type", "tun", "--disable-dco", "--log", m_clientLog});
        QVERIFY2(waitUntil(
                     [&] {
                         const Ran routes = w.execIn(w.clientNs(), kIp, {"route", "show"});
                         return routes.output.contains("0.0.0.0/1 via 10.232.0.1 dev Lumaris")
                             && routes.output.contains("128.0.0.0/1 via 10.232.0.1 dev Lumaris");
                     },
                     20000),
                 qPrintable(w.execIn(w.clientNs(), kIp, {"route", "show"}).output));

        // The stand-in API on the provider's side.
        {
            EnterNamespace server(w.serverNs());
            QVERIFY(server.ok());
            m_api = std::make_unique<StandinServer>(Fleet::builtIn(), devSecret());
            const quint16 port = m_api->listenOn(QHostAddress(kApiAddress), 0);
            QVERIFY(port);
            m_base = QUrl(QStringLiteral("http://%1:%2").arg(kApiAddress).arg(port));
        }

        // From here on this thread is the app, in the client namespace: its
        // interfaces, routes and sockets are the client's.
        m_inside = std::make_unique<EnterNamespace>(w.clientNs());
        QVERIFY(m_inside->ok());
        m_cache = std::make_unique<DnsCache>();
        auto platform = BypassConnector::Platform::system();
        platform.resolver = [](QString host) -> QCoro::Task<QList<QHostAddress>> {
            throw hostLookupFailed(host); // only address literals here: nothing asks the machine's resolver
            co_return QList<QHostAddress>{};
        };
        m_connector = std::make_unique<BypassConnector>(*m_cache, std::move(platform));
        ApiHttpTransport::Options http;
        http.connector = m_connector.get();
        http.routeKey = [this] { return m_routeKey; };
        http.tunnelUp = [this] { return m_tunnelUp; };
        http.onBypass = [this](BypassRoute route, const QString &reason) {
            m_counted << bypassRouteName(route) + QLatin1Char('/') + reason;
        };
        auto transport = std::make_shared<api::HpkeTransport>(std::make_shared<ApiHttpTransport>(std::move(http)),
                                                              api::FleetKey(kDefaultKeyId, api::x25519PublicKey(devSecret().privateKey)),
                                                              api::ClientIdentity(api::ClientPlatform::app, api::ClientOs::win,
                                                                                  QStringLiteral("0.1.12"),
                                                                                  QString::fromLatin1(kDefaultPskText)),
                                                              [] { return std::optional<QString>(); });
        m_client = std::make_unique<api::ApiClient>(api::BaseServerList({m_base}), transport);
    }

    void cleanupTestCase()
    {
        m_client.reset();
        m_connector.reset();
        m_inside.reset();
        m_api.reset();
        m_server.reset();
        m_world.reset();
    }

    void init()
    {
        m_counted.clear();
        m_tunnelUp = true;
        // Each case is a phase of its own: it starts on fresh connections.
        m_routeKey = QStringLiteral("connected/tunnel ") + QLatin1String(QTest::currentTestFunction());
        if (m_connector)
            m_connector->chooser().forget();
    }

    // Without the bypass the call goes through the tunnel: the stand-in sees
    // the tunnel's address. So the check below can tell the two ways apart.
    void withoutBypassTheTunnelCarriesTheCall()
    {
        m_tunnelUp = false;
        GUARDED(QVERIFY2(seenFrom().startsWith(kTunnelPrefix), qPrintable(seenFrom())));
        QCOMPARE(m_counted, QStringList());
    }

    void withTheTunnelUpCallsLeaveByTheUplink()
    {
        GUARDED(QCOMPARE(seenFrom(), kUplinkAddress));
        QCOMPARE(m_counted, QStringList{"bypass/ok"});
        QVERIFY(m_api->stats()["peers"].contains(kUplinkAddress.toStdString()));
    }

    void aBlockedUplinkFallsBackThroughTheTunnel()
    {
        QVERIFY(nftInServer(QStringLiteral("table inet reach {\n"
                                           "  chain input {\n"
                                           "    type filter hook input priority 0;\n"
                                           "    ip saddr %1 ip daddr %2 tcp dport %3 reject with tcp reset\n"
                                           "  }\n"
                                           "}\n")
                                .arg(kUplinkAddress, kApiAddress)
                                .arg(m_base.port())
                                .toUtf8()));
        auto unblock = qScopeGuard([this] {
            m_world->execIn(m_world->serverNs(), kNft, {"delete", "table", "inet", "reach"});
        });
        LogCapture log;
        GUARDED(QVERIFY(seenFrom().startsWith(kTunnelPrefix)));
        QVERIFY2(log.messages(QStringLiteral("app.bypass"))
                     .join('\n')
                     .contains(QStringLiteral("; %1 goes through the tunnel for this phase").arg(kApiAddress)),
                 qPrintable(log.messages().join('\n')));
        // Remembered for this phase: not tried again.
        GUARDED(QVERIFY(seenFrom().startsWith(kTunnelPrefix)));
        QCOMPARE(m_counted, (QStringList{"fallback/blocked", "tunnel/known_blocked"}));
        // A new phase tries the uplink again.
        m_routeKey = QStringLiteral("disconnecting/tunnel");
        GUARDED(QVERIFY(seenFrom().startsWith(kTunnelPrefix)));
        QCOMPARE(m_counted.last(), QStringLiteral("fallback/blocked"));
    }

    void withoutAnUplinkCallsGoThroughTheTunnel()
    {
        NetnsWorld &w = *m_world;
        QCOMPARE(w.execIn(w.clientNs(), kIp, {"route", "del", "default"}).code, 0);
        auto restore = qScopeGuard([&w] { w.execIn(w.clientNs(), kIp, {"route", "add", "default", "via", w.serverIp()}); });
        LogCapture log;
        GUARDED(QVERIFY(seenFrom().startsWith(kTunnelPrefix)));
        QVERIFY(log.contains(QStringLiteral("bypass unavailable: no physical uplink; %1 goes through the tunnel").arg(kApiAddress)));
        QCOMPARE(m_counted, QStringList{"fallback/unavailable"});
    }

    void aPhaseChangeDoesNotFailACallUnderWay()
    {
        m_api->setFaults(Faults::fromJson(Json{{"delay_ms", 1500}, {"times", 1}}));
        const int before = m_api->stats()["requests"].get<int>() + 1;
        auto answer = SharedFuture<api::PingAnswer>::fromTask(m_client->ping(m_base));
        QVERIFY(waitUntil([&] { return m_api->stats()["requests"].get<int>() == before; }, 5000));
        QVERIFY(!answer.isReady());
        m_routeKey = QStringLiteral("disconnecting/tunnel");
        GUARDED(QCOMPARE(seenFrom(), kUplinkAddress)); // the new phase's own call
        GUARDED(QCOMPARE(runTask(answer.task(), 20000).ip.value_or(QString()), kUplinkAddress));
        QCOMPARE(m_api->stats()["requests"].get<int>(), before + 1);
        m_api->resetFaults();
    }
};

QTEST_GUILESS_MAIN(TestApiReach)
#include "tst_api_reach.moc"
