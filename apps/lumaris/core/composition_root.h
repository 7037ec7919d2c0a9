#pragma once
// The composition root: after the start-up frame (app_entry.h) it builds
// every long-lived service once, in a fixed order, hands each the services
// built before it, and keeps all of them in one record for the life of the
// process. Nothing is ever disposed; there is no shutdown path.

#include "core/translations.h"

#include <lumaris_api/identity.h>

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QQmlApplicationEngine;
class QQuickWindow;

namespace lumaris::app {

class CountryListPrefs;
class DeviceIdService;
class Preferences;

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
    std::unique_ptr<Preferences> preferences;           // step 12
    std::unique_ptr<CountryListPrefs> countryListPrefs; // step 13
    QQuickWindow *window = nullptr;                     // the root view's window, once the UI runs
};

// The composition root's steps from step 5 on; the last one starts the UI
// through runAppUi. A bad built-in identity, fleet key or configuration asset
// raises from steps 5 and 6 and ends start-up before any service exists.
// `preferencesFile` replaces the platform's settings file (tests).
QCoro::Task<> composeApp(StartupState &state, std::optional<QString> preferencesFile = std::nullopt);

// The text of a resource of the app's asset bundle (":/assets/...").
QByteArray readAsset(const QString &name);

} // namespace lumaris::app
