#include "composition_root.h"

#include "core/app_entry.h"
#include "core/device_id.h"
#include "core/flavor.h"
#include "core/preferences.h"
#include "countries/country_list_prefs.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>
#include <lumaris_build_settings.h>

#include <QFile>
#include <QQmlApplicationEngine>

#include <cerrno>

namespace lumaris::app {
namespace {
const Logger kLog(QStringLiteral("app.main"));
}

StartupState::StartupState() = default;
StartupState::~StartupState()
{
    // The screens go first: their bindings read the services below.
    engine.reset();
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
    // 5. Who this build is towards the API; a bad built-in value stops here.
    state.identity.emplace(api::ClientPlatform::app, api::ClientOs::win, QStringLiteral(LUMARIS_APP_VERSION_TEXT),
                           QStringLiteral(LUMARIS_PSK_TEXT));
    state.fleetKey.emplace(api::FleetKey::parse(QStringLiteral(LUMARIS_FLEET_KEY_TEXT)));

    // 6. The base servers in force.
    const BaseConfig config = BaseConfig::parse(readAsset(QStringLiteral("assets/baseconfig.json")));
    state.baseServers = chooseBaseServers(config);

    // 7.
    QStringList urls;
    for (const QUrl &url : state.baseServers)
        urls << url.toString();
    kLog.info(QStringLiteral("starting %1 as %2, fleet key %3, base servers [%4]")
                  .arg(AppFlavor::current().toString(), state.identity->toString(),
                       QString::number(state.fleetKey->id()), urls.join(QStringLiteral(", "))));

    // 8. Fetched in the background; requests go without an id until it is known.
    state.deviceIds = std::make_unique<DeviceIdService>(DeviceIdService::kTimeout, DeviceIdService::kRetryDelays);
    state.deviceIds->load();

    // 12.
    state.preferences = co_await openPreferences(std::move(preferencesFile));

    // 13.
    state.countryListPrefs = std::make_unique<CountryListPrefs>(*state.preferences);

    runAppUi(state);
}

} // namespace lumaris::app
