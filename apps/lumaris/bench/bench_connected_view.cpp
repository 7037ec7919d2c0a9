// The connected view's cost on an X server of its own (Xvfb, as the window
// tests use): the CPU the process spends over a measured span while the
// view shows a live tunnel (one new traffic sample a second, as the tunnel
// monitor gives them), its frames and its resident memory. The reference is
// a bare Qt Quick window of the same size with one animated rectangle,
// drawn by the software renderer as the app draws here (no GPU), measured
// the same way; scripts/bench_screens.sh runs them all and prints the goals.
//
//   bench_connected_view reference|motion-on|motion-off [seconds] [WIDTHxHEIGHT]
//
// Prints one line: "<mode> cpu=<percent of one core> rss_mib=<MiB> fps=<frames a second>",
// and for the connected view "orb_fps=<..> glow_fps=<..>": the frames a second
// that showed the orb's pulse, or the glow's drift, moved on from the frame
// before (the window's own frames also count the timer and the samples).
// The window is 1180x860 unless a size is given (the screen is made large
// enough for it).

#include <fakes/screen_world.h>

#include <window_harness.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::app::testing;

namespace {

constexpr int kSettleMs = 2000;
QSize g_window(1180, 860);

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double rssMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

// Runs the event loop for a span as the app does (QTest::qWait would wake
// it every 10 ms, which costs CPU of its own and delays frames).
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Frames drawn during the span: all of them, and those that showed a part
// moved on from the frame before (a property of its view read at each frame).
struct Part {
    QQuickItem *item = nullptr;
    const char *property = nullptr;
    QVariant last;
    int frames = 0;
    void frameShown()
    {
        if (!item)
            return;
        const QVariant now = item->property(property);
        frames += now != last ? 1 : 0;
        last = now;
    }
};
int g_frames = 0;
double g_span = 1;
Part g_orb, g_glow;

void countPart(QQuickItem *root, const char *name, const char *property, Part &part)
{
    part.item = lumaris::testing::findItemIn(root, QString::fromLatin1(name));
    part.property = property;
    if (part.item)
        part.last = part.item->property(property);
    else
        std::fprintf(stderr, "no view %s to count\n", name);
}

double perSecond(int frames) { return frames / g_span; }

// Runs the event loop for the span and answers the CPU share of one core.
double measure(int seconds)
{
    runFor(kSettleMs);
    for (QWindow *w : QGuiApplication::topLevelWindows())
        if (auto *q = qobject_cast<QQuickWindow *>(w))
            QObject::connect(q, &QQuickWindow::frameSwapped, [] {
                ++g_frames;
                g_orb.frameShown();
                g_glow.frameShown();
            });
    const double before = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    runFor(seconds * 1000);
    g_span = double(wall.elapsed()) / 1000.0;
    return (cpuSeconds() - before) / g_span * 100.0;
}

int referenceWindow(int seconds)
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        Window {
            visible: true; color: "white"
            Rectangle {
                width: 120; height: 120; color: "teal"
                NumberAnimation on x { from: 0; to: 1060; duration: 2600; loops: Animation.Infinite }
            }
        })",
                      QUrl());
    std::unique_ptr<QObject> window(component.create());
    if (!window) {
        std::fprintf(stderr, "reference window: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    if (auto *w = qobject_cast<QWindow *>(window.get()))
        w->resize(g_window);
    const double cpu = measure(seconds);
    std::printf("reference cpu=%.1f rss_mib=%.1f fps=%.1f\n", cpu, rssMiB(), perSecond(g_frames));
    return 0;
}

int connectedView(bool motion, int seconds)
{
    lumaris::testing::setTestMotionReduced(!motion);
    ScreenWorld w({.size = g_window});
    w.vpn.current = connectedFacts(w.clock.now());
    if (!w.show()) {
        std::fprintf(stderr, "the connected view did not show\n");
        return 1;
    }
    // A new traffic sample every second, as the tunnel monitor gives them.
    QTimer samples;
    QObject::connect(&samples, &QTimer::timeout, [&w] {
        w.clock.advance(std::chrono::seconds(1));
        w.vpn.update([&w](VpnFacts &f) {
            vpn::TrafficSample s = f.snapshot->samples.last();
            s.time = w.clock.now();
            s.speedIn = (s.speedIn * 7 + 350'000) % 1'500'000;
            s.speedOut = (s.speedOut * 3 + 70'000) % 300'000;
            s.bytesIn += s.speedIn;
            s.bytesOut += s.speedOut;
            f.snapshot->samples.removeFirst();
            f.snapshot->samples << s;
            f.snapshot->bytesIn = s.bytesIn;
            f.snapshot->bytesOut = s.bytesOut;
        });
    });
    samples.start(1000);
    QQuickItem *root = w.window->contentItem();
    countPart(root, "connection-orb", "pulse", g_orb);
    countPart(root, "glow-picture", "loop", g_glow);
    const double cpu = measure(seconds);
    std::printf("%s cpu=%.1f rss_mib=%.1f fps=%.1f orb_fps=%.1f glow_fps=%.1f\n", motion ? "motion-on" : "motion-off",
                cpu, rssMiB(), perSecond(g_frames), perSecond(g_orb.frames), perSecond(g_glow.frames));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    if (argc > 3) {
        const QStringList parts = QString::fromLocal8Bit(argv[3]).split(QLatin1Char('x'));
        if (parts.size() == 2 && parts[0].toInt() > 0 && parts[1].toInt() > 0)
            g_window = QSize(parts[0].toInt(), parts[1].toInt());
    }
    const bool reference = mode == QLatin1String("reference");
    if (!reference && mode != QLatin1String("motion-on") && mode != QLatin1String("motion-off")) {
        std::fprintf(stderr, "usage: bench_connected_view reference|motion-on|motion-off [seconds] [WIDTHxHEIGHT]\n");
        return 2;
    }
    lumaris::testing::XvfbDisplay display;
    if (!display.start(QSize(std::max(1600, g_window.width() + 100), std::max(1200, g_window.height() + 100)))) {
        std::fprintf(stderr, "%s\n", qPrintable(display.error()));
        return 1;
    }
    lumaris::testing::useDisplay(display);
    int code = 0;
    {
        QGuiApplication app(argc, argv);
        code = reference ? referenceWindow(seconds) : connectedView(mode == QLatin1String("motion-on"), seconds);
    }
    display.stop();
    return code;
}
