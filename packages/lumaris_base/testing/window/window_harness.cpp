#include "window_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumaris::testing {
namespace {

constexpr int kDisplayWaitMs = 15000;
bool g_motionReduced = true;

void collect(QQuickItem *item, const QString &name, QList<QQuickItem *> &found, bool firstOnly)
{
    if (!item || (firstOnly && !found.isEmpty()))
        return;
    if (item->objectName() == name)
        found << item;
    for (QQuickItem *child : item->childItems())
        collect(child, name, found, firstOnly);
}

QString renderArgs(const QVariantMap &args)
{
    if (args.isEmpty())
        return {};
    QStringList parts;
    for (auto it = args.cbegin(); it != args.cend(); ++it) // QVariantMap is sorted by key
        parts << it.key() + QLatin1Char('=') + it.value().toString();
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

} // namespace

// ---- The display ----

XvfbDisplay::~XvfbDisplay() { stop(); }

bool XvfbDisplay::start(QSize screen, int dpi)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("pipe: ") + QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    const QByteArray geometry = QByteArray::number(screen.width()) + 'x' + QByteArray::number(screen.height()) + "x24";
    const QByteArray dpiText = QByteArray::number(dpi);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        m_error = QStringLiteral("fork: ") + QString::fromLocal8Bit(strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // The server must not outlive a test that crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        const int out = dup(fds[1]); // without close-on-exec: Xvfb writes the display number here
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        const QByteArray outText = QByteArray::number(out);
        execlp("Xvfb", "Xvfb", "-displayfd", outText.constData(), "-screen", "0", geometry.constData(), "-dpi",
               dpiText.constData(), "-nolisten", "tcp", "-noreset", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    m_pid = pid;

    QByteArray number;
    QElapsedTimer waited;
    waited.start();
    while (!number.endsWith('\n')) {
        const int left = kDisplayWaitMs - int(waited.elapsed());
        if (left <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[16];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, n);
    }
    close(fds[0]);
    bool ok = false;
    const int display = number.trimmed().toInt(&ok);
    if (!number.endsWith('\n') || !ok) {
        m_error = QStringLiteral("Xvfb gave no display number (is the package xvfb installed?)");
        stop();
        return false;
    }
    m_name = QStringLiteral(":") + QString::number(display);
    return true;
}

void XvfbDisplay::stop()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        usleep(10000);
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

void useDisplay(const XvfbDisplay &display)
{
    // ctest asks every test for the offscreen platform; window tests need a
    // real X server and the same pixels everywhere.
    qputenv("DISPLAY", display.name().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QSG_RENDER_LOOP", "basic");
    qputenv("QT_FONT_DPI", "96");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    qunsetenv("QT_SCALE_FACTOR");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    qunsetenv("WAYLAND_DISPLAY");
}

int runWindowTests(int argc, char **argv, const std::function<QObject *()> &makeTest, QSize screen)
{
    XvfbDisplay display;
    // A screen tour photographs windows 2,500 px wide.
    const bool touring = qEnvironmentVariableIntValue("LUMARIS_SCREEN_TOUR") == 1;
    if (!display.start(touring ? screen.expandedTo(QSize(2600, 1500)) : screen)) {
        std::fprintf(stderr, "window tests: %s\n", qPrintable(display.error()));
        return 1;
    }
    useDisplay(display);
    int code = 1;
    {
        QGuiApplication app(argc, argv);
        std::unique_ptr<QObject> test(makeTest());
        code = QTest::qExec(test.get(), argc, argv);
    }
    display.stop();
    return code;
}

bool testMotionReduced() { return g_motionReduced; }
void setTestMotionReduced(bool reduced) { g_motionReduced = reduced; }

// ---- The translator ----

QString KeyTranslator::render(const QString &key, const QVariantMap &args) { return key + renderArgs(args); }

QString KeyTranslator::renderPlural(const QString &key, double count, const QVariantMap &args)
{
    return key + QLatin1Char('#') + QString::number(count) + renderArgs(args);
}

QString KeyTranslator::tr(const QString &key, const QVariantMap &args) const
{
    if (!m_wording)
        return render(key, args);
    QString text;
    QMetaObject::invokeMethod(m_wording.data(), "tr", Qt::DirectConnection, Q_RETURN_ARG(QString, text),
                              Q_ARG(QString, key), Q_ARG(QVariantMap, args));
    return text;
}

QString KeyTranslator::plural(const QString &key, double count, const QVariantMap &args) const
{
    if (!m_wording)
        return renderPlural(key, count, args);
    QString text;
    QMetaObject::invokeMethod(m_wording.data(), "plural", Qt::DirectConnection, Q_RETURN_ARG(QString, text),
                              Q_ARG(QString, key), Q_ARG(double, count), Q_ARG(QVariantMap, args));
    return text;
}

void KeyTranslator::setWording(QObject *loader)
{
    if (loader == m_wording)
        return;
    m_wording = loader;
    // Every text bound to the locale is made again.
    emit localeChanged();
}

void KeyTranslator::setLocale(const QString &locale)
{
    if (locale == m_locale)
        return;
    m_locale = locale;
    emit localeChanged();
}

// ---- Items ----

QList<QQuickItem *> findItems(QQuickWindow *window, const QString &name)
{
    QList<QQuickItem *> found;
    if (window)
        collect(window->contentItem(), name, found, false);
    return found;
}

QQuickItem *findItem(QQuickWindow *window, const QString &name)
{
    QList<QQuickItem *> found;
    if (window)
        collect(window->contentItem(), name, found, true);
    return found.value(0);
}

QQuickItem *findItemIn(QQuickItem *root, const QString &name)
{
    QList<QQuickItem *> found;
    collect(root, name, found, true);
    return found.value(0);
}

QQuickItem *findShown(QQuickWindow *window, const QString &name)
{
    for (QQuickItem *item : findItems(window, name))
        if (isShown(item))
            return item;
    return nullptr;
}

bool isShown(const QQuickItem *item)
{
    if (!item || !item->window() || !item->window()->isVisible())
        return false;
    if (item->width() <= 0 || item->height() <= 0)
        return false;
    for (const QQuickItem *i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() <= 0.0)
            return false;
    // Laid out beyond the window's edge, nobody sees it.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    return QRectF(QPointF(0, 0), item->window()->size()).contains(centre);
}

bool click(QQuickItem *item)
{
    if (!isShown(item))
        return false;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return true;
}

QString textOf(const QQuickItem *item) { return item ? item->property("text").toString() : QString(); }

bool waitForFrame(QQuickWindow *window, int limitMs)
{
    if (!window)
        return false;
    bool drawn = false;
    const auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&drawn] { drawn = true; });
    window->update();
    QElapsedTimer t;
    t.start();
    while (!drawn && t.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    QObject::disconnect(connection);
    return drawn;
}

QString screenshotFolder()
{
    const QString build = qEnvironmentVariable("LUMARIS_BINARY_DIR");
    return QDir(build.isEmpty() ? QDir::currentPath() : build).filePath(QStringLiteral("screenshots"));
}

QString saveScreenshot(QQuickWindow *window, const QString &name)
{
    if (!window)
        return {};
    waitForFrame(window);
    const QImage picture = window->grabWindow();
    if (picture.isNull())
        return {};
    const QString folder = screenshotFolder();
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
    return picture.save(path) ? path : QString();
}

} // namespace lumaris::testing
