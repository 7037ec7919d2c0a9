#pragma once
// Tests in real windows: each GUI test binary runs on an X server of its own
// (Xvfb, started with the binary and killed with it), through Qt's xcb
// platform with the basic render loop and a fixed 96 DPI, so that layouts,
// clicks and screenshots are the same on every machine. Items are found by
// objectName in the window's item tree (popups live in the overlay, which is
// part of it), clicked at their centre with QTest, and asked whether a user
// would see them.
//
//     LUMARIS_WINDOW_TEST_MAIN(TestConsentScreen)

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <sys/types.h>

namespace lumaris::testing {

// An Xvfb server on a free display, found with -displayfd. The server dies
// with this object, and with the test process when that dies first.
class XvfbDisplay {
public:
    XvfbDisplay() = default;
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay &) = delete;
    XvfbDisplay &operator=(const XvfbDisplay &) = delete;

    // Starts the server; false (with error()) when it cannot.
    bool start(QSize screen = QSize(1600, 1200), int dpi = 96);
    void stop();
    // ":<n>", once started.
    const QString &name() const { return m_name; }
    const QString &error() const { return m_error; }

private:
    pid_t m_pid = -1;
    QString m_name;
    QString m_error;
};

// A session bus of the test's own with the desktop's accessibility bus
// behind it (at-spi-bus-launcher, started by the bus when first asked), as
// the desktop of a screen-reader user has them. Everything runs in a PID
// namespace of its own, so nothing of it outlives the test, even one that
// crashes.
class AccessibilityBus {
public:
    AccessibilityBus() = default;
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus &) = delete;
    AccessibilityBus &operator=(const AccessibilityBus &) = delete;

    // Starts the bus, points this process at it and tells it that a screen
    // reader runs; false (with error()) when it cannot.
    bool start();
    void stop();
    const QString &error() const { return m_error; }

private:
    pid_t m_pid = -1;
    QString m_error;
};

// One object of a program's accessible tree as a screen reader reads it.
struct AccessibleNode {
    int depth = 0;
    QString role;       // AT-SPI's name: "push button", "check box", "link"
    QStringList states; // AT-SPI's names: "checkable", "checked", "showing"
    QString name;
    QString description;
    bool has(const QString &state) const { return states.contains(state); }
};

// This program's tree as an outside reader finds it on the accessibility
// bus (a separate process; the event loop runs meanwhile, so the window
// answers). Empty, with `error` set, when it cannot be read.
QList<AccessibleNode> readAccessibleTree(QString *error = nullptr);

// Points Qt at the display with what every window test needs: the xcb
// platform over ctest's offscreen default, the basic render loop, fixed DPI
// and scale. Call before the QGuiApplication is made.
void useDisplay(const XvfbDisplay &display);

// Starts the display, sets the environment a window test needs (the xcb
// platform over ctest's offscreen default, the basic render loop, fixed DPI
// and scale), makes the QApplication and runs the test object's slots.
int runWindowTests(int argc, char **argv, const std::function<QObject *()> &makeTest, QSize screen = QSize(1600, 1200));

struct WindowTestOptions {
    QSize screen = QSize(1600, 1200);
    // With a session and an accessibility bus, a screen reader running.
    bool screenReader = false;
};
int runWindowTests(int argc, char **argv, const std::function<QObject *()> &makeTest, const WindowTestOptions &options);

// Motion (animations) is reduced in window tests unless a test that checks
// an animation asks for it; the app's fixtures read this when they build
// their screens.
bool testMotionReduced();
void setTestMotionReduced(bool reduced);

// A translator for tests: renders a key with its arguments instead of a
// wording, "key" or "key{a=1,b=x}" with the arguments sorted by name, and a
// plural as "key#<count>{...}", so that assertions do not depend on wording.
// It has the members the screens call on the app's translation loader. For
// screenshots a person reads, setWording hands the texts to a real loader
// (any object with the same tr and plural) until it is cleared again.
class KeyTranslator : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString locale READ locale WRITE setLocale NOTIFY localeChanged)
public:
    using QObject::QObject;
    static QString render(const QString &key, const QVariantMap &args = {});
    static QString renderPlural(const QString &key, double count, const QVariantMap &args = {});
    // "keys" while keys are rendered, else the wording loader's locale.
    QString locale() const { return m_wording ? m_wording->property("locale").toString() : m_locale; }
    void setLocale(const QString &locale);
    void setWording(QObject *loader);
    Q_INVOKABLE QString tr(const QString &key, const QVariantMap &args = {}) const;
    Q_INVOKABLE QString plural(const QString &key, double count, const QVariantMap &args = {}) const;
signals:
    void localeChanged();

private:
    QString m_locale = QStringLiteral("keys");
    QPointer<QObject> m_wording;
};

// Every item of the window (the overlay with its popups included) whose
// objectName is `name`, in tree order.
QList<QQuickItem *> findItems(QQuickWindow *window, const QString &name);
// The first such item, or null.
QQuickItem *findItem(QQuickWindow *window, const QString &name);
// The first such item below `root`, or null.
QQuickItem *findItemIn(QQuickItem *root, const QString &name);
// The first item whose objectName is `name` that a user would see.
QQuickItem *findShown(QQuickWindow *window, const QString &name);

// True when a user could see the item: it and every parent are visible and
// not fully transparent, it has a size, its centre lies inside the window,
// and its window is shown. (Covered by another item still counts as shown.)
bool isShown(const QQuickItem *item);
// Clicks the item's centre with the mouse; false (nothing clicked) when the
// item is not shown.
bool click(QQuickItem *item);
// The item's "text" property.
QString textOf(const QQuickItem *item);
// Lets the window draw its next frame.
bool waitForFrame(QQuickWindow *window, int limitMs = 5000);
// Scrolls `view` (a Flickable) as a user would until `item`, inside it,
// stands a third of the way down the view (or the view is at its end). The
// positions are read after a frame, once layouts have placed their items;
// false when either is missing.
bool scrollTo(QQuickItem *view, QQuickItem *item);
// Writes the window's current picture to "<build>/screenshots/<name>.png"
// (the build folder from LUMARIS_BINARY_DIR, else the working folder) and
// answers the file's path, empty when it could not be written.
QString saveScreenshot(QQuickWindow *window, const QString &name);
// The folder the screenshots go to.
QString screenshotFolder();

} // namespace lumaris::testing

// The test's main(); a screen of another size or a screen reader are given
// after the class, as runWindowTests takes them:
//
//     LUMARIS_WINDOW_TEST_MAIN(TestKeyboardWalk, QSize(1280, 850))
//
// A test batch registers the test instead (batch/test_batch.h).
#ifndef LUMARIS_WINDOW_TEST_MAIN
#define LUMARIS_WINDOW_TEST_MAIN(TestClass, ...)                                                                       \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        return lumaris::testing::runWindowTests(argc, argv, [] { return new TestClass; } __VA_OPT__(, ) __VA_ARGS__);  \
    }
#endif
