// local_world: the app in a world of its own on this machine (`make run`).
//
//   local_world --app <lumaris> [--uid <n> --gid <n>] [--logs <folder>]
//
// Builds the main-road world of the end-to-end tests with a small fleet of
// several countries (real OpenVPN servers in network namespaces, echo and
// DNS services behind them), starts the stand-in API on localhost:18080 and
// `lumaris-helper run -dev` in the client namespace, and then the app there,
// as the user `--uid`/`--gid` names, with its data in a folder of its own.
// When the app ends, or on Ctrl-C, everything is taken down again: the app,
// the helper, the servers, the namespaces with their nftables tables, and
// the folders. The app's and the helper's logs are kept in `--logs`.
//
// Needs root (network namespaces); scripts/run-world.sh asks for sudo.

#include <lumaris_e2e/local_fleet.h>

#include <lumaris_base/json.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QEventLoop>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>
#include <cstdio>
#include <map>

#include <fcntl.h>
#include <unistd.h>

using namespace lumaris;
using namespace lumaris::helper::e2e;

namespace {

volatile std::sig_atomic_t g_stop = 0;
// Written by the stop signals, so that the event loop wakes for them.
int g_stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    g_stop = 1;
    const char byte = 1;
    static_cast<void>(!::write(g_stopPipe[1], &byte, 1));
}

// The stand-in API where development builds look for it.
constexpr int kApiPort = 18080;
constexpr auto kApiBase = "http://localhost:18080";

void say(const QString &text)
{
    std::printf("local world: %s\n", qPrintable(text));
    std::fflush(stdout);
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Hands a file or folder we made to the user the app runs as.
void handOver(const QString &path, uid_t uid, gid_t gid)
{
    if (::chown(QFile::encodeName(path).constData(), uid, gid) != 0)
        say(QStringLiteral("cannot hand %1 to the user: %2").arg(path, QString::fromLocal8Bit(strerror(errno))));
}

void copyLog(const QString &from, const QString &to)
{
    QFile::remove(to);
    if (QFileInfo::exists(from))
        QFile::copy(from, to);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments().mid(1);
    auto option = [&](const QString &name) {
        const qsizetype i = args.indexOf(name);
        return i >= 0 ? args.value(i + 1) : QString();
    };
    const QString appProgram = option(QStringLiteral("--app"));
    if (appProgram.isEmpty() || !QFileInfo(appProgram).isExecutable()) {
        std::fprintf(stderr, "usage: local_world --app <lumaris> [--uid <n> --gid <n>] [--logs <folder>]\n");
        return 2;
    }
    const uid_t uid = option(QStringLiteral("--uid")).isEmpty() ? ::getuid() : uid_t(option(QStringLiteral("--uid")).toUInt());
    const gid_t gid = option(QStringLiteral("--gid")).isEmpty() ? ::getgid() : gid_t(option(QStringLiteral("--gid")).toUInt());
    const QString logs = option(QStringLiteral("--logs"));
    if (const QString why = whyNoMainRoadWorld(); !why.isEmpty()) {
        std::fprintf(stderr, "local world: %s\n", qPrintable(why));
        return 2;
    }
    if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "local world: no pipe for the stop signals\n");
        return 1;
    }
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, onStopSignal);

    say(QStringLiteral("building the namespaces and the OpenVPN servers..."));
    MainRoadWorld world;
    if (!world.ok()) {
        say(world.error());
        return 1;
    }
    QString error;
    const auto fleet = buildLocalFleet(world, error, [] { return g_stop != 0; });
    if (!fleet) {
        say(error);
        return 1;
    }
    const std::map<QString, QString> &countryOfHost = fleet->countryOfHost;

    // The app's folder: its data, settings and runtime folder, the world's
    // file and the echo services' CA, all the user's; removed at the end.
    QTemporaryDir run(QDir::tempPath() + QStringLiteral("/lumaris-world-XXXXXX"));
    if (!run.isValid()) {
        say(QStringLiteral("no temporary folder"));
        return 1;
    }
    if (!world.startApi(fleet->file, kApiPort)) {
        say(world.error());
        return 1;
    }
    if (!world.startHelper()) {
        say(QStringLiteral("the helper did not start: ") + (world.helper() ? world.helper()->log().right(2000) : QString()));
        return 1;
    }

    const QString caFile = run.filePath(QStringLiteral("echo-ca.pem"));
    const Json worldFile = localWorldFile(world, QString::fromLatin1(kApiBase), caFile);
    const QString worldPath = run.filePath(QStringLiteral("world.json"));
    writeFile(worldPath, toJsonBytes(worldFile));
    QStringList userFolders{run.path()};
    for (const char *sub : {"data", "config", "cache", "runtime"}) {
        const QString path = run.filePath(QString::fromLatin1(sub));
        QDir().mkpath(path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        userFolders << path;
    }
    for (const QString &path : userFolders + QStringList{caFile, worldPath})
        handOver(path, uid, gid);

    for (const ExitServer &s : world.servers())
        say(QStringLiteral("  %1 server %2 (%3), exit %4").arg(countryOfHost.at(s.host), s.endpointText(), s.city, s.exitIp));
    say(QStringLiteral("  stand-in API %1, helper on 127.0.0.1:%2, both in namespace %3")
            .arg(QString::fromLatin1(kApiBase))
            .arg(world.helper()->port())
            .arg(world.netns().clientNs()));
    say(QStringLiteral("  your own address there: %1").arg(QString::fromLatin1(MainRoadWorld::kClientPublicIp)));

    // The app in the client namespace, as the user. The runtime folder is its
    // own, so that a Lumaris the user runs besides takes no links from it.
    QProcessEnvironment env;
    const QProcessEnvironment outside = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "XAUTHORITY", "LANG", "LC_ALL", "LANGUAGE", "PATH", "QT_QPA_PLATFORM"})
        if (outside.contains(QString::fromLatin1(name)))
            env.insert(QString::fromLatin1(name), outside.value(QString::fromLatin1(name)));
    if (outside.contains(QStringLiteral("WAYLAND_DISPLAY"))) {
        QString wayland = outside.value(QStringLiteral("WAYLAND_DISPLAY"));
        if (!wayland.startsWith(QLatin1Char('/')))
            wayland = outside.value(QStringLiteral("XDG_RUNTIME_DIR")) + QLatin1Char('/') + wayland;
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), wayland);
    }
    env.insert(QStringLiteral("HOME"), run.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), run.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), run.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), run.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), run.filePath(QStringLiteral("runtime")));
    const bool display = env.contains(QStringLiteral("DISPLAY")) || env.contains(QStringLiteral("WAYLAND_DISPLAY"));
    if (!display)
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    QStringList command{QStringLiteral("netns"), QStringLiteral("exec"), world.netns().clientNs()};
    if (uid != 0)
        command << QStringLiteral("/usr/bin/setpriv") << QStringLiteral("--reuid=%1").arg(uid)
                << QStringLiteral("--regid=%1").arg(gid) << QStringLiteral("--init-groups") << QStringLiteral("--");
    command << QFileInfo(appProgram).absoluteFilePath() << QStringLiteral("--world") << worldPath;
    const QString appLog = run.filePath(QStringLiteral("data/Lumaris/Lumaris/logs/app.log"));
    const QString consoleLog = run.filePath(QStringLiteral("app-console.log"));
    QProcess app;
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.setStandardOutputFile(consoleLog);
    app.start(QStringLiteral("/usr/sbin/ip"), command);
    if (!app.waitForStarted(5000)) {
        say(QStringLiteral("the app did not start: ") + app.errorString());
        return 1;
    }
    say(display ? QStringLiteral("the app is open; close its window (or press Ctrl-C here) to take the world down")
                : QStringLiteral("no display: the app runs offscreen; its log is %1 (Ctrl-C ends it)").arg(appLog));

    // Wait on events only: the app's end, a stop signal, and what the
    // world's own services (the echo and DNS services in this process, the
    // output of the helper and the servers) are asked meanwhile. Idle, the
    // world takes no CPU.
    QEventLoop waiting;
    QObject::connect(&app, &QProcess::finished, &waiting, &QEventLoop::quit);
    QSocketNotifier stopSignal(g_stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopSignal, &QSocketNotifier::activated, &waiting, &QEventLoop::quit);
    if (app.state() != QProcess::NotRunning && !g_stop)
        waiting.exec();
    int code = 0;
    if (app.state() != QProcess::NotRunning) {
        say(QStringLiteral("stopping the app"));
        app.terminate();
        if (!app.waitForFinished(5000)) {
            app.kill();
            app.waitForFinished(5000);
        }
    } else {
        code = app.exitStatus() == QProcess::NormalExit ? app.exitCode() : 1;
        say(QStringLiteral("the app ended with %1").arg(code));
    }

    if (!logs.isEmpty() && QDir().mkpath(logs)) {
        const QDir to(logs);
        copyLog(appLog, to.filePath(QStringLiteral("app.log")));
        copyLog(consoleLog, to.filePath(QStringLiteral("app-console.log")));
        writeFile(to.filePath(QStringLiteral("helper.log")), world.helper()->log().toUtf8());
        for (const char *name : {"app.log", "app-console.log", "helper.log"})
            if (QFileInfo::exists(to.filePath(QString::fromLatin1(name))))
                handOver(to.filePath(QString::fromLatin1(name)), uid, gid);
        handOver(logs, uid, gid);
        say(QStringLiteral("logs of this run: %1").arg(logs));
    }
    say(QStringLiteral("taking the world down"));
    return code;
}
