// The window-test harness on its own X server: what counts as shown, clicks
// that land only on shown items, items found in popups, the key
// translator's rendering, and a crashing test that ends at once with its
// stack.

#include <window_harness.h>

#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTest>

using namespace lumaris::testing;

class TestWindowHarness : public QObject {
    Q_OBJECT

    QQmlEngine m_engine;
    std::unique_ptr<QObject> m_window;
    QQuickWindow *window() const { return qobject_cast<QQuickWindow *>(m_window.get()); }

private slots:
    void initTestCase()
    {
        QQmlComponent component(&m_engine);
        component.setData(R"(
            import QtQuick
            import QtQuick.Controls
            ApplicationWindow {
                width: 400; height: 300; visible: true
                property int clicks: 0
                property alias popup: popup
                Rectangle {
                    objectName: "target"; width: 100; height: 40; color: "teal"
                    MouseArea { anchors.fill: parent; onClicked: clicks++ }
                }
                Rectangle { objectName: "hidden"; visible: false; y: 50; width: 100; height: 40 }
                Item {
                    opacity: 0
                    Rectangle { objectName: "in-transparent"; y: 100; width: 100; height: 40 }
                }
                Rectangle { objectName: "no-size"; y: 150 }
                Rectangle { objectName: "beyond"; x: 600; width: 100; height: 40 }
                Popup {
                    id: popup
                    Rectangle { objectName: "in-popup"; width: 80; height: 30 }
                }
            })",
                          QUrl());
        m_window.reset(component.create());
        QVERIFY2(m_window, qPrintable(component.errorString()));
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        // The harness chose a real X display, not ctest's offscreen platform.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }

    void shownAndNotShown_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("shown");
        QTest::newRow("plain") << "target" << true;
        QTest::newRow("invisible") << "hidden" << false;
        QTest::newRow("transparent parent") << "in-transparent" << false;
        QTest::newRow("no size") << "no-size" << false;
        QTest::newRow("beyond the window") << "beyond" << false;
    }

    void shownAndNotShown()
    {
        QFETCH(QString, name);
        QFETCH(bool, shown);
        QQuickItem *item = findItem(window(), name);
        QVERIFY(item);
        QCOMPARE(isShown(item), shown);
        QCOMPARE(findShown(window(), name) != nullptr, shown);
    }

    void clicksLandOnlyOnShownItems()
    {
        QVERIFY(click(findItem(window(), QStringLiteral("target"))));
        QCOMPARE(m_window->property("clicks").toInt(), 1);
        QVERIFY(!click(findItem(window(), QStringLiteral("hidden"))));
        QVERIFY(!click(nullptr));
        QCOMPARE(m_window->property("clicks").toInt(), 1);
    }

    void popupsAreFoundInTheOverlay()
    {
        QVERIFY(!findShown(window(), QStringLiteral("in-popup")));
        QObject *popup = m_window->property("popup").value<QObject *>();
        QMetaObject::invokeMethod(popup, "open");
        QVERIFY(QTest::qWaitFor([&] { return findShown(window(), QStringLiteral("in-popup")) != nullptr; }));
        QMetaObject::invokeMethod(popup, "close");
    }

    void screenshotsAreWritten()
    {
        const QString path = saveScreenshot(window(), QStringLiteral("harness-check"));
        QVERIFY(!path.isEmpty());
        const QImage picture(path);
        QCOMPARE(picture.size(), QSize(400, 300));
        // The teal target is in the picture.
        QCOMPARE(picture.pixelColor(10, 10), QColor(QStringLiteral("teal")));
        QFile::remove(path);
    }

    // Run by aCrashEndsAtOnceWithItsStack in a process of its own.
    void crashOnPurpose()
    {
        if (qEnvironmentVariableIntValue("LUMARIS_HARNESS_CRASH") != 1)
            QSKIP("crashes only when asked to");
        volatile int *nowhere = nullptr;
        *nowhere = 1;
    }

    void aCrashEndsAtOnceWithItsStack()
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LUMARIS_HARNESS_CRASH"), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        // Started under this test's own name: the program file may hold a
        // batch of tests, and the name picks this one.
        child.start(QCoreApplication::arguments().constFirst(), {QStringLiteral("crashOnPurpose")});
        // A guard against a hang, not a measure: the test library's own
        // handler would wait for a debugger.
        QVERIFY(child.waitForFinished(120'000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
        QVERIFY2(errors.contains(QLatin1String("window test crashed: signal 11")), qPrintable(errors));
        // The stack, down to the test library that called the test.
        QVERIFY2(errors.contains(QLatin1String("qExec")), qPrintable(errors));
    }

    void keysWithTheirArguments()
    {
        KeyTranslator keys;
        QCOMPARE(keys.tr(QStringLiteral("panel.your_ip")), QStringLiteral("panel.your_ip"));
        QCOMPARE(keys.tr(QStringLiteral("vpn.trying"), {{QStringLiteral("total"), 5}, {QStringLiteral("n"), 2}}),
                 QStringLiteral("vpn.trying{n=2,total=5}"));
        QCOMPARE(keys.plural(QStringLiteral("countries.servers"), 3, {}), QStringLiteral("countries.servers#3"));
    }
};

LUMARIS_WINDOW_TEST_MAIN(TestWindowHarness)
#include "tst_window_harness.moc"
