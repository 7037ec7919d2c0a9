#include "composition_root.h"

#include "bypass/api_http_transport.h"
#include "app/app_entry.h"
#include "core/block_state.h"
#include "core/consent.h"
#include "core/device_id.h"
#include "core/flavor.h"
#include "core/json_file_store.h"
#include "core/preferences.h"
#include "core/update_checker.h"
#include "countries/country_list_prefs.h"
#include "debug/debug_tools.h"
#include "discovery/base_discovery.h"
#include "discovery/probe_client.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/dns_policy_check.h"
#include "discovery/reach_telemetry.h"
#include "metrics/loss_watcher.h"
#include "metrics/metrics_mapper.h"
#include "metrics/metrics_recorder.h"
#include "metrics/samplers.h"
#include "metrics/session_end_classifier.h"
#include "metrics/telemetry_queue.h"
#include "metrics/usage_ledger.h"
#include "metrics/usage_reporter.h"
#include "links/links.h"
#include "reporting/error_reporting.h"
#include "reporting/report_scrubber.h"
#include "session/countries_model.h"
#include "session/session_manager.h"
#include "session/session_store.h"
#include "profiles/incoming_imports.h"
#include "profiles/profile_store.h"
#include "stats/country_stats.h"
#include "stats/stats_prefs.h"
#include "support/support_tickets.h"
#include "ui/app_root.h"
#include "ui/interim_services.h"
#include "ui/profile_flows.h"
#include "ui/service_views.h"
#include "ui/vpn_screen.h"
#include "vpn/helper_kill_switch.h"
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

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>

#include <qcoro/qcorotimer.h>

#include <cerrno>

#if LUMARIS_AUTOMATION_BUILT
#include "automation/app_automation_target.h"
#include "app/automation_wiring.h"
#endif

namespace lumaris::app {
namespace {

const Logger kCompositionRootLog(QStringLiteral("app.main"));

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

// A store's file in the support folder, or none to keep the store in memory.
std::optional<QString> fileIn(const std::optional<QString> &folder, const char *name)
{
    if (!folder)
        return std::nullopt;
    return *folder + QLatin1Char('/') + QString::fromLatin1(name);
}

template <class FileStore, class MemoryStore, class Base>
std::shared_ptr<Base> storeIn(const std::optional<QString> &folder, const char *name)
{
    if (const auto file = fileIn(folder, name))
        return std::make_shared<FileStore>(*file);
    return std::make_shared<MemoryStore>();
}

// The earliest of the times that exist.
std::optional<Instant> earliest(std::optional<Instant> a, const Instant &b)
{
    return a && *a < b ? a : std::optional<Instant>(b);
}

// Runs `fn` once: at once when consent is given, else at the first change of
// the consent record after which it is. The listener then removes itself.
QMetaObject::Connection onceConsented(Consent &consent, std::function<void()> fn)
{
    if (consent.accepted()) {
        fn();
        return {};
    }
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(&consent, &Consent::changed, &consent, [consent = &consent, connection, fn]() {
        if (!consent->accepted())
            return;
        QObject::disconnect(*connection);
        fn();
    });
    return *connection;
}

// Back to the root view's first page (the block reaction).
void popToFirstPage(QObject *window)
{
    if (!window)
        return;
    if (auto *navigator = window->property("navigator").value<QObject *>())
        QMetaObject::invokeMethod(navigator, "popToFirst");
}

// Facts that are known at once, as a ticket's extra facts.
QCoro::Task<TicketFacts> readyFacts(TicketFacts facts) { co_return facts; }

// The services the screens read, gathered outside the coroutine so that the
// record is never a member of its frame.
AppRoot::Services screenServices(const StartupState &state, CountriesModel *countries,
                                 std::function<InfoRows()> identity)
{
    AppRoot::Services services;
    services.debugTools = state.debugTools.get();
    services.identityReport = std::move(identity);
    services.countries = countries;
    services.vpn = state.vpnScreen.get();
    services.listPrefs = state.countryListPrefs.get();
    services.updates = state.updateView.get();
    services.consent = state.consentView.get();
    services.block = state.blockView.get();
    services.base = state.baseSearch.get();
    services.profiles = state.profiles.get();
    services.profileFlows = state.profileFlows.get();
    services.incoming = state.incoming.get();
    services.dnsPolicy = state.dnsPolicy.get();
    services.stats = state.stats.get();
    services.statsPrefs = state.statsPrefs.get();
    services.support = state.support.get();
    services.diagnostics = state.diagnostics.get();
    services.links = state.linkOpener.get();
    services.translator = state.translations.get();
    return services;
}

} // namespace

StartupState::StartupState() = default;
StartupState::~StartupState()
{
    // The automation server stops taking requests (and removes its
    // connection file) before the screens go.
    automation.reset();
    // The screens go first: their bindings read the services below.
    window = nullptr;
    engine.reset();
    // Nothing may call into a service once it is gone: the log listener, the
    // report scrubber's secrets and the lifecycle listeners go now.
    if (logListener >= 0)
        LogRoot::removeListener(logListener);
    if (reporter)
        setReportSecrets([] { return QStringList(); });
    lifecycleListeners.reset();
    // Then the services, in reverse order of construction (shutDownApp has
    // cancelled their work). Keep this list in reverse order of the steps.
    links.reset();                // 61
    appRoot.reset();              // 56
    vpnScreen.reset();
    linkOpener.reset();
    dnsPolicy.reset();
    incoming.reset();
    profileFlows.reset();
    profiles.reset();
    baseSearch.reset();
    updateView.reset();
    blockView.reset();
    consentView.reset();
    debugTools.reset();           // 54
    debugVpn.reset();
    dnsPolicyCheck.reset();       // 51
    diagnostics.reset();
    support.reset();              // 50
    stateSampler.reset();         // 47
    reporter.reset();             // 46
    vpn.reset();                  // 42
    killSwitch.reset();
    serverSupply.reset();
    publicIp.reset();             // 41
    incomingImports.reset();      // 39
    profileCountSampler.reset();  // 38
    profileStore.reset();         // 37
    statsPrefs.reset();           // 36
    usageReporter.reset();        // 35
    usage.reset();                // 33
    metricsMapper.reset();        // 32
    lossWatcher.reset();          // 30
    uplinkBaseline.reset();
    classifier.reset();           // 29
    helperEngine.reset();         // 26
    stats.reset();                // 25
    metrics.reset();              // 24
    updates.reset();              // 22
    blockState.reset();           // 21
    baseDiscovery.reset();        // 18
    probeClient.reset();          // 17
    telemetry = nullptr;          // 16
    telemetryQueue.reset();       // 15
    consent.reset();              // 14
    countryListPrefs.reset();     // 13
    preferences.reset();          // 12
    countries.reset();            // 11
    sessions.reset();
    sessionStore.reset();
    api.reset();                  // 10
    apiTransport.reset();
    apiHttp.reset();
    bypass.reset();               // 9
    dnsCache.reset();
    deviceIds.reset();            // 8
}

QCoro::Task<> shutDownApp(StartupState &state)
{
    // Scripts lose the app first: the automation server stops taking
    // requests and removes its connection file.
    state.automation.reset();
    // The window first: nothing on screen asks for new work.
    state.window = nullptr;
    state.engine.reset();
    // Cancel: the API requests and base probes under way end now, and their
    // callers finish while every service still exists; new ones are refused.
    if (state.apiHttp)
        state.apiHttp->close();
    if (state.probeClient)
        state.probeClient->close();
    // The debounced saves run at once, then every queued write is awaited.
    if (state.telemetryQueue && state.telemetryQueue->loaded()) {
        try {
            co_await state.telemetryQueue->save();
        } catch (const std::exception &e) {
            kCompositionRootLog.warning(QStringLiteral("telemetry not saved at quit: ") + describeError(e));
        }
    }
    const bool written = co_await awaitPendingWrites(kQuitWriteLimit);
    if (!written)
        kCompositionRootLog.warning(QStringLiteral("quitting with %1 file(s) still being written").arg(pendingWriteCount()));
}

QList<std::pair<QString, QString>> identityReport(const StartupState &state)
{
    QList<std::pair<QString, QString>> rows;
    const AppFlavor &flavor = AppFlavor::current();
    const QString version = state.identity ? state.identity->version() : QString();
    rows.append({QStringLiteral("version"), QStringLiteral("%1 (%2)").arg(version, appModeName(flavor.mode()))});
    rows.append({QStringLiteral("identity"), state.identity ? state.identity->toString() : QString()});
    rows.append({QStringLiteral("base servers"), urlTexts(state.baseServers).join(QStringLiteral(", "))});
    rows.append({QStringLiteral("fleet key"),
                 state.fleetKey ? QStringLiteral("id ") + QString::number(state.fleetKey->id()) : QString()});
    const std::optional<DeviceId> deviceId = state.deviceIds ? state.deviceIds->id() : std::nullopt;
    rows.append({QStringLiteral("device id"), deviceId ? deviceId->logForm() : QStringLiteral("none")});
    const std::optional<Instant> consentAt = state.consent ? state.consent->acceptedAt() : std::nullopt;
    rows.append({QStringLiteral("consent"), consentAt ? toIso8601(*consentAt) : QStringLiteral("not accepted")});
    QString base;
    if (state.baseDiscovery)
        base = state.baseDiscovery->current() ? state.baseDiscovery->current()->toString()
                                              : state.baseDiscovery->statusName();
    rows.append({QStringLiteral("base server"), base});
    rows.append({QStringLiteral("automation"), QStringLiteral("127.0.0.1:18181")});
    return rows;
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
    options.automation = AutomationPlace{};
    co_await composeApp(state, std::move(options));
}

BuildKeys BuildKeys::ofThisBuild()
{
    return {QStringLiteral(LUMARIS_PSK_TEXT), QStringLiteral(LUMARIS_FLEET_KEY_TEXT)};
}

QCoro::Task<> composeApp(StartupState &state, ComposeOptions options)
{
    // 5. Who this build is towards the API; a missing or bad built-in value
    // stops here.
    if (options.keys.fleetKey.isEmpty())
        throw MissingBuildKeyError(QStringLiteral("fleet key (LUMARIS_FLEET_KEY)"));
    if (options.keys.psk.isEmpty())
        throw MissingBuildKeyError(QStringLiteral("pre-shared key (LUMARIS_PSK_TEXT)"));
    state.identity.emplace(api::ClientPlatform::app, api::ClientOs::win, QStringLiteral(LUMARIS_APP_VERSION_TEXT),
                           options.keys.psk);
    state.fleetKey.emplace(api::FleetKey::parse(options.keys.fleetKey));

    // 6. The base servers in force.
    const BaseConfig config = BaseConfig::parse(readAsset(QStringLiteral("assets/baseconfig.json")));
    state.baseServers = options.baseServers ? *options.baseServers : chooseBaseServers(config);

    // 7.
    kCompositionRootLog.info(QStringLiteral("starting %1 as %2, fleet key %3, base servers [%4]")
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
    // bound at step 18; the call observer reports into the telemetry queue
    // once it exists (step 16).
    DeviceIdService *deviceIds = state.deviceIds.get();
    const api::DeviceIdProvider deviceId = [deviceIds]() { return deviceIds->wireText(); };
    ApiHttpTransport::Options http;
    http.connector = state.bypass.get();
    http.routeKey = routeKey;
    http.tunnelUp = tunnelUp;
    http.onBypass = onBypass;
    state.apiHttp = std::make_shared<ApiHttpTransport>(std::move(http));
    state.apiTransport = std::make_shared<api::HpkeTransport>(state.apiHttp, *state.fleetKey, *state.identity, deviceId);
    const api::ApiClient::CallObserver reportCall = [shared](const api::ApiCallReport &report) {
        if (shared->telemetry)
            api::reportApiCall(report, *shared->telemetry);
    };
    state.api = std::make_unique<api::ApiClient>(api::BaseServerList(state.baseServers), state.apiTransport, reportCall);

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

    // 14. Read at once: it gates everything that talks to the API, and the
    // telemetry, usage reports and profile-count samples ("version 5 or more").
    state.consent = std::make_unique<Consent>(*state.preferences, state.identity->version());
    Consent *consent = state.consent.get();
    state.consentAccepted = [consent] { return consent->accepted(); };
    const std::function<bool()> consentAccepted = state.consentAccepted;

    // 15.
    api::ApiClient *apiClient = state.api.get();
    state.telemetryQueue = std::make_unique<TelemetryQueue>(
        consentAccepted, [apiClient](Json events) { return apiClient->sendMetrics(std::move(events)); },
        storeIn<TelemetryFileStore, TelemetryMemoryStore, TelemetryStore>(state.supportFolder,
                                                                          TelemetryFileStore::kFileName));
    co_await state.telemetryQueue->load();
    TelemetryQueue *telemetry = state.telemetryQueue.get();

    // 16. From here on "bypass", the base searches and the API calls are counted.
    state.telemetry = telemetry;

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

    // 19.
    state.sessions->hooks().configSource = [telemetry](const QString &source) {
        telemetry->count(QStringLiteral("config_source"), {{QStringLiteral("source"), source}});
    };
    telemetry->startPeriodicSend();

    // 20. A batch goes out when the app is hidden or suspended.
    auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    state.lifecycleListeners = std::make_unique<QObject>();
    QObject *lifecycle = state.lifecycleListeners.get();
    if (gui)
        QObject::connect(gui, &QGuiApplication::applicationStateChanged, lifecycle, [telemetry](Qt::ApplicationState lifecycle) {
            if (lifecycle == Qt::ApplicationHidden || lifecycle == Qt::ApplicationSuspended)
                spawn(telemetry->send(), kCompositionRootLog, QStringLiteral("telemetry send"));
        });

    // 21. The session manager tells the block state of blocks and of fetches
    // that succeeded.
    state.blockState = std::make_unique<BlockState>(*state.preferences);
    BlockState *blockState = state.blockState.get();
    state.sessions->hooks().onBlocked = [blockState](const api::ApiHttpException &e) { blockState->onBlocked(e); };
    state.sessions->hooks().onLifted = [blockState] { blockState->onLifted(); };

    // 22.
    state.updates = std::make_unique<UpdateChecker>([apiClient] { return apiClient->checkVersion(); },
                                                    *state.preferences, state.identity->version());
    UpdateChecker *updates = state.updates.get();
    spawn([](UpdateChecker *checker) -> QCoro::Task<> { checker->setStorePage(co_await storePageUri()); }(updates), kCompositionRootLog,
          QStringLiteral("store page"));

    // 23. Consent gate: neither the first base search nor the version check
    // starts before consent.
    state.consentGate = onceConsented(*consent, [discovery, updates] {
        spawn(discovery->ensureBase(), kCompositionRootLog, QStringLiteral("base search"));
        updates->start();
    });

    // 24.
    state.metrics = std::make_unique<MetricsRecorder>(
        api::clientOsName(state.identity->os()),
        storeIn<MetricsFileStore, MetricsMemoryStore, MetricsStore>(state.supportFolder, MetricsFileStore::kFileName));
    MetricsRecorder *metrics = state.metrics.get();

    // 25. Where the user connects from: the session's client location, rounded.
    SessionManager *sessions = state.sessions.get();
    state.stats = std::make_unique<CountryStats>(
        [sessions]() -> std::optional<RunOrigin> {
            const auto &snapshot = sessions->snapshot();
            if (!snapshot)
                return std::nullopt;
            return RunOrigin::fromLocation(snapshot->config.client);
        },
        storeIn<CountryStatsFileStore, CountryStatsMemoryStore, CountryStatsStore>(state.supportFolder,
                                                                                   CountryStatsFileStore::kFileName));
    co_await state.stats->load();

    // 26.
    HelperStart helperStart = co_await startHelperEngine(
        kCompositionRootLog,
        [telemetry](const QString &outcome) {
            telemetry->count(QStringLiteral("engine"), {{QStringLiteral("state"), outcome}});
        },
        std::move(options.helper));
    state.helperEngine = std::move(helperStart.engine);
    state.helperAbsence = helperStart.absence;

    // 27. A tunnel the helper still runs keeps its session open, so that the
    // controller can take it over (step 44).
    const bool tunnelUpAtStart = state.helperEngine && isActiveStage(state.helperEngine->stage());
    co_await metrics->load(tunnelUpAtStart);

    // 28.
    state.stats->attach(*metrics);

    // 29.
    state.classifier = std::make_unique<SessionEndClassifier>(*metrics);

    // 30. The bypass connector always exists here.
    BypassConnector *connector = state.bypass.get();
    state.uplinkBaseline = std::make_unique<UplinkBaseline>([connector] { return connector->chooser().current(); });
    UplinkBaseline *baseline = state.uplinkBaseline.get();
    state.lossWatcher =
        std::make_unique<LossWatcher>(*state.classifier, *metrics, [baseline] { return baseline->netState(); });

    // 31.
    co_await state.classifier->classifyPendingAtStart();

    // 32.
    state.metricsMapper = std::make_unique<MetricsMapper>(*telemetry, *state.preferences);
    state.metricsMapper->attach(*metrics);

    // 33.
    state.usage = std::make_unique<UsageLedger>(
        storeIn<UsageFileStore, UsageMemoryStore, UsageStore>(state.supportFolder, UsageFileStore::kFileName));
    co_await state.usage->load();
    state.usage->attach(*metrics);

    // 34. - 35. The installation time from the consent time, the oldest kept
    // run and the oldest statistics run.
    std::optional<Instant> oldestRun;
    for (const ConnectRun &run : metrics->runs())
        oldestRun = earliest(oldestRun, run.startedAt);
    std::optional<Instant> oldestStats;
    for (const StatsRun &run : state.stats->runs())
        oldestStats = earliest(oldestStats, run.at);
    std::vector<std::optional<Instant>> candidates{consent->acceptedAt(), oldestRun, oldestStats};
    const Instant installedAt = co_await firstRunAt(*state.preferences, std::move(candidates));
    state.usageReporter = std::make_unique<UsageReporter>(
        consentAccepted, installedAt, *state.usage,
        [apiClient](api::UsageReport report) { return apiClient->sendUsage(std::move(report)); }, *state.preferences);
    state.usageReporter->start();

    // 36.
    state.statsPrefs = std::make_unique<StatsPrefs>(*state.preferences);

    // 37. The user's own profiles; nothing is imported before they are loaded.
    std::shared_ptr<ProfileRepository> profileFile;
    if (state.supportFolder)
        profileFile = std::make_shared<ProfileFileRepository>(*state.supportFolder + QLatin1Char('/')
                                                              + QString::fromLatin1(ProfileFileRepository::kFileName));
    else
        profileFile = std::make_shared<ProfileMemoryRepository>();
    state.profileStore = std::make_unique<ProfileStore>(std::move(profileFile));
    auto loadingProfiles = state.profileStore->load();
    co_await std::move(loadingProfiles);
    wireProfileTelemetry(*state.profileStore, [shared] { return shared->telemetry; });

    // 38. The own-profile count, sampled on its schedule and on every
    // consent change.
    ProfileStore *profileStore = state.profileStore.get();
    state.profileCountSampler = std::make_unique<ProfileCountSampler>(
        *telemetry, [profileStore] { return int(profileStore->profiles().size()); }, *state.preferences, consentAccepted);
    state.profileCountSampler->start();
    ProfileCountSampler *countSampler = state.profileCountSampler.get();
    QObject::connect(consent, &Consent::changed, state.profileStore.get(), [countSampler] { countSampler->sample(); });

    // 39. Links reach the queue through the link handling, which also
    // counts them; this platform has no import channel.
    state.incomingImports = std::make_unique<IncomingImports>(IncomingImports::CountLink{});
    spawn(state.incomingImports->connectChannel(), kCompositionRootLog, QStringLiteral("import channel"));

    // 40.
    const QStringList baseUrls = urlTexts(api::BaseServerList(state.baseServers).hosts());
    state.engineOptions = vpn::defaultEngineOptions(baseUrls, options.tunnelDns.value_or(vpn::dnsServersFromEnvironment()),
                                                    vpn::verifyPolicyFromEnvironment());

    // 41.
    const vpn::IpCheckEndpoints ipCheck = options.ipCheckEndpoints.value_or(vpn::IpCheckEndpoints::standard());
    state.publicIp = std::make_unique<vpn::PublicIpChecker>(ipCheck);

    // 42. Connects need no permission; a mandatory update or a server block
    // refuses them.
    state.serverSupply = std::make_unique<SessionServerSupply>(*state.sessions);
    if (state.helperEngine)
        state.killSwitch = std::make_unique<HelperKillSwitch>(*state.helperEngine);
    VpnController::Collaborators collaborators;
    collaborators.engine = state.helperEngine.get();
    collaborators.engineAbsence = state.helperAbsence;
    collaborators.killSwitch = state.killSwitch.get();
    collaborators.servers = state.serverSupply.get();
    collaborators.metrics = metrics;
    collaborators.lossWatcher = state.lossWatcher.get();
    collaborators.publicIp = state.publicIp.get();
    collaborators.options = *state.engineOptions;
    collaborators.ipCheckEndpoints = ipCheck;
    collaborators.connectAllowed = [updates, blockState] {
        return updates->status() != api::UpdateStatus::mandatory && !blockState->notice();
    };
    state.vpn = std::make_unique<VpnController>(std::move(collaborators));
    VpnController *vpn = state.vpn.get();
    vpn->setReportRefusal([telemetry](vpn::EngineRefusalKind kind, bool atStart) {
        telemetry->count(QStringLiteral("engine_refusal"),
                         {{QStringLiteral("when"), atStart ? QStringLiteral("start") : QStringLiteral("session")},
                          {QStringLiteral("kind"), vpn::enumName(kind)}});
    });

    // 43. The uplink baseline follows the tunnel monitor.
    QObject::connect(vpn, &VpnController::changed, vpn, [vpn, baseline] {
        const std::optional<vpn::TunnelSnapshot> snapshot = vpn->monitorSnapshot();
        baseline->update(snapshot.has_value(), snapshot && snapshot->state == vpn::TunnelState::up);
    });

    // 44.
    vpn->adoptRunningTunnel();

    // 45.
    if (state.helperEngine) {
        Preferences *preferences = state.preferences.get();
        state.helperEngine->setKillSwitchWanted(preferences->getString(kKillSwitchKey) != QStringLiteral("off"));
        vpn->setSaveKillSwitchWish([preferences](bool wanted) {
            spawn(preferences->setString(kKillSwitchKey, wanted ? QStringLiteral("on") : QStringLiteral("off")), kCompositionRootLog,
                  QStringLiteral("saving the kill-switch wish"));
        });
        if (preferences->getString(kKillSwitchLanKey) == QStringLiteral("allow"))
            spawn(state.helperEngine->setAllowLan(true), kCompositionRootLog, QStringLiteral("allowing the local network"));
        vpn->setSaveAllowLanWish([preferences](bool allow) {
            spawn(preferences->setString(kKillSwitchLanKey, allow ? QStringLiteral("allow") : QStringLiteral("block")),
                  kCompositionRootLog, QStringLiteral("saving the local-network wish"));
        });
    }

    // 46.
    vpn->setReportTunnelLost([telemetry](const QString &stage) {
        telemetry->count(QStringLiteral("tunnel_lost"), {{QStringLiteral("last_stage"), stage}});
    });

    // 46. The reporter exists from here so that the "vpn" tag follows the
    // controller; it sends nothing before it is started (step 61), and
    // nothing at all in development builds.
    state.reporter = std::make_unique<ErrorReporter>(
        reportingEnabled(), state.supportFolder ? std::optional(*state.supportFolder + QStringLiteral("/reports")) : std::nullopt);
    ErrorReporter *reporter = state.reporter.get();
    state.updateVpnTag = watchVpnStateTag(*vpn, *reporter);
    // What a report must never carry, read when one is made.
    Preferences *preferences = state.preferences.get();
    setReportSecrets([deviceIds, vpn, preferences]() {
        QStringList secrets;
        if (const auto &id = deviceIds->id())
            secrets << id->wireText() << id->value;
        if (const auto &login = vpn->credentials())
            secrets << login->username << login->password;
        if (const std::optional<QString> email = preferences->getString(QStringLiteral("support.email")))
            secrets << *email;
        return secrets;
    });

    // 47.
    state.stateSampler = std::make_unique<StateSampler>(
        *telemetry, [vpn] { return vpn->phase() == VpnPhase::connected; }, residentMemoryMb);
    state.stateSampler->start();
    StateSampler *stateSampler = state.stateSampler.get();
    QObject::connect(vpn, &VpnController::changed, vpn, [stateSampler] { stateSampler->onChange(); });

    // 48.
    state.sessions->hooks().tunnelActive = [vpn]() {
        return vpn->phase() != VpnPhase::idle && vpn->phase() != VpnPhase::finished;
    };
    state.countries->setHold([vpn]() {
        return vpn->phase() == VpnPhase::connecting || vpn->phase() == VpnPhase::disconnecting;
    });

    // 49.
    CountriesModel *countries = state.countries.get();
    ProfileCountSampler *profileCounts = state.profileCountSampler.get();
    if (gui)
        QObject::connect(gui, &QGuiApplication::applicationStateChanged, lifecycle,
                         [countries, profileCounts](Qt::ApplicationState lifecycle) {
                             countries->setForeground(isForeground(lifecycle));
                             if (lifecycle == Qt::ApplicationActive)
                                 profileCounts->sample();
                         });
    countries->setForeground(true);

    // 50. Tickets carry the app's facts and the last session ends of the
    // metrics recorder; either changing tells the support screen.
    const QString modeName = appModeName(AppFlavor::current().mode());
    state.support = std::make_unique<SupportTickets>(
        *state.preferences, [apiClient](api::SupportTicket ticket) { return apiClient->sendTicket(std::move(ticket)); },
        [modeName, vpn, blockState]() {
            std::optional<QString> scope;
            if (const auto &notice = blockState->notice())
                scope = api::apiBlockScopeName(notice->scope);
            return ticketAppFacts(modeName, *vpn, scope);
        },
        [metrics]() { return readyFacts(ticketExtraFacts(osVersionText(), metrics->toJson()["runs"], Instant::systemNow())); });
    QObject::connect(vpn, &VpnController::changed, state.support.get(), &SupportTickets::noteFactsChanged);
    QObject::connect(metrics, &MetricsRecorder::changed, state.support.get(), &SupportTickets::noteFactsChanged);

    // 51.
    HelperEngine *helper = state.helperEngine.get();
    const QString apiHost = state.baseServers.isEmpty() ? QString() : state.baseServers.first().host();
    state.diagnostics = std::make_unique<Diagnostics>(
        diagnosticChecks(diagnosticSources(*countries, helper, [updates] { return updates->status(); }, *vpn, ipCheck, apiHost)),
        [shared](const QList<DiagnosticFinding> &findings) {
            if (!shared->telemetry)
                return;
            for (const DiagnosticFinding &f : findings)
                shared->telemetry->count(QStringLiteral("diagnostics"),
                                         {{QStringLiteral("check"), f.id}, {QStringLiteral("level"), diagLevelName(f.level)}});
        });
    DnsPolicyCheck::Diagnose diagnose;
    if (helper)
        diagnose = [helper] { return helper->diagnose(); };
    state.dnsPolicyCheck = std::make_unique<DnsPolicyCheck>(
        std::move(diagnose), *state.preferences, [shared](const DnsPolicyReport &report, DnsPolicyChoice choice) {
            if (shared->telemetry)
                shared->telemetry->count(QStringLiteral("dns_policy_prompt"),
                                         {{QStringLiteral("owner"), dnsPolicyOwnerName(report.owner)},
                                          {QStringLiteral("choice"), dnsPolicyChoiceName(choice)}});
        });

    // 52. A block that arrives while a tunnel is up disconnects it and
    // returns the UI to its first page; a block restored at start does
    // neither. The re-check refreshes the country list, and does nothing
    // before consent (the list's first refresh at consent is the check) or
    // before the list has started (its start refreshes).
    state.wasBlocked = blockState->blocked();
    QObject::connect(blockState, &BlockState::changed, blockState, [shared, blockState, vpn] {
        if (blockState->blocked() && !shared->wasBlocked) {
            if (vpn->phase() != VpnPhase::idle)
                spawn(vpn->disconnect(), kCompositionRootLog, QStringLiteral("disconnect on a block"));
            popToFirstPage(shared->window);
        }
        shared->wasBlocked = blockState->blocked();
    });
    blockState->setRecheck([consent, countries] {
        if (consent->accepted() && countries->started())
            spawn(countries->refresh(), kCompositionRootLog, QStringLiteral("block re-check"));
    });

    // 53. The content key: the root view draws the app's content in one
    // item that the automation target takes its screenshots from; it is
    // named when the target is built (step 58).

    // 54. The debug tools of development builds, before the root view: the
    // settings stored by an earlier run are applied again at once.
    if (AppFlavor::current().has(Feature::debugTools)) {
        state.debugVpn = std::make_unique<ControllerDebugVpn>(*vpn);
        DebugContext debug;
        debug.consent = consent;
        debug.countryListPrefs = state.countryListPrefs.get();
        debug.updateChecker = updates;
        debug.vpnController = state.debugVpn.get();
        debug.countriesModel = countries;
        debug.preferences = state.preferences.get();
        debug.metricsRecorder = metrics;
        debug.countryStats = state.stats.get();
        debug.statsPrefs = state.statsPrefs.get();
        debug.profileStore = state.profileStore.get();
        debug.incomingImports = state.incomingImports.get();
        debug.deviceIdService = deviceIds;
        debug.dnsPolicyCheck = state.dnsPolicyCheck.get();
        debug.usageReporter = state.usageReporter.get();
        debug.stateSnapshot = [shared]() -> Json {
            if (!shared->automationState)
                throw StateError(QStringLiteral("late field 'target' has not been initialized"));
            return shared->automationState();
        };
        debug.setApiBypass = [shared](bool on) { shared->apiBypass = on; };
        debug.setReduceMotion = [shared](const QString &value) {
            shared->reduceMotion = value;
            if (shared->appRoot)
                shared->appRoot->ui()->motion()->setSetting(value);
        };
        debug.copyText = [](const QString &text) {
            if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
                app->clipboard()->setText(text);
        };
        state.debugTools = std::make_unique<DebugTools>(std::move(debug));
        state.debugTools->restoreSettings();
    }

    // 55., 56. The root view with every service the screens read.
    state.consentView = std::make_unique<ConsentView>(*consent);
    state.blockView = std::make_unique<BlockView>(*blockState);
    state.updateView = std::make_unique<UpdateView>(*updates);
    state.baseSearch = std::make_unique<BaseSearchView>(*discovery);
    state.profiles = std::make_unique<OwnProfilesView>(*state.profileStore);
    state.profileFlows = std::make_unique<ProfileImportFlows>(*state.profileStore);
    state.incoming = std::make_unique<IncomingFilesView>(*state.incomingImports);
    state.dnsPolicy = std::make_unique<DnsPolicyPromptView>(*state.dnsPolicyCheck);
    state.linkOpener = std::make_unique<AppLinkOpener>();
    MetricsRecorder *recorder = state.metrics.get();
    state.vpnScreen = std::make_unique<ControllerScreenSource>(
        *vpn, [recorder]() { return std::deque<ConnectRun>(recorder->runs().cbegin(), recorder->runs().cend()); },
        [countries]() -> std::optional<api::GeoPoint> {
            const auto &snapshot = countries->snapshot();
            if (!snapshot || !snapshot->config.client)
                return std::nullopt;
            return snapshot->config.client->coordinates();
        });
    state.appRoot = std::make_unique<AppRoot>(screenServices(state, countries, [shared] { return identityReport(*shared); }));
    state.appRoot->ui()->motion()->setSetting(state.reduceMotion);

#if LUMARIS_AUTOMATION_BUILT
    // 57. to 59. Scripts drive development builds through the automation
    // server; release builds hold none of it.
    state.automation = startAutomation(state, options.automation);
    if (AppAutomationTarget *target = state.automation ? state.automation->target.get() : nullptr)
        state.automationState = [target] { return target->state(); };
#endif

    // 60.
    state.logListener = LogRoot::addListener([reporter](const LogRecord &record) { forwardLogToReports(*reporter, record); }, false);

    // 61. The UI runs inside the error reporter in release builds, directly
    // in development builds; the screens reach the services through the
    // app root. The link the app was opened with is handled once the UI
    // is up, and reports name it only by its scheme.
    const QString launchRoute = launchRouteOf(state.launchArguments);
    reporter->configureScope([&launchRoute](ReportScope &scope) {
        scope.setContext(QString::fromLatin1(kUiContext), Json{{kDefaultRouteName, launchRoute.toStdString()}});
    });
    // Loading the screens holds the one loop for a long moment, and this
    // step may run inside the handler of a socket event (the helper's
    // hello). What has already arrived meanwhile (the first base search's
    // answer or its failed connect) is handled first, not after the load.
    const std::chrono::milliseconds handleArrived(0);
    co_await QCoro::sleepFor(handleArrived);
    // Named first: GCC 12 mishandles class temporaries inside co_await.
    std::function<void()> runUi = [shared] { runAppUi(*shared); };
    std::function<void()> updateVpnTag = state.updateVpnTag;
    QString reportAddress = builtInReportAddress();
    co_await startErrorReporting(*reporter, std::move(runUi), *state.identity, std::move(updateVpnTag),
                                 std::move(reportAddress));

    AppLinkObserver::Hooks linkHooks;
    linkHooks.countLink = [shared](LinkKind kind) {
        if (shared->telemetry)
            shared->telemetry->count(QStringLiteral("link"), {{QStringLiteral("kind"), linkKindName(kind)}});
    };
    IncomingImports *incoming = state.incomingImports.get();
    linkHooks.addImportLink = [incoming](const QUrl &link) { incoming->addLink(link); };
    state.links = std::make_unique<AppLinkObserver>(std::move(linkHooks));
    state.links->start(launchRoute);

    // The country list shows the cached session and fetches a new one once
    // the user has consented: nothing talks to the API before.
    onceConsented(*consent, [countries] {
        if (!countries->started())
            spawn(countries->start(), kCompositionRootLog, QStringLiteral("country list start"));
    });
}

} // namespace lumaris::app
