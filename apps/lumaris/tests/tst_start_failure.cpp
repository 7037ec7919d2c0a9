// A start-up that fails is never a silent process without a window: it logs
// SEVERE with the error and the program ends with code 1.

#include "app/app_entry.h"
#include "core/logging.h"

#include <QtTest>

using namespace lumaris::app;

class TestStartFailure : public QObject {
    Q_OBJECT

private slots:
    void failedStartEndsWithCodeOne();
};

void TestStartFailure::failedStartEndsWithCodeOne()
{
    // Without a QGuiApplication the first frame step fails, before logging
    // exists; the failure must reach the log all the same.
    QCOMPARE(runApp({QStringLiteral("--fakeip")}), 1);
    const QStringList &lines = recentLogLines();
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.last().contains(QStringLiteral(" SEVERE  app.main: start-up failed error=Bad state: "
                                                  "the app needs a QGuiApplication")),
             qPrintable(lines.last()));
}

QTEST_GUILESS_MAIN(TestStartFailure)
#include "tst_start_failure.moc"
