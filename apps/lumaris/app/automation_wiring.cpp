/*
 * Joins the services of a started app into one object that scripts can drive, and puts a server in
 * front of it when asked. Pointers and callbacks drawn from the startup state fill the hooks, the
 * hooks go into the service record, the record builds the target, and the server is started on
 * that target. Discovery, the API and probe clients and the app root must already exist, since
 * they are used without a null check.
 */
#include "automation_wiring.h"

#include "automation/app_automation_target.h"
#include "automation/automation_server.h"

#include "bypass/bypass_connector.h"
#include "core/consent.h"
#include "core/device_id.h"
#include "core/flavor.h"
#include "core/logging.h"
#include "core/update_checker.h"
#include "countries/country_list_prefs.h"
#include "diagnostics/diagnostics.h"
#include "discovery/base_discovery.h"
#include "discovery/probe_client.h"
#include "metrics/metrics_recorder.h"
#include "metrics/usage_reporter.h"
#include "profiles/profile_store.h"
#include "session/countries_model.h"
#include "stats/country_stats.h"
#include "ui/app_root.h"
#include "vpn/vpn_controller.h"

#include <lumaris_api/api_client.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>
#include <lumaris_build_settings.h>

namespace lumaris::app {
namespace {

const Logger kMainLog(QStringLiteral("app.main"));

} // namespace

// Defined here because the header only forward-declares the member types, and unique_ptr needs
// them complete to destroy them.
AutomationParts::AutomationParts() = default;

AutomationParts::~AutomationParts()
{
    server.reset();
    // Giving up ownership without deleting keeps the target alive; the screens must stay with it
    // because it was handed a plain pointer to them.
    static_cast<void>(target.release());
    static_cast<void>(screens.release());
}

std::shared_ptr<AutomationParts> startAutomation(StartupState &state, const std::optional<AutomationPlace> &place)
{
    auto parts = std::make_shared<AutomationParts>();
    StartupState *shared = &state;

    // 57. The bypass check's inputs.
    AutomationHooks hooks;
    hooks.kind = state.bypass ? QStringLiteral("BypassConnector") : QStringLiteral("none");
    BaseDiscovery *discovery = state.baseDiscovery.get();
    hooks.baseServer = [discovery] { return discovery->current(); };
    hooks.hosts = [shared] { return shared->baseServers; };
    // Reads the controller afresh on each call, so a missing one reports no tunnel, and the next
    // hook no exit address.
    hooks.tunnelUp = [shared] { return shared->vpn && shared->vpn->busy(); };
    hooks.exitIp = [shared] { return shared->vpn ? shared->vpn->verifiedExitIp() : std::nullopt; };
    api::ApiClient *apiClient = state.api.get();
    hooks.ping = [apiClient](QUrl host) { return apiClient->ping(std::move(host)); };
    ProbeClient *probeClient = state.probeClient.get();
    hooks.probe = [probeClient](QUrl host) { return probeClient->probe(std::move(host)); };

    // 58. The target; the screens exist once the UI runs.
    parts->screens = std::make_unique<WindowScreens>([shared] { return shared->window; });
    AppAutomationTarget::Services services;
    services.countries = state.countries.get();
    services.vpn = state.vpn.get();
    services.listPrefs = state.countryListPrefs.get();
    services.updates = state.updates.get();
    services.consent = state.consent.get();
    services.screens = parts->screens.get();
    services.handles = state.appRoot->handles();
    services.metrics = state.metrics.get();
    services.stats = state.stats.get();
    services.profiles = state.profileStore.get();
    services.deviceIds = state.deviceIds.get();
    services.hooks = std::move(hooks);
    services.usage = state.usageReporter.get();
    services.diagnostics = state.diagnostics.get();
    services.logLines = [] { return recentLogLines(); };
    parts->target = std::make_unique<AppAutomationTarget>(std::move(services));

    // 59.
    if (!place || !AppFlavor::current().has(Feature::automation))
        return parts;
    // Without a place or the feature the parts have already gone back with a null server but a
    // working target, whose state composeApp still offers to the debug tools.
    AutomationServer::Options options;
    options.port = place->port;
    options.folder = place->folder;
    options.version = QStringLiteral(LUMARIS_APP_VERSION_TEXT);
    // Only these two failures are survivable; another exception type passes to the caller and ends
    // start-up.
    try {
        parts->server = AutomationServer::start(*parts->target, appModeName(AppFlavor::current().mode()), options);
    } catch (const AutomationBindError &e) {
        kMainLog.warning(QStringLiteral("automation server not started: ") + describeError(e));
    } catch (const FileSystemError &e) {
        kMainLog.warning(QStringLiteral("automation server not started: ") + describeError(e));
    }
    return parts;
}

} // namespace lumaris::app
