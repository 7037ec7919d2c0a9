#include "composition_root.h"

#include "core/app_entry.h"
#include "core/device_id.h"
#include "core/flavor.h"
#include "core/preferences.h"
#include "countries/country_list_prefs.h"
#include "session/countries_model.h"
#include "session/session_manager.h"
#include "session/session_store.h"
#include "ui/app_root.h"
#include "ui/interim_services.h"
#include "ui/vpn_screen.h"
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
    keepForLife(apiHttp);
    keepForLife(apiTransport);
    keepForLife(api);
    keepForLife(sessionStore);
    keepForLife(sessions);
    keepForLife(countries);
    keepForLife(preferences);
    keepForLife(countryListPrefs);
    keepForLife(helperEngine);
    keepForLife(runMetrics);
    keepForLife(lossWatcher);
    keepForLife(publicIp);
    keepForLife(serverSupply);
    keepForLife(killSwitch);
    keepForLife(vpn);
    keepForLife(consent);
    keepForLife(block);
    keepForLife(updates);
    keepForLife(baseSearch);
    keepForLife(profiles);
    keepForLife(profileFlows);
    keepForLife(incoming);
    keepForLife(dnsPolicy);
    keepForLife(links);
    keepForLife(vpnScreen);
    keepForLife(appRoot);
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

    // 9., 10. Envelopes go straight over plain HTTP on the default route,
    // also while a tunnel is up. The client keeps the base servers in force:
    // no discovery replaces them.
    DeviceIdService *deviceIds = state.deviceIds.get();
    state.apiHttp = std::make_shared<HttpClient>();
    state.apiTransport = std::make_shared<api::HpkeTransport>(
        std::make_shared<api::HttpEnvelopePoster>(state.apiHttp), *state.fleetKey, *state.identity,
        [deviceIds]() { return deviceIds->wireText(); });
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

    // 55., 56. The root view with every service the screens read.
    state.consent = std::make_unique<SessionConsent>();
    state.block = std::make_unique<NoBlock>();
    state.updates = std::make_unique<NoUpdateVerdict>();
    state.baseSearch = std::make_unique<FixedBaseServers>(int(state.baseServers.size()));
    state.profiles = std::make_unique<NoOwnProfiles>();
    state.profileFlows = std::make_unique<NoProfileFlows>();
    state.incoming = std::make_unique<NoIncomingFiles>();
    state.dnsPolicy = std::make_unique<NoDnsPolicyConflict>();
    state.links = std::make_unique<DesktopLinkOpener>();
    MemoryRunMetrics *runMetrics = state.runMetrics.get();
    state.vpnScreen = std::make_unique<ControllerScreenSource>(
        *vpn, [runMetrics]() { return runMetrics->runs(); },
        [countries]() -> std::optional<api::GeoPoint> {
            const auto &snapshot = countries->snapshot();
            if (!snapshot || !snapshot->config.client)
                return std::nullopt;
            return snapshot->config.client->coordinates();
        });
    AppRoot::Services services;
    services.countries = countries;
    services.vpn = state.vpnScreen.get();
    services.listPrefs = state.countryListPrefs.get();
    services.updates = state.updates.get();
    services.consent = state.consent.get();
    services.block = state.block.get();
    services.base = state.baseSearch.get();
    services.profiles = state.profiles.get();
    services.profileFlows = state.profileFlows.get();
    services.incoming = state.incoming.get();
    services.dnsPolicy = state.dnsPolicy.get();
    services.links = state.links.get();
    services.translator = state.translations.get();
    state.appRoot = std::make_unique<AppRoot>(services);

    // 61. The UI runs directly.
    runAppUi(state);

    // The home screen starts the country list when it is first shown (after
    // consent): it shows the cached session and fetches a new one.
}

} // namespace lumaris::app
