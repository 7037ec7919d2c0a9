#pragma once
// The app side of the main-road world: the VPN controller with the helper
// engine, its kill switch, the metrics recorder on its file with the
// session-end classifier and the loss watcher, and the public-IP checker,
// as the composition root wires them, against the world's stand-in API and
// helper. Built in the client namespace (see ClientSide). Its own library,
// so that the helper's tests need not link the app.

#include "main_road_world.h"

#include <lumaris_api/api_client.h>
#include <lumaris_api/hpke_transport.h>
#include <metrics/loss_watcher.h>
#include <metrics/metrics_recorder.h>
#include <metrics/session_end_classifier.h>
#include <vpn/helper_engine.h>
#include <vpn/helper_kill_switch.h>
#include <vpn/server_supply.h>
#include <vpn/vpn_controller.h>

#include <memory>

namespace lumaris::helper::e2e {

// The sealed transport to the stand-in API with its development key.
std::shared_ptr<api::HpkeTransport> standinTransport(std::shared_ptr<HttpClient> http);

// The session's servers straight from the API client: the catalogue of one
// fetch and the next-server calls for it, as the session manager gives them.
class ApiSupply final : public app::ServerSupply {
public:
    explicit ApiSupply(api::ApiClient &client) : m_client(&client) {}
    QCoro::Task<> load();
    const api::ServerCatalog *catalog() const override { return m_catalog ? &*m_catalog : nullptr; }
    QCoro::Task<std::optional<api::NextServerAnswer>> nextServer(QString countryCode, bool restart) override;

private:
    api::ApiClient *m_client;
    std::optional<api::ServerCatalog> m_catalog;
};

// One start of the app: the metrics live in "metrics.json" of `dataFolder`,
// which outlives an AppSide as it outlives a restart of the app.
struct AppSide {
    std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>();
    api::ApiClient client;
    ApiSupply supply{client};
    app::HelperEngine engine;
    app::HelperKillSwitch killSwitch{engine};
    app::MetricsRecorder metrics;
    app::SessionEndClassifier classifier{metrics};
    app::LossWatcher loss{classifier, metrics};
    vpn::PublicIpChecker publicIp;
    std::unique_ptr<app::VpnController> controller;
    // What the screens saw: each new phase, and each new run phase.
    QStringList phases;
    QStringList runPhases;

    // `servers` replaces the supply above (the screens' session manager).
    AppSide(MainRoadWorld &world, const QString &dataFolder, app::ServerSupply *servers = nullptr);

    // The start-up steps before the controller adopts anything: the helper's
    // hello, the metrics loaded (a tunnel the helper still runs keeps its
    // session open) and the ends left pending classified.
    QCoro::Task<> startUp();
    // The home screen's session fetch, then the country tap.
    QCoro::Task<std::optional<vpn::RunResult>> connectCountry();
};

} // namespace lumaris::helper::e2e
