#include "app_side.h"

#include <standin_server.h>

namespace lumaris::helper::e2e {

std::shared_ptr<api::HpkeTransport> standinTransport(std::shared_ptr<HttpClient> http)
{
    using namespace lumaris::standin;
    const QByteArray key = QByteArray::fromHex(kDefaultPrivateKeyHex);
    return std::make_shared<api::HpkeTransport>(
        std::make_shared<api::HttpEnvelopePoster>(std::move(http)), api::FleetKey(kDefaultKeyId, api::x25519PublicKey(key)),
        api::ClientIdentity(api::ClientPlatform::app, api::ClientOs::win, QStringLiteral("0.1.12"),
                            QString::fromLatin1(kDefaultPskText)),
        [] { return std::optional<QString>(QStringLiteral("mg:0123456789abcdefE2E")); });
}

QCoro::Task<> ApiSupply::load() { m_catalog = co_await m_client->fetchConfig(); }

// Needs a finished load(): the session comes from the stored catalogue, which is dereferenced
// unchecked.
QCoro::Task<std::optional<api::NextServerAnswer>> ApiSupply::nextServer(QString countryCode, bool restart)
{
    co_return co_await m_client->nextServer(m_catalog->session, countryCode, restart);
}

namespace {

app::HelperEngine::Options engineOptions(MainRoadWorld &world)
{
    app::HelperEngine::Options o;
    o.port = quint16(world.helper()->port());
    return o;
}

} // namespace

AppSide::AppSide(MainRoadWorld &world, const QString &dataFolder, app::ServerSupply *servers)
    : client(api::BaseServerList({QUrl(world.apiBaseUrl())}), standinTransport(http)), engine(engineOptions(world)),
      metrics(QStringLiteral("win"),
              std::make_shared<app::MetricsFileStore>(dataFolder + QLatin1Char('/')
                                                      + QString::fromLatin1(app::MetricsFileStore::kFileName))),
      publicIp(world.endpoints())
{
    app::VpnController::Collaborators c;
    c.engine = &engine;
    c.killSwitch = &killSwitch;
    // Without a replacement the controller draws on this object's own supply, which has no
    // catalogue until load() has run.
    c.servers = servers ? servers : &supply;
    c.metrics = &metrics;
    c.lossWatcher = &loss;
    c.publicIp = &publicIp;
    // The world's resolver is the tunnel DNS the profiles get.
    c.options = vpn::defaultEngineOptions({world.apiBaseUrl()}, {QString::fromLatin1(MainRoadWorld::kDnsIp)},
                                          vpn::VerifyPolicy::failover);
    c.ipCheckEndpoints = world.endpoints();
    controller = std::make_unique<app::VpnController>(std::move(c));
    QObject::connect(controller.get(), &app::VpnController::changed, controller.get(), [this] {
        const QString phase = controller->phaseName();
        // Only repeats in a row are dropped: A, A, B, A is kept as A, B, A.
        if (phases.isEmpty() || phases.last() != phase)
            phases << phase;
        if (const auto &p = controller->lastProgress()) {
            const QString run = vpn::enumName(p->phase);
            if (runPhases.isEmpty() || runPhases.last() != run)
                runPhases << run;
        }
    });
}

QCoro::Task<> AppSide::startUp()
{
    co_await engine.connect();
    const SharedFuture<void> hello = engine.hello();
    co_await hello;
    // The stage is read only after the hello, because it decides whether the metrics keep an open
    // session.
    co_await metrics.load(app::isActiveStage(engine.stage()));
    co_await classifier.classifyPendingAtStart();
}

QCoro::Task<std::optional<vpn::RunResult>> AppSide::connectCountry()
{
    co_await supply.load();
    co_return co_await controller->connectCountry(controller->targetFor(QString::fromLatin1(MainRoadWorld::kCountry)));
}

} // namespace lumaris::helper::e2e
