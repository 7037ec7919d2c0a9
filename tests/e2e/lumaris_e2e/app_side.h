#pragma once
// The app side of the main-road world: the VPN controller with the helper
// engine, its kill switch, in-memory metrics and loss hooks and the
// public-IP checker, as the composition root wires them, against the
// world's stand-in API and helper. Built in the client namespace (see
// ClientSide). Its own library, so that the helper's tests need not link
// the app.

#include "main_road_world.h"

#include <lumaris_api/api_client.h>
#include <lumaris_api/hpke_transport.h>
#include <vpn/helper_engine.h>
#include <vpn/helper_kill_switch.h>
#include <vpn/memory_metrics.h>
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
    // How long the last next-server call took (for the benchmark's step profile).
    std::optional<Duration> lastCall() const { return m_lastCall; }

private:
    std::optional<Duration> m_lastCall;
    api::ApiClient *m_client;
    std::optional<api::ServerCatalog> m_catalog;
};

// The run metrics outlive an AppSide, as the metrics file outlives a
// restart of the app.
struct AppSide {
    std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>();
    api::ApiClient client;
    ApiSupply supply{client};
    app::HelperEngine engine;
    app::HelperKillSwitch killSwitch{engine};
    app::MemoryLossHooks loss;
    vpn::PublicIpChecker publicIp;
    std::unique_ptr<app::VpnController> controller;
    // What the screens saw: each new phase, and each new run phase.
    QStringList phases;
    QStringList runPhases;

    AppSide(MainRoadWorld &world, app::RunMetrics &metrics);

    // The home screen's session fetch, then the country tap.
    QCoro::Task<std::optional<vpn::RunResult>> connectCountry();
};

} // namespace lumaris::helper::e2e
