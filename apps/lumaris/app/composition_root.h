#pragma once
// The composition root: after the start-up frame (app_entry.h) it builds
// every long-lived service once, in a fixed order, hands each the services
// built before it, and keeps all of them in one record while the app runs.
// When the app quits, shutDownApp saves what is pending and cancels the work
// under way; the record then frees the services in reverse order of their
// construction.

#include "core/translations.h"
#include "vpn/helper_engine.h"

#include <lumaris_api/identity.h>
#include <lumaris_base/json.h>
#include <lumaris_vpn/engine_options.h>
#include <lumaris_vpn/ip_check.h>

#include <lumaris_base/clock.h>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QMetaObject>
#include <QStringList>
#include <QList>

#include <functional>
#include <QString>
#include <QUrl>

#include <functional>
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
class AppLinkObserver;
class BaseDiscovery;
class BlockState;
class Consent;
class ErrorReporter;
class BypassConnector;
class CountriesModel;
class CountryListPrefs;
class DebugTools;
class DebugVpn;
class DeviceIdService;
class Diagnostics;
class DnsCache;
class CountryStats;
class HelperKillSwitch;
class LossWatcher;
class MetricsMapper;
class MetricsRecorder;
class Preferences;
class ProbeClient;
class ProfileCountSampler;
class DnsPolicyCheck;
class IncomingImports;
class ProfileStore;
class ServerSupply;
class SessionEndClassifier;
class SessionManager;
class SessionStore;
class StateSampler;
class StatsPrefs;
class TelemetryQueue;
class UplinkBaseline;
class UsageLedger;
class UsageReporter;
class UpdateChecker;
class SupportTickets;
class VpnController;
class AppRoot;
class VpnScreenSource;
class ConsentRecord;
class BlockNotices;
class UpdateVerdicts;
class BaseSearch;
class OwnProfiles;
class ProfileFlows;
class IncomingFiles;
class DnsPolicyPrompt;
class LinkOpener;
struct AutomationParts;

// The shared start-up state: read by startApp and its wiring; each field is
// set once, at the step named beside it.
struct StartupState {
    StartupState();
    ~StartupState();
    StartupState(const StartupState &) = delete;
    StartupState &operator=(const StartupState &) = delete;

    std::unique_ptr<QQmlApplicationEngine> engine;      // frame step 1
    std::unique_ptr<Translations> translations;         // frame step 2
    QStringList launchArguments;                        // the program's arguments, as the entry got them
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
    std::unique_ptr<Consent> consent;                   // step 14
    // The consent test ("version 5 or more"): the gate of telemetry, usage
    // reports and the profile-count sample.
    std::function<bool()> consentAccepted;              // step 14
    std::unique_ptr<TelemetryQueue> telemetryQueue;     // step 15
    api::TelemetrySink *telemetry = nullptr;            // step 16; none until the telemetry queue exists
    std::unique_ptr<ProbeClient> probeClient;           // step 17
    std::unique_ptr<BaseDiscovery> baseDiscovery;       // step 18
    std::unique_ptr<BlockState> blockState;             // step 21
    std::unique_ptr<UpdateChecker> updates;             // step 22
    QMetaObject::Connection consentGate;                // step 23; fires once, then is gone
    std::unique_ptr<MetricsRecorder> metrics;           // step 24
    std::unique_ptr<CountryStats> stats;                // step 25
    std::shared_ptr<HelperEngine> helperEngine;         // step 26; none: the helper did not answer
    std::optional<HelperAbsence> helperAbsence;         // step 26: why there is no helper engine
    std::unique_ptr<SessionEndClassifier> classifier;   // step 29
    std::unique_ptr<UplinkBaseline> uplinkBaseline;     // step 30
    std::unique_ptr<LossWatcher> lossWatcher;           // step 30
    std::unique_ptr<MetricsMapper> metricsMapper;       // step 32
    std::unique_ptr<UsageLedger> usage;                 // step 33
    std::unique_ptr<UsageReporter> usageReporter;       // step 35
    std::unique_ptr<StatsPrefs> statsPrefs;             // step 36
    std::unique_ptr<ProfileStore> profileStore;         // step 37
    std::unique_ptr<ProfileCountSampler> profileCountSampler; // step 38
    std::unique_ptr<IncomingImports> incomingImports;   // step 39
    std::optional<vpn::EngineOptions> engineOptions;    // step 40
    std::unique_ptr<vpn::PublicIpChecker> publicIp;     // step 41
    std::unique_ptr<ServerSupply> serverSupply;         // step 42: the session manager, as the controller reads it
    std::unique_ptr<HelperKillSwitch> killSwitch;       // step 42, with a helper engine only
    std::unique_ptr<VpnController> vpn;                 // step 42
    std::unique_ptr<ErrorReporter> reporter;            // step 46
    std::function<void()> updateVpnTag;                 // step 46
    std::unique_ptr<StateSampler> stateSampler;         // step 47
    std::unique_ptr<SupportTickets> support;            // step 50
    std::unique_ptr<Diagnostics> diagnostics;           // step 51
    std::unique_ptr<DnsPolicyCheck> dnsPolicyCheck;     // step 51
    std::unique_ptr<DebugVpn> debugVpn;                 // step 54, development builds only
    std::unique_ptr<DebugTools> debugTools;             // step 54, development builds only
    // The process-wide reduce-motion setting: "off" unless the debug tools change it.
    QString reduceMotion = QStringLiteral("off");
    // The automation target's state snapshot, once the target exists (step 58).
    std::function<Json()> automationState;
    bool wasBlocked = false;                            // step 52
    int logListener = -1;                               // step 60: forwards log records to the reporter
    // The context of the lifecycle listeners (steps 20 and 49): they go
    // with it before any service they call is freed.
    std::unique_ptr<QObject> lifecycleListeners;        // step 20
    // The services as the screens read them (ui/service_views.h), and
    // stand-ins (ui/interim_services.h) for those not built yet.
    std::unique_ptr<ConsentRecord> consentView;         // step 56
    std::unique_ptr<BlockNotices> blockView;            // step 56
    std::unique_ptr<UpdateVerdicts> updateView;         // step 56
    std::unique_ptr<BaseSearch> baseSearch;             // step 56
    std::unique_ptr<OwnProfiles> profiles;              // step 37
    std::unique_ptr<ProfileFlows> profileFlows;         // step 37
    std::unique_ptr<IncomingFiles> incoming;            // step 39
    std::unique_ptr<DnsPolicyPrompt> dnsPolicy;         // step 51
    std::unique_ptr<LinkOpener> linkOpener;
    std::unique_ptr<VpnScreenSource> vpnScreen;         // step 56: the controller as the screens see it
    std::unique_ptr<AppRoot> appRoot;                   // step 56
    std::unique_ptr<AppLinkObserver> links;             // step 61: the links the app is opened with
    // Steps 57 to 59, development builds only: the automation target and server.
    std::shared_ptr<AutomationParts> automation;
    QQuickWindow *window = nullptr;                     // the root view's window, once the UI runs
};

// Where the automation server of development builds listens and leaves its
// connection file (none: the user's runtime folder).
struct AutomationPlace {
    quint16 port = 18181;
    std::optional<QString> folder;
};

// The keys the app seals its API calls with, as the build holds them. A
// release build is given them (LUMARIS_FLEET_KEY, LUMARIS_PSK_TEXT); one made
// without them cannot reach the service.
struct BuildKeys {
    QString psk;
    QString fleetKey;
    static BuildKeys ofThisBuild();
};

// Start-up stops here when the build holds no fleet key or pre-shared key:
// the app says so in one sentence (translation key kSentenceKey) rather
// than failing on a key it never had.
class MissingBuildKeyError : public StateError {
public:
    static constexpr const char *kSentenceKey = "startup.no_fleet_key";
    static constexpr const char *kSentence =
        "This copy of Lumaris was built without its fleet key, so it cannot reach the Lumaris service: "
        "install a package built with the key.";
    explicit MissingBuildKeyError(const QString &setting)
        : StateError(QStringLiteral("the build holds no %1: %2").arg(setting, QLatin1String(kSentence)))
    {
    }
};

// What the composition root takes from outside the build; tests replace
// parts of it.
struct ComposeOptions {
    // The API keys; tests give a build without them.
    BuildKeys keys = BuildKeys::ofThisBuild();
    // The settings file; none: the platform's.
    std::optional<QString> preferencesFile;
    // Replaces the base servers of the configuration asset (a stand-in API).
    std::optional<QList<QUrl>> baseServers;
    // Where the helper service is looked for.
    HelperEngine::Options helper;
    // Replaces the public IP-echo services (a test's own).
    std::optional<vpn::IpCheckEndpoints> ipCheckEndpoints;
    // Replaces the build's tunnel DNS servers (a local world's resolver).
    std::optional<QStringList> tunnelDns;
    // The automation server; none: not started (the program starts it).
    std::optional<AutomationPlace> automation;
};

// The composition root's steps from step 5 on; the last one starts the UI
// through runAppUi. A bad built-in identity, fleet key or configuration asset
// raises from steps 5 and 6 and ends start-up before any service exists.
// The root view receives every service through the AppRoot.
QCoro::Task<> composeApp(StartupState &state, ComposeOptions options);
// `preferencesFile` replaces the platform's settings file (tests).
QCoro::Task<> composeApp(StartupState &state, std::optional<QString> preferencesFile = std::nullopt);

// How long quitting waits for the files still being written.
inline constexpr Duration kQuitWriteLimit = std::chrono::seconds(2);

// The quit path, before the record frees the services. The window goes first
// (its bindings read the services); the work under way is cancelled (API
// requests and base probes end at once, and no new ones start); the pending
// debounced saves run at once and the write queues are awaited, at most
// kQuitWriteLimit. Nothing can then resume inside a freed service.
QCoro::Task<> shutDownApp(StartupState &state);

// The build's identity rows for the about and debug views: "version",
// "identity", "base servers", "fleet key", "device id", "consent", "base
// server", "automation"; read anew on each call.
QList<std::pair<QString, QString>> identityReport(const StartupState &state);

// The text of a resource of the app's asset bundle (":/assets/...").
QByteArray readAsset(const QString &name);

} // namespace lumaris::app
