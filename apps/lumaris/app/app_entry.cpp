#include "app_entry.h"

#include "core/flavor.h"
#include "app/local_world.h"
#include "core/logging.h"
#include "ui/app_root.h"
#include "links/links.h"
#include "ui/fake_ip_switch.h"
#include "ui/painters.h"
#include "ui/scene_renderer.h"
#include "ui/theme.h"

#include <lumaris_base/async.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <cstdio>

namespace lumaris::app {
namespace {

const Logger kAppEntryLog(QStringLiteral("app.main"));
const Logger kQmlLog(QStringLiteral("app.qml"));

constexpr auto kOrganizationName = "Lumaris";
constexpr auto kApplicationName = "Lumaris";
constexpr auto kRootView = "qrc:/Lumaris/Main.qml";
constexpr auto kStartupProblemView = "qrc:/Lumaris/StartupProblem.qml";
constexpr auto kTranslatorView = "qrc:/Lumaris/Translator.qml";
// The module's qmldir sits at qrc:/Lumaris/qmldir.
constexpr auto kQmlImportPath = "qrc:/";

// The support folder holds profiles, keys and logs: only its owner may enter.
void makeOwnerOnlyFolder(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists()) {
        if (!info.isDir())
            throw FileSystemError(QStringLiteral("not a folder"), path, ENOTDIR);
        return;
    }
    // The folders it makes on the way (the "Lumaris" folder in the data
    // home, the data home itself) are the owner's alone too.
    QStringList missing{QDir::cleanPath(info.absoluteFilePath())};
    for (QFileInfo up(info.absolutePath()); !up.exists() && !up.isRoot(); up.setFile(up.absolutePath()))
        missing.prepend(up.absoluteFilePath());
    for (const QString &folder : std::as_const(missing)) {
        if (!QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) && !QFileInfo(folder).isDir())
            throw FileSystemError(QStringLiteral("cannot create folder"), folder, errno);
    }
}

} // namespace

bool hasFakeIpSwitch(const QStringList &args)
{
    return args.contains(QStringLiteral("-fakeip")) || args.contains(QStringLiteral("--fakeip"));
}

QString StartupPlatform::platformSupportLocation()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QCoro::Task<> appMain(StartupState &state, QStringList args, StartupPlatform platform)
{
    if (hasFakeIpSwitch(args))
        fakeIpSwitch().setOn(true);
    state.launchArguments = args;
    co_await startApp(state, std::move(platform));
}

QCoro::Task<> startApp(StartupState &state, StartupPlatform platform)
{
    // 1. Qt's bindings: assets, preferences and the screens need the GUI
    // application and the QML engine.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        throw StateError(QStringLiteral("the app needs a QGuiApplication"));
    // The names place the support folder and the settings file.
    QCoreApplication::setOrganizationName(QString::fromLatin1(kOrganizationName));
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    if (!state.engine)
        state.engine = std::make_unique<QQmlApplicationEngine>();

    // 2.
    state.translations = std::make_unique<Translations>();
    state.translations->setConsoleLogging(false);
    co_await state.translations->initialise(platform.locale);

    // 3.
    state.supportFolder = co_await findSupportDirectory(platform.supportLocation);

    // 4. From here "app.main" serves start-up messages.
    installLogging(state.supportFolder ? std::optional<QString>(*state.supportFolder + QStringLiteral("/logs"))
                                       : std::nullopt);
    state.loggingInstalled = true;

    ComposeOptions options = std::move(platform.compose);
    options.preferencesFile = std::move(platform.preferencesFile);
    co_await composeApp(state, std::move(options));
}

QCoro::Task<std::optional<QString>> findSupportDirectory(std::function<QString()> lookup)
{
    try {
        const QString path = lookup();
        if (path.isEmpty())
            throw FileSystemError(QStringLiteral("the platform has no application data location"), {}, ENOENT);
        makeOwnerOnlyFolder(path);
        co_return QDir::cleanPath(path);
    } catch (const std::exception &e) {
        kAppEntryLog.warning(QStringLiteral("no support directory: ") + describeError(e));
        co_return std::nullopt;
    }
}

void runAppUi(StartupState &state)
{
    if (!state.engine)
        state.engine = std::make_unique<QQmlApplicationEngine>();
    QQmlApplicationEngine &engine = *state.engine;
    // QML's own warnings belong in the app log, not only on the console.
    engine.setOutputWarningsToStandardError(false);
    QObject::connect(&engine, &QQmlEngine::warnings, &engine, [](const QList<QQmlError> &warnings) {
        for (const QQmlError &w : warnings)
            kQmlLog.warning(w.toString());
    });
    QObject *i18n = showRootView(engine, state.translations.get(), state.appRoot.get());
    if (state.appRoot)
        followDesktopColorScheme(*state.appRoot->ui()->theme());
    Q_UNUSED(i18n);
    const auto roots = engine.rootObjects();
    auto *window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.constFirst());
    if (!window)
        throw StateError(QStringLiteral("the main window could not be created"));
    state.window = window;
}

QObject *showRootView(QQmlApplicationEngine &engine, QObject *translationLoader, AppRoot *root)
{
    engine.addImportPath(QString::fromLatin1(kQmlImportPath));
    // The screens are drawn in the Material style, coloured by the theme; it
    // must be chosen before the first control is made.
    if (QQuickStyle::name().isEmpty())
        QQuickStyle::setStyle(QStringLiteral("Material"));
    // Decided before the first window is made: a machine whose OpenGL is a
    // software rasterizer draws the scenes with Qt Quick's software renderer.
    applySceneRenderer();
    // Text in the platform's own glyphs: sharp at the small sizes a desktop
    // window shows, and far cheaper to draw than scalable outlines where the
    // scene is drawn without a GPU (each frame of the connected view draws
    // some hundred words over its glow).
    QQuickWindow::setTextRenderType(QQuickWindow::NativeTextRendering);
    // Small pictures (flags, icons, the orb's discs) share one texture, which
    // the scene graph sizes from the window: 2048 x 1024 (8 MiB) for the
    // first window, 4096 x 2048 (32 MiB) for a large one, far beyond what
    // the screens show. A quarter of a megapixel holds them; a picture that
    // does not fit gets a texture of its own.
    for (const char *side : {"QSG_ATLAS_WIDTH", "QSG_ATLAS_HEIGHT"})
        if (!qEnvironmentVariableIsSet(side))
            qputenv(side, "512");
    if (!engine.imageProvider(QStringLiteral("lumaris")))
        engine.addImageProvider(QStringLiteral("lumaris"), new PictureProvider());
    Icons::loadFont();
    QQmlComponent translator(&engine, QUrl(QString::fromLatin1(kTranslatorView)));
    QObject *i18n = translator.createWithInitialProperties(
        {{QStringLiteral("loader"), QVariant::fromValue<QObject *>(translationLoader)}});
    if (!i18n)
        throw StateError(QStringLiteral("the translations could not be bound: ") + translator.errorString());
    i18n->setParent(&engine);
    engine.rootContext()->setContextProperty(QStringLiteral("i18n"), i18n);
    if (root) {
        root->ui()->setTranslator(translationLoader);
        engine.setInitialProperties({{QStringLiteral("root"), QVariant::fromValue<QObject *>(root)}});
    }
    engine.load(QUrl(QString::fromLatin1(kRootView)));
    return i18n;
}

QQuickWindow *showStartupProblem(QQmlApplicationEngine &engine, const QString &sentence)
{
    engine.addImportPath(QString::fromLatin1(kQmlImportPath));
    if (QQuickStyle::name().isEmpty())
        QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlComponent view(&engine, QUrl(QString::fromLatin1(kStartupProblemView)));
    QObject *made = view.createWithInitialProperties({{QStringLiteral("message"), sentence}});
    auto *window = qobject_cast<QQuickWindow *>(made);
    if (!window) {
        kAppEntryLog.warning(QStringLiteral("the start-up problem window could not be made: ") + view.errorString());
        delete made;
        return nullptr;
    }
    static_cast<QObject *>(window)->setParent(&engine);
    return window;
}

// What a start that failed tells the user in a sentence of its own, or
// nothing (the log says what failed).
static QString startupProblemSentence(const StartupState &state, std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const MissingBuildKeyError &) {
        const QString key = QString::fromLatin1(MissingBuildKeyError::kSentenceKey);
        const QString translated = state.translations ? state.translations->tr(key) : QString();
        return translated.isEmpty() || translated == key ? QString::fromLatin1(MissingBuildKeyError::kSentence) : translated;
    } catch (...) {
    }
    return {};
}

// A later start's arguments: the window comes to the front, and a link among
// them is handled as one pushed while the app runs.
static void takeHandOver(StartupState &state, const QStringList &arguments)
{
    if (state.window) {
        state.window->show();
        state.window->raise();
        state.window->requestActivate();
    }
    const QString route = launchRouteOf(arguments);
    if (state.links && route != QStringLiteral("/"))
        state.links->pushRoute(route);
}

// The app's main with the local world of a development build, when one is named.
static QCoro::Task<> startIn(StartupState &state, QStringList args)
{
    StartupPlatform platform;
    if (AppFlavor::current().has(Feature::localApi)) {
        if (const std::optional<QString> world = localWorldFile(args)) {
            platform.compose = readLocalWorld(*world);
            kAppEntryLog.info(QStringLiteral("running in the local world of ") + *world);
        }
    }
    // The program starts the automation server (development builds only;
    // release builds hold none of it), where the world says or on its port.
    if (!platform.compose.automation)
        platform.compose.automation = AutomationPlace{};
    // Named first: GCC 12 mishandles class temporaries inside co_await.
    QStringList rest = withoutLocalWorld(std::move(args));
    QCoro::Task<> starting = appMain(state, std::move(rest), std::move(platform));
    co_await std::move(starting);
}

int runApp(const QStringList &args, std::unique_ptr<InstanceGuard> guard)
{
    StartupState state;
    bool failed = false;
    // Later starts are taken from now on; what they hand over waits until
    // the window and the link handling exist.
    if (guard)
        guard->listen();
    // Started from the running loop, so that a failure can end it.
    QTimer::singleShot(0, [&]() {
        auto started = SharedFuture<void>::fromTask(startIn(state, args));
        started.onReady([&state, &failed, &guard, started]() {
            if (!started.hasError()) {
                if (guard)
                    guard->setHandler([&state](const QStringList &arguments) { takeHandOver(state, arguments); });
                return;
            }
            // Never a silent process without a window: the failure reaches
            // the console even when it came before logging was installed.
            if (!state.loggingInstalled) {
                installLogging(std::nullopt);
                state.loggingInstalled = true;
            }
            kAppEntryLog.severe(QStringLiteral("start-up failed"), started.error());
            failed = true;
            if (const QString sentence = startupProblemSentence(state, started.error()); !sentence.isEmpty()) {
                std::fprintf(stderr, "lumaris: %s\n", qPrintable(sentence));
                if (!state.engine)
                    state.engine = std::make_unique<QQmlApplicationEngine>();
                // Closing the window (the last one) ends the loop.
                if (showStartupProblem(*state.engine, sentence))
                    return;
            }
            QCoreApplication::exit(1);
        });
    });
    const int code = QCoreApplication::exec();
    // The loop has ended (the window closed): the quit path runs on a loop
    // of its own, then `state` frees the services.
    QEventLoop quitting;
    const auto done = SharedFuture<void>::fromTask(shutDownApp(state));
    done.onReady([&quitting] { quitting.quit(); });
    if (!done.isReady())
        quitting.exec();
    if (done.hasError())
        kAppEntryLog.severe(QStringLiteral("quitting failed"), done.error());
    return failed ? 1 : code;
}

} // namespace lumaris::app
