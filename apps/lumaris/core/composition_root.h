#pragma once
// The composition root: after the start-up frame (app_entry.h) it builds
// every long-lived service once, in a fixed order, hands each the services
// built before it, and keeps all of them in one record for the life of the
// process. Nothing is ever disposed; there is no shutdown path.

#include "core/translations.h"
#include "vpn/helper_engine.h"

#include <lumaris_api/identity.h>
#include <lumaris_vpn/engine_options.h>

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QQmlApplicationEngine;
class QQuickWindow;

namespace lumaris {
namespace api {
class ApiClient;
class HpkeTransport;
class TelemetrySink;
} // namespace api
namespace vpn {
class PublicIpChecker;
} // namespace vpn
} // namespace lumaris

namespace lumaris::app {

class ApiHttpTransport;
class BaseDiscovery;
class BypassConnector;
class CountriesModel;
class CountryListPrefs;
class DeviceIdService;
class Diagnostics;
class DnsCache;
class DnsPolicyCheck;
class HelperKillSwitch;
class IncomingImports;
class MemoryLossHooks;
class MemoryRunMetrics;
class Preferences;
class ProbeClient;
class ProfileStore;
class ServerSupply;
class SessionManager;
class SessionStore;
class SupportTickets;
class VpnController;

// The shared start-up state: read by startApp and its wiring; each field is
// set once, at the step named beside it.
struct StartupState {
    StartupState();
    ~StartupState();
    StartupState(const StartupState &) = delete;
    StartupState &operator=(const StartupState &) = delete;

    std::unique_ptr<QQmlApplicationEngine> engine;      // frame step 1
    std::unique_ptr<Translations> translations;         // frame step 2
    std::optional<QString> supportFolder;               // frame step 3; none: stores run in memory
    bool loggingInstalled = false;                      // frame step 4
    std::optional<api::ClientIdentity> identity;        // step 5
    std::optional<api::FleetKey> fleetKey;              // step 5
    QList<QUrl> baseServers;                            // step 6: the base servers in force
    std::unique_ptr<DeviceIdService> deviceIds;         // step 8
    std::unique_ptr<DnsCache> dnsCache;                 // step 9
    std::unique_ptr<BypassConnector> bypass;            // step 9: the way around the tunnel
    // The process-wide API-bypass switch: on unless the debug tools turn it off.
    bool apiBypass = true;
    std::shared_ptr<ApiHttpTransport> apiHttp;          // step 10: carries the API's envelopes
    std::shared_ptr<api::HpkeTransport> apiTransport;   // step 10
    std::unique_ptr<api::ApiClient> api;                // step 10
    std::shared_ptr<SessionStore> sessionStore;         // step 11
    std::unique_ptr<SessionManager> sessions;           // step 11
    std::unique_ptr<CountriesModel> countries;          // step 11
    std::unique_ptr<Preferences> preferences;           // step 12
    std::unique_ptr<CountryListPrefs> countryListPrefs; // step 13
    api::TelemetrySink *telemetry = nullptr;            // step 16; none until the telemetry queue exists
    std::unique_ptr<ProbeClient> probeClient;           // step 17
    std::unique_ptr<BaseDiscovery> baseDiscovery;       // step 18
    std::shared_ptr<HelperEngine> helperEngine;         // step 26; none: the helper did not answer
    std::unique_ptr<ProfileStore> profileStore;         // step 37
    std::unique_ptr<IncomingImports> incomingImports;   // step 39
    std::unique_ptr<MemoryRunMetrics> runMetrics;       // the controller's run records, kept in memory
    std::unique_ptr<MemoryLossHooks> lossWatcher;       // the controller's loss hooks, kept in memory
    std::optional<vpn::EngineOptions> engineOptions;    // step 40
    std::unique_ptr<vpn::PublicIpChecker> publicIp;     // step 41
    std::unique_ptr<ServerSupply> serverSupply;         // step 42: the session manager, as the controller reads it
    std::unique_ptr<HelperKillSwitch> killSwitch;       // step 42, with a helper engine only
    std::unique_ptr<VpnController> vpn;                 // step 42
    std::unique_ptr<SupportTickets> support;            // step 50
    std::unique_ptr<Diagnostics> diagnostics;           // step 51
    std::unique_ptr<DnsPolicyCheck> dnsPolicyCheck;     // step 51
    QQuickWindow *window = nullptr;                     // the root view's window, once the UI runs
};

// What the composition root takes from outside the build; tests replace
// parts of it.
struct ComposeOptions {
    // The settings file; none: the platform's.
    std::optional<QString> preferencesFile;
    // Replaces the base servers of the configuration asset (a stand-in API).
    std::optional<QList<QUrl>> baseServers;
    // Where the helper service is looked for.
    HelperEngine::Options helper;
};

// The composition root's steps from step 5 on; the last one starts the UI
// through runAppUi. A bad built-in identity, fleet key or configuration asset
// raises from steps 5 and 6 and ends start-up before any service exists.
// The root view finds the country list as "countriesModel", the VPN
// controller as "vpnController" and base discovery as "baseDiscovery".
QCoro::Task<> composeApp(StartupState &state, ComposeOptions options);
// `preferencesFile` replaces the platform's settings file (tests).
QCoro::Task<> composeApp(StartupState &state, std::optional<QString> preferencesFile = std::nullopt);

// The text of a resource of the app's asset bundle (":/assets/...").
QByteArray readAsset(const QString &name);

} // namespace lumaris::app
