/*
 * Runs a Qt test object against an X server started for this process, and gives tests the means to
 * find, click, scroll and photograph items. runWindowTests keeps the order: crash handler,
 * display, environment, the optional session bus, and only then the application, because Qt reads
 * the environment when that is made. Both servers are forked children that report through a pipe,
 * read by readFirstLine, and are ended by stopChild. The item helpers rest on one search of the
 * item tree and on isShown.
 */
#include "window_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <memory>
#include <vector>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumaris::testing {
namespace {

constexpr int kDisplayWaitMs = 15000;
constexpr int kBusWaitMs = 15000;
constexpr int kReaderWaitMs = 60000;
// Shared by the whole process: a test that changes it leaves it changed for the tests that run
// after it.
bool g_motionReduced = true;

// Depth first, a parent before its children. `item` itself is compared too. With `firstOnly`, the
// check at the top ends the remaining calls as soon as one item is found.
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

// Reads what a child writes to `fd` up to its first line end, for at most
// `limitMs`; closes `fd`.
QByteArray readFirstLine(int fd, int limitMs)
{
    QByteArray line;
    QElapsedTimer waited;
    waited.start();
    while (!line.endsWith('\n')) {
        // Worked out anew each round, so that bytes trickling in one by one cannot stretch the
        // wait beyond `limitMs`.
        const int left = limitMs - int(waited.elapsed());
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, left);
        // A signal that interrupts the poll is no answer; the loop goes round with the time that
        // is left.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // Zero means that every write end is closed, as when the child could not run its program
        // and exited. The wait then ends early.
        if (n <= 0)
            break;
        line.append(buffer, n);
    }
    // After a timeout or an early end the line may be empty or partial, without its line end.
    close(fd);
    return line;
}

// Asks with SIGTERM, looks 200 times at 10 ms intervals (about 2 s), then kills. The pid becomes
// -1, so a second call, such as the destructor's after stop(), does nothing.
void stopChild(pid_t &pid)
{
    // kill() takes 0 and negative numbers as groups of processes, so a child that was never
    // started must not get that far.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
}

// ---- A crash ends the test at once, with its stack ----

// Written to before a crash, so that printing the stack needs no memory.
char g_crashStack[64 * 1024];

void writeText(const char *text) { [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, text, strlen(text)); }

void onCrash(int signal)
{
    // Only async-signal-safe calls: a crashed heap may hold its lock.
    char number[12];
    // The digits are written from the end backwards, as no formatting function may be used here.
    // For signal 11 they land at 10 and 9, and the text starts at `number + 9`.
    int at = int(sizeof number) - 1;
    number[at] = '\0';
    int value = signal;
    do {
        number[--at] = char('0' + value % 10);
        value /= 10;
    } while (value > 0 && at > 0);
    writeText("\n=== window test crashed: signal ");
    writeText(number + at);
    writeText(" (");
    writeText(strsignal(signal));
    writeText("), stack:\n");
    void *frames[128];
    const int count = backtrace(frames, 128);
    // Writes straight to the descriptor, where backtrace_symbols would allocate its result.
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    writeText("===\n");
    ::signal(signal, SIG_DFL);
    // The signal is blocked while its handler runs, so this one arrives when the handler returns.
    // With the default action restored, it ends the process, and the parent sees a death by that
    // signal.
    raise(signal);
}

// In place of the test library's own crash handler, which asks a debugger
// for every thread's full stack and can take many minutes on a loaded
// machine.
void installCrashHandler()
{
    void *warmUp[2];
    backtrace(warmUp, 2); // loads what backtrace needs now, not in the handler
    stack_t stack{};
    // After a stack overflow the normal stack has no room for a handler, so it gets this one.
    // SA_ONSTACK below is what makes the handlers use it.
    stack.ss_sp = g_crashStack;
    stack.ss_size = sizeof g_crashStack;
    sigaltstack(&stack, nullptr);
    struct sigaction action{};
    action.sa_handler = onCrash;
    // SA_RESETHAND restores the default action on entry, so the same fault inside the handler ends
    // the process and does not call the handler again.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigaction(s, &action, nullptr);
}

} // namespace

// ---- The display ----

XvfbDisplay::~XvfbDisplay() { stop(); }

// Blocks until the server has reported its display number or the time is up. On success name() is
// ready for useDisplay.
bool XvfbDisplay::start(QSize screen, int dpi)
{
    int fds[2];
    // Both ends close when the child runs its program. Only the copy made with dup below stays
    // open in the server, so the pipe ends when the server does.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("pipe: ") + QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    // For example "1600x1200x24": width, height and colour depth in bits.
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
        // If the parent died between fork and prctl, no death signal would ever come. A changed
        // parent pid gives that case away.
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
        // Reached only when execlp failed. _exit leaves out the exit handlers and buffered output
        // copied from the test process.
        _exit(127);
    }
    // While this process held a write end, the pipe could not reach its end, and a server that
    // failed at once would cost the full wait.
    close(fds[1]);
    m_pid = pid;

    const QByteArray number = readFirstLine(fds[0], kDisplayWaitMs);
    bool ok = false;
    const int display = number.trimmed().toInt(&ok);
    // The line end proves that the number is complete: without it, a "1" might be the start of
    // "12".
    if (!number.endsWith('\n') || !ok) {
        m_error = QStringLiteral("Xvfb gave no display number (is the package xvfb installed?)");
        stop();
        return false;
    }
    m_name = QStringLiteral(":") + QString::number(display);
    return true;
}

void XvfbDisplay::stop() { stopChild(m_pid); }

// ---- The accessibility bus ----

AccessibilityBus::~AccessibilityBus() { stop(); }

// Brings up the bus first, then points the environment at it, then runs the reader's "enable"
// against it. The environment changes stay in place after stop().
bool AccessibilityBus::start()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("pipe: ") + QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        m_error = QStringLiteral("fork: ") + QString::fromLocal8Bit(strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // unshare dies with the test; the bus (the namespace's first
        // process) dies with unshare, and every process the bus started
        // (the accessibility bus and its registry) with the namespace.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        const int out = dup(fds[1]); // without close-on-exec: the bus writes its address here
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        const QByteArray print = "--print-address=" + QByteArray::number(out);
        // --nofork keeps the daemon as the first process of the namespace. If it went to the
        // background, that first process would exit and the kernel would end the whole namespace.
        execlp("unshare", "unshare", "--pid", "--fork", "--kill-child", "dbus-daemon", "--session", "--nofork",
               "--nopidfile", print.constData(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    m_pid = pid;
    const QByteArray address = readFirstLine(fds[0], kBusWaitMs).trimmed();
    if (address.isEmpty()) {
        m_error = QStringLiteral("dbus-daemon gave no address (are dbus-daemon and at-spi2-core installed?)");
        stop();
        return false;
    }
    // Has to be set before the fork below, since the reader inherits it. The application made
    // later finds the same bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    // An inherited address could lead to the accessibility bus of the surrounding desktop.
    qunsetenv("AT_SPI_BUS_ADDRESS");
    qunsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    // A screen reader starts with the session and says so on the bus (no
    // application object exists yet: a plain child process).
    const pid_t reader = fork();
    if (reader == 0) {
        execl(LUMARIS_ATSPI_READER, LUMARIS_ATSPI_READER, "enable", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The value -1 does not read as a normal exit, so a reader that has not ended within the wait
    // counts as failed below.
    int status = -1;
    QElapsedTimer waited;
    waited.start();
    while (reader > 0 && waitpid(reader, &status, WNOHANG) == 0 && waited.elapsed() < kBusWaitMs)
        usleep(10000);
    if (reader <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (reader > 0 && waited.elapsed() >= kBusWaitMs) {
            // A reader that still hangs is killed and then waited for, so that no zombie is left
            // behind.
            kill(reader, SIGKILL);
            waitpid(reader, &status, 0);
        }
        m_error = QStringLiteral("the accessibility bus did not start (see the reader's message above)");
        stop();
        return false;
    }
    return true;
}

void AccessibilityBus::stop() { stopChild(m_pid); }

// Needs a running application, as its name is what the reader looks for. The reader's questions
// come back to this very process, so a blocking wait would leave them unanswered until the calls
// timed out.
QList<AccessibleNode> readAccessibleTree(QString *error)
{
    QProcess reader;
    reader.start(QStringLiteral(LUMARIS_ATSPI_READER), {QStringLiteral("tree"), QCoreApplication::applicationName()});
    // The window answers the reader's questions: the event loop runs.
    QElapsedTimer waited;
    waited.start();
    while (reader.state() != QProcess::NotRunning && waited.elapsed() < kReaderWaitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    if (reader.state() != QProcess::NotRunning) {
        reader.kill();
        reader.waitForFinished();
        if (error)
            *error = QStringLiteral("the reader took more than %1 s").arg(kReaderWaitMs / 1000);
        return {};
    }
    if (reader.exitStatus() != QProcess::NormalExit || reader.exitCode() != 0) {
        if (error)
            *error = QString::fromLocal8Bit(reader.readAllStandardError()).trimmed();
        return {};
    }
    QList<AccessibleNode> nodes;
    const QList<QByteArray> lines = reader.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        const QStringList f = QString::fromUtf8(line).split(QLatin1Char('\t'));
        // Splitting keeps empty fields, so an object without states, name or description still has
        // five. The empty piece after the last line end has one and is dropped.
        if (f.size() < 5)
            continue;
        AccessibleNode n;
        n.depth = f.at(0).toInt();
        n.role = f.at(1);
        // Without SkipEmptyParts, an object without states would get a list holding one empty
        // string.
        n.states = f.at(2).split(QLatin1Char(','), Qt::SkipEmptyParts);
        n.name = f.at(3);
        n.description = f.at(4);
        nodes << n;
    }
    if (nodes.isEmpty() && error)
        *error = QStringLiteral("the reader found no objects");
    return nodes;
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
    // Scale factors from the developer's own desktop would change every size and click position.
    qunsetenv("QT_SCALE_FACTOR");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    qunsetenv("WAYLAND_DISPLAY");
}

int runWindowTests(int argc, char **argv, const std::function<QObject *()> &makeTest, QSize screen)
{
    return runWindowTests(argc, argv, makeTest, WindowTestOptions{.screen = screen});
}

// Answers QTest's result, or 1 when the display or the bus does not start; in that case makeTest
// is not called.
int runWindowTests(int argc, char **argv, const std::function<QObject *()> &makeTest, const WindowTestOptions &options)
{
    installCrashHandler();
    XvfbDisplay display;
    // A screen tour photographs windows 2,500 px wide.
    const bool touring = qEnvironmentVariableIntValue("LUMARIS_SCREEN_TOUR") == 1;
    // expandedTo takes the larger value of each side: 1600x1200 becomes 2600x1500, and 3000x1000
    // becomes 3000x1500.
    if (!display.start(touring ? options.screen.expandedTo(QSize(2600, 1500)) : options.screen)) {
        std::fprintf(stderr, "window tests: %s\n", qPrintable(display.error()));
        return 1;
    }
    useDisplay(display);
    AccessibilityBus bus;
    if (options.screenReader && !bus.start()) {
        std::fprintf(stderr, "window tests: %s\n", qPrintable(bus.error()));
        return 1;
    }
    // Our handler prints the stack; the test library's would wait for a
    // debugger.
    std::vector<char *> args(argv, argv + argc);
    // An array and not a literal, because argv holds pointers to writable characters.
    char noCrashHandler[] = "-nocrashhandler";
    args.push_back(noCrashHandler);
    int count = int(args.size());
    int code = 1;
    {
        // The block destroys the test object first and then the application, both before the
        // servers stop. An application still alive would lose its X connection.
        QGuiApplication app(argc, argv);
        std::unique_ptr<QObject> test(makeTest());
        code = QTest::qExec(test.get(), count, args.data());
    }
    bus.stop();
    display.stop();
    return code;
}

bool testMotionReduced() { return g_motionReduced; }
void setTestMotionReduced(bool reduced) { g_motionReduced = reduced; }

// ---- The translator ----

QString KeyTranslator::render(const QString &key, const QVariantMap &args) { return key + renderArgs(args); }

QString KeyTranslator::renderPlural(const QString &key, double count, const QVariantMap &args)
{
    // A count of 3 with {n: 3} gives "key#3{n=3}", and 2.5 gives "key#2.5". The number does not
    // depend on the locale.
    return key + QLatin1Char('#') + QString::number(count) + renderArgs(args);
}

// The loader is called by method name, so it needs no common base class, only an invokable tr with
// these argument types. If the call does not go through, the text stays empty. Once the loader is
// destroyed, the QPointer is null and keys are rendered again.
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

// Null brings the keys back. locale() answers from the loader while there is one, so its value can
// change here too.
void KeyTranslator::setWording(QObject *loader)
{
    if (loader == m_wording)
        return;
    m_wording = loader;
    // Every text bound to the locale is made again.
    emit localeChanged();
}

// While a loader is set, locale() answers from it, and the value stored here shows only after the
// loader is cleared.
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
    // value(0) of an empty list is a null pointer, which is the answer for "not found".
    return found.value(0);
}

QQuickItem *findItemIn(QQuickItem *root, const QString &name)
{
    QList<QQuickItem *> found;
    // `root` is compared too, so it is returned itself when it bears the name.
    collect(root, name, found, true);
    return found.value(0);
}

// Passes over hidden items of the same name, where findItem would stop at the first one, shown or
// not.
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
    // An item's opacity does not include that of its parents, so the whole chain has to be
    // checked.
    for (const QQuickItem *i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() <= 0.0)
            return false;
    // Laid out beyond the window's edge, nobody sees it.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    // In a window 800 wide, an item 100 wide at x = 740 has its centre at 790 and counts as shown;
    // at x = 760 the centre is at 810 and it does not.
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

// Runs the event loop until a frame is swapped or the limit passes; false means that no frame came
// in time.
bool waitForFrame(QQuickWindow *window, int limitMs)
{
    if (!window)
        return false;
    bool drawn = false;
    const auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&drawn] { drawn = true; });
    // A window in which nothing changes draws no frame, so one is asked for, after the signal is
    // connected.
    window->update();
    QElapsedTimer t;
    t.start();
    while (!drawn && t.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    // The lambda refers to the local `drawn`, so it must not stay connected after this function
    // returns.
    QObject::disconnect(connection);
    return drawn;
}

bool scrollTo(QQuickItem *view, QQuickItem *item)
{
    if (!view || !item || !view->window())
        return false;
    waitForFrame(view->window());
    auto *content = view->property("contentItem").value<QQuickItem *>();
    // Content shorter than the view would give a negative end; with 0 the bounds of the clamp
    // below stay in order.
    const qreal end = std::max(0.0, view->property("contentHeight").toReal() - view->height());
    // Measured in the content's own coordinates, so the current scroll position does not matter.
    // An item at 900 in a view 600 high gives 900 - 200 = 700; with content 1000 high, the clamp
    // makes that 400.
    const qreal y = item->mapToItem(content, QPointF(0, 0)).y() - view->height() / 3;
    view->setProperty("contentY", std::clamp(y, 0.0, end));
    return waitForFrame(view->window());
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
    // Lets changes made just before the call reach the picture.
    waitForFrame(window);
    const QImage picture = window->grabWindow();
    if (picture.isNull())
        return {};
    const QString folder = screenshotFolder();
    // Makes missing parent folders as well, and does no harm when the folder is already there.
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
    return picture.save(path) ? path : QString();
}

} // namespace lumaris::testing
