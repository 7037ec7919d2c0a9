#pragma once
// The app's entry and its start-up frame: the program hands over its
// arguments (without the program's name); the entry reads the fake-IP switch
// and starts the app: the Qt bindings, the translations, the support folder
// and logging first, then the composition root, which ends by showing the
// root view.

#include "app/composition_root.h"
#include "links/single_instance.h"

#include <QCoro/QCoroTask>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace lumaris::app {

class AppRoot;

// True when an argument is exactly "-fakeip" or "--fakeip" (case-sensitive).
bool hasFakeIpSwitch(const QStringList &args);

// What start-up takes from the platform; tests replace parts of it.
struct StartupPlatform {
    // The application-support folder's path; raises (or gives an empty
    // text) when the platform has none.
    std::function<QString()> supportLocation = platformSupportLocation;
    // The locale the translations start in.
    QLocale locale = QLocale::system();
    // The settings file; none: the platform's default.
    std::optional<QString> preferencesFile;
    // What the composition root takes from outside the build (a local
    // world's services); its settings file is the one above.
    ComposeOptions compose;

    // QStandardPaths' application data location.
    static QString platformSupportLocation();
};

// The app's `main`: sets the fake-IP switch when asked, then runs startApp.
QCoro::Task<> appMain(StartupState &state, QStringList args, StartupPlatform platform = {});

// The frame steps (Qt bindings, translations, support folder, logging), then
// the composition root; completes when the UI has been started.
QCoro::Task<> startApp(StartupState &state, StartupPlatform platform = {});

// The application-support folder, created with mode 0700 when missing, or
// none: a failing lookup logs WARNING "no support directory: <e>" on
// "app.main"; every store then runs in memory and logging has no file.
QCoro::Task<std::optional<QString>> findSupportDirectory(std::function<QString()> lookup);

// Makes sure the QML engine exists and shows the root view with the
// translations as its context object "i18n". Raises StateError when the main
// window cannot be created.
void runAppUi(StartupState &state);

// Loads Main.qml into the engine with the translator (the context object
// "i18n" over `translationLoader`, whose tr and plural the screens call) and
// the root view's services as its required property "root"; registers the
// screens' pictures and the icon font. Tests call it with their own loader.
QObject *showRootView(QQmlApplicationEngine &engine, QObject *translationLoader, AppRoot *root);

// The one window of a start that cannot go on, showing `sentence`; none
// when it cannot be made.
QQuickWindow *showStartupProblem(QQmlApplicationEngine &engine, const QString &sentence);

// Runs the app on the QGuiApplication that the program has made: starts it
// with the arguments and runs the event loop. A start-up that fails logs
// SEVERE on "app.main" and gives exit code 1; otherwise the loop's code. A
// build without its keys says so in one sentence, on standard error and in
// a window of its own, and gives 1 once that window is closed.
// With the single-instance guard of the program's claim, later starts hand
// their arguments over: the window is raised and their link handled.
// A development build started with "--world <file>" runs in that local world
// (app/local_world.h); a file that cannot be read ends the start with 1.
int runApp(const QStringList &args, std::unique_ptr<InstanceGuard> guard = nullptr);

} // namespace lumaris::app
