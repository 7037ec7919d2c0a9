#include "composition_root.h"

#include "bypass/api_http_transport.h"
#include "core/app_entry.h"
#include "core/device_id.h"
#include "core/flavor.h"
#include "core/preferences.h"
#include "countries/country_list_prefs.h"
#include "discovery/base_discovery.h"
#include "discovery/probe_client.h"
#include "discovery/reach_telemetry.h"
#include "session/countries_model.h"
#include "session/session_manager.h"
#include "session/session_store.h"
#include "vpn/helper_kill_switch.h"
#include "vpn/memory_metrics.h"
#include "vpn/server_supply.h"
#include "vpn/vpn_controller.h"

#include <lumaris_api/api_client.h>
#include <lumaris_api/hpke_transport.h>
#include <lumaris_base/async.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/http_client.h>
#include <lumaris_base/log.h>
#include <lumaris_build_settings.h>
#include <lumaris_vpn/public_ip_checker.h>

#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>

#include <qcoro/qcorotimer.h>

#include <cerrno>

namespace lumaris::app {
namespace {

const Logger kLog(QStringLiteral("app.main"));

// Settings read at start and written when the user changes the wish.
const QString kKillSwitchKey = QStringLiteral("kill_switch");
const QString kKillSwitchLanKey = QStringLiteral("kill_switch_lan");

QStringList urlTexts(const QList<QUrl> &urls)
{
    QStringList texts;
    for (const QUrl &url : urls)
        texts << url.toString();
    return texts;
}

// The country list refreshes while the app is resumed or inactive and rests
// while it is hidden or suspended.
bool isForeground(Qt::ApplicationState lifecycle)
{
    return lifecycle == Qt::ApplicationActive || lifecycle == Qt::ApplicationInactive;
}

// Hands a service to the process: it is never destroyed.
template <class T> void keepForLife(std::unique_ptr<T> &service)
{
    static_cast<void>(service.release());
}
template <class T> void keepForLife(std::shared_ptr<T> &service)
{
    static_cast<void>(new std::shared_ptr<T>(std::move(service)));
}

} // namespace

StartupState::StartupState() = default;
StartupState::~StartupState()
{
    // The screens go first: their bindings read the services below.
    engine.reset();
    // Nothing else is disposed. An API call or a helper request may still be
    // under way, and closing its HTTP client or socket resumes it at once: it
    // must find every service it runs in, so all of them stay.
    keepForLife(deviceIds);
    keepForLife(dnsCache);
    keepForLife(bypass);
    keepForLife(apiHttp);
    keepForLife(apiTransport);
    keepForLife(api);
    keepForLife(sessionStore);
    keepForLife(sessions);
    keepForLife(countries);
    keepForLife(preferences);
    keepForLife(countryListPrefs);
    keepForLife(probeClient);
    keepForLife(baseDiscovery);
    keepForLife(helperEngine);
    keepForLife(runMetrics);
    keepForLife(lossWatcher);
    keepForLife(publicIp);
    keepForLife(serverSupply);
    keepForLife(killSwitch);
    keepForLife(vpn);
}

QByteArray readAsset(const QString &name)
{
    const QString path = QStringLiteral(":/") + name;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("asset missing"), name, ENOENT);
    return file.readAll();
}

QCoro::Task<> composeApp(StartupState &state, std::optional<QString> preferencesFile)
{
    ComposeOptions options;
    options.preferencesFile = std::move(preferencesFile);
    co_await composeApp(state, std::move(options));
}

QCoro::Task<> composeApp(StartupState &state, ComposeOptions options)
{
    // 5. Who this build is towards the API; a bad built-in value stops here.
    state.identity.emplace(api::ClientPlatform::app, api::ClientOs::win, QStringLiteral(LUMARIS_APP_VERSION_TEXT),
                           QStringLiteral(LUMARIS_PSK_TEXT));
    state.fleetKey.emplace(api::FleetKey::parse(QStringLiteral(LUMARIS_FLEET_KEY_TEXT)));

    // 6. The base servers in force.
    const BaseConfig config = BaseConfig::parse(readAsset(QStringLiteral("assets/baseconfig.json")));
    state.baseServers = options.baseServers ? *options.baseServers : chooseBaseServers(config);

    // 7.
    kLog.info(QStringLiteral("starting %1 as %2, fleet key %3, base servers [%4]")
                  .arg(AppFlavor::current().toString(), state.identity->toString(),
                       QString::number(state.fleetKey->id()), urlTexts(state.baseServers).join(QStringLiteral(", "))));

    // 8. Fetched in the background; requests go without an id until it is known.
    state.deviceIds = std::make_unique<DeviceIdService>(DeviceIdService::kTimeout, DeviceIdService::kRetryDelays);
    state.deviceIds->load();

    // 9. The way around the tunnel, and the VPN state it follows: the
    // controller exists only from step 42 on, so until then there is no
    // route key and no tunnel.
    state.dnsCache = std::make_unique<DnsCache>();
    state.bypass = std::make_unique<BypassConnector>(*state.dnsCache, BypassConnector::Platform::system());
    StartupState *shared = &state;
    const ApiHttpTransport::RouteKey routeKey = [shared]() -> std::optional<QString> {
        if (!shared->vpn)
            return std::nullopt;
        const auto [phase, active] = shared->vpn->vpnPhaseAndActive();
        return vpnPhaseName(phase) + (active ? QStringLiteral("/tunnel") : QStringLiteral("/no tunnel"));
    };
    const ApiHttpTransport::TunnelUp tunnelUp = [shared] { return shared->apiBypass && shared->vpn && shared->vpn->busy(); };
    const ApiHttpTransport::OnBypass onBypass = [shared](BypassRoute route, const QString &reason) {
        if (shared->telemetry)
            countBypass(*shared->telemetry, route, reason);
    };

    // 10. The API stack over that transport. Base discovery's hooks are
    // bound at step 18.
    DeviceIdService *deviceIds = state.deviceIds.get();
    const api::DeviceIdProvider deviceId = [deviceIds]() { return deviceIds->wireText(); };
    ApiHttpTransport::Options http;
    http.connector = state.bypass.get();
    http.routeKey = routeKey;
    http.tunnelUp = tunnelUp;
    http.onBypass = onBypass;
    state.apiHttp = std::make_shared<ApiHttpTransport>(std::move(http));
    state.apiTransport = std::make_shared<api::HpkeTransport>(state.apiHttp, *state.fleetKey, *state.identity, deviceId);
    state.api = std::make_unique<api::ApiClient>(api::BaseServerList(state.baseServers), state.apiTransport);

    // 11.
    if (state.supportFolder)
        state.sessionStore = std::make_shared<SessionFileStore>(*state.supportFolder + QLatin1Char('/')
                                                                + QString::fromLatin1(SessionFileStore::kFileName));
    else
        state.sessionStore = std::make_shared<SessionMemoryStore>();
    state.sessions = std::make_unique<SessionManager>(*state.api, state.sessionStore);
    state.countries = std::make_unique<CountriesModel>(*state.sessions);

    // 12.
    state.preferences = co_await openPreferences(std::move(options.preferencesFile));

    // 13.
    state.countryListPrefs = std::make_unique<CountryListPrefs>(*state.preferences);

    // 17. The probe client: a second API client on the same way around the tunnel.
    ProbeClient::Options probing;
    probing.deviceId = deviceId;
    probing.cache = state.dnsCache.get();
    probing.connector = state.bypass.get();
    probing.routeKey = routeKey;
    probing.tunnelUp = tunnelUp;
    probing.onBypass = onBypass;
    state.probeClient = std::make_unique<ProbeClient>(*state.fleetKey, *state.identity, std::move(probing));

    // 18. Base discovery hands the API client the one server it found.
    api::ApiClient *apiClient = state.api.get();
    ProbeClient *probeClient = state.probeClient.get();
    state.baseDiscovery = std::make_unique<BaseDiscovery>(
        state.baseServers, *state.preferences,
        [apiClient](const QList<QUrl> &hosts) { apiClient->setBaseServers(hosts); },
        [shared](const SearchReport &report) {
            if (shared->telemetry)
                reportBaseSearch(*shared->telemetry, report);
        },
        [probeClient](QUrl url) { return probeClient->probe(std::move(url)); });
    BaseDiscovery *discovery = state.baseDiscovery.get();
    apiClient->setBaseHooks([discovery] { return discovery->ensureBase(); },
                            [discovery](QList<QUrl> failed) { return discovery->baseFailed(std::move(failed)); });

    // 23. The first base search. It waits for consent once a consent record
    // exists; until then it starts here.
    spawn(discovery->ensureBase(), kLog, QStringLiteral("base search"));

    // 26. Nobody counts the outcome yet: the log line is all.
    state.helperEngine = co_await startHelperEngine(kLog, {}, std::move(options.helper));

    // 40.
    const QStringList baseUrls = urlTexts(api::BaseServerList(state.baseServers).hosts());
    state.engineOptions = vpn::defaultEngineOptions(baseUrls, vpn::dnsServersFromEnvironment(),
                                                    vpn::verifyPolicyFromEnvironment());

    // 41.
    state.publicIp = std::make_unique<vpn::PublicIpChecker>(vpn::IpCheckEndpoints::standard());

    // 42. The run records and the loss hooks live in memory until the metrics
    // recorder exists; connects are always allowed while nothing (update
    // verdict, server block) can forbid them, and need no permission.
    state.runMetrics = std::make_unique<MemoryRunMetrics>();
    state.lossWatcher = std::make_unique<MemoryLossHooks>();
    state.serverSupply = std::make_unique<SessionServerSupply>(*state.sessions);
    if (state.helperEngine)
        state.killSwitch = std::make_unique<HelperKillSwitch>(*state.helperEngine);
    VpnController::Collaborators collaborators;
    collaborators.engine = state.helperEngine.get();
    collaborators.killSwitch = state.killSwitch.get();
    collaborators.servers = state.serverSupply.get();
    collaborators.metrics = state.runMetrics.get();
    collaborators.lossWatcher = state.lossWatcher.get();
    collaborators.publicIp = state.publicIp.get();
    collaborators.options = *state.engineOptions;
    state.vpn = std::make_unique<VpnController>(std::move(collaborators));
    VpnController *vpn = state.vpn.get();

    // 44.
    vpn->adoptRunningTunnel();

    // 45.
    if (state.helperEngine) {
        Preferences *preferences = state.preferences.get();
        state.helperEngine->setKillSwitchWanted(preferences->getString(kKillSwitchKey) != QStringLiteral("off"));
        vpn->setSaveKillSwitchWish([preferences](bool wanted) {
            spawn(preferences->setString(kKillSwitchKey, wanted ? QStringLiteral("on") : QStringLiteral("off")), kLog,
                  QStringLiteral("saving the kill-switch wish"));
        });
        if (preferences->getString(kKillSwitchLanKey) == QStringLiteral("allow"))
            spawn(state.helperEngine->setAllowLan(true), kLog, QStringLiteral("allowing the local network"));
        vpn->setSaveAllowLanWish([preferences](bool allow) {
            spawn(preferences->setString(kKillSwitchLanKey, allow ? QStringLiteral("allow") : QStringLiteral("block")),
                  kLog, QStringLiteral("saving the local-network wish"));
        });
    }

    // 48.
    state.sessions->hooks().tunnelActive = [vpn]() {
        return vpn->phase() != VpnPhase::idle && vpn->phase() != VpnPhase::finished;
    };
    state.countries->setHold([vpn]() {
        return vpn->phase() == VpnPhase::connecting || vpn->phase() == VpnPhase::disconnecting;
    });

    // 49.
    CountriesModel *countries = state.countries.get();
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        QObject::connect(gui, &QGuiApplication::applicationStateChanged, countries,
                         [countries](Qt::ApplicationState lifecycle) { countries->setForeground(isForeground(lifecycle)); });
    countries->setForeground(true);

    // 61. The UI runs directly; the screens reach the services through the
    // root context.
    if (!state.engine)
        state.engine = std::make_unique<QQmlApplicationEngine>();
    QQmlContext *context = state.engine->rootContext();
    context->setContextProperty(QStringLiteral("countriesModel"), countries);
    context->setContextProperty(QStringLiteral("vpnController"), vpn);
    context->setContextProperty(QStringLiteral("baseDiscovery"), discovery);
    // Loading the screens holds the one loop for a long moment, and this
    // step may run inside the handler of a socket event (the helper's
    // hello). What has already arrived meanwhile (the first base search's
    // answer or its failed connect) is handled first, not after the load.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    runAppUi(state);

    // The country list starts when its first page opens, which is the root
    // view's first page: it shows the cached session and fetches a new one.
    spawn(countries->start(), kLog, QStringLiteral("country list start"));
}

} // namespace lumaris::app
