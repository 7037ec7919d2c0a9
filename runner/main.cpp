// `lumaris`: the program the user starts. It makes the Qt GUI application,
// hands its arguments (without the program's name) to the app and returns the
// app's exit code: 1 when the app could not start or open its window.

#include <core/app_entry.h>

#include <QGuiApplication>

namespace {

// Without a display server the program still runs, drawing offscreen. This is
// the program's business, not the app's: the app reads no environment.
void chooseOffscreenWithoutDisplay()
{
    const bool haveDisplay = qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
    if (!haveDisplay && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace

int main(int argc, char **argv)
{
    chooseOffscreenWithoutDisplay();
    QGuiApplication application(argc, argv);
    return lumaris::app::runApp(QGuiApplication::arguments().mid(1));
}
