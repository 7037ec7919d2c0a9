// `lumaris`: the program the user starts. It makes the Qt GUI application,
// hands its arguments (without the program's name) to the app and returns the
// app's exit code: 1 when the app could not start or open its window.
//
// One app per user: a start while the app already runs hands its arguments
// (a link) to that app and ends with 0, before any window or helper
// connection exists.

#include <core/app_entry.h>
#include <links/single_instance.h>

#include <QGuiApplication>

#include <cstdio>

namespace {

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
    return lumaris::app::runApp(QGuiApplication::arguments().mid(1), std::move(claim.guard));
}
