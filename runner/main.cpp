// `lumaris`: the program the user starts. It makes the Qt GUI application,
// hands its arguments (without the program's name) to the app and returns the
// app's exit code: 1 when the app could not start or open its window.
//
// SIGINT and SIGTERM quit the app as closing its window does.
//
// One app per user: a start while the app already runs hands its arguments
// (a link) to that app and ends with 0, before any window or helper
// connection exists.

#include <app/app_entry.h>
#include <links/single_instance.h>

#include <QGuiApplication>
#include <QIcon>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

// SIGINT and SIGTERM (Ctrl-C, a session's end, `make run` taking its world
// down) end the event loop as closing the window does, so that the app's
// quit path writes what is pending. Only the first one counts: a second must
// not cut that path short.
void quitOnSignals(QCoreApplication &application)
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [notifier] {
        char byte = 0;
        while (::read(g_signalPipe[0], &byte, 1) > 0) {
        }
        notifier->setEnabled(false);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = [](int) {
        const char byte = 1;
        static_cast<void>(!::write(g_signalPipe[1], &byte, 1));
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// Without a display server the program still runs, drawing offscreen. This is
// the program's business, not the app's: the app reads no environment.
void chooseOffscreenWithoutDisplay()
{
    const bool haveDisplay = qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
    if (!haveDisplay && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

QStringList argumentsOf(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return args;
}

} // namespace

int main(int argc, char **argv)
{
    using lumaris::app::InstanceClaim;
    InstanceClaim claim = lumaris::app::claimInstance(argumentsOf(argc, argv));
    switch (claim.outcome) {
    case InstanceClaim::Outcome::handedOver:
        std::fprintf(stderr, "lumaris: %s\n", qPrintable(claim.detail));
        return 0;
    case InstanceClaim::Outcome::noAnswer:
        std::fprintf(stderr, "lumaris: %s\n", qPrintable(claim.detail));
        return 1;
    case InstanceClaim::Outcome::alone:
        std::fprintf(stderr, "lumaris: %s\n", qPrintable(claim.detail));
        break;
    case InstanceClaim::Outcome::first:
        break;
    }
    chooseOffscreenWithoutDisplay();
    QGuiApplication application(argc, argv);
    quitOnSignals(application);
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/hicolor/%1x%1/apps/lumaris.png").arg(size), QSize(size, size));
    QGuiApplication::setWindowIcon(icon);
    return lumaris::app::runApp(QGuiApplication::arguments().mid(1), std::move(claim.guard));
}
