#include <lumaris_base/log.h>

#include "test_support.h"

#include <QTest>

using namespace lumaris;

class TestLog : public QObject {
    Q_OBJECT
private slots:
    // Runs first: nothing has listened yet in this process.
    void earlyRecordsReachTheFirstListener()
    {
        Logger log(QStringLiteral("app.main"));
        log.warning(QStringLiteral("no support directory: x"));
        log.fine(QStringLiteral("dropped below the root level"));
        std::vector<LogRecord> got;
        const int id = LogRoot::addListener([&](const LogRecord &r) { got.push_back(r); });
        QCOMPARE(got.size(), size_t(1));
        QCOMPARE(got[0].message, QStringLiteral("no support directory: x"));
        QCOMPARE(got[0].loggerName, QStringLiteral("app.main"));
        LogRoot::removeListener(id);
    }

    void levelsAndErrors()
    {
        lumaris::testing::LogCapture logs;
        Logger log(QStringLiteral("app.vpn"));
        log.fine(QStringLiteral("fine"));
        log.info(QStringLiteral("info"));
        log.warning(QStringLiteral("warn"), StateError(QStringLiteral("x")));
        QCOMPARE(logs.messages(), (QStringList{"info", "warn"}));
        QCOMPARE(logs.records()[1].error.value(), QStringLiteral("Bad state: x"));
        LogRoot::setLevel(LogLevel::fine);
        log.fine(QStringLiteral("now seen"));
        LogRoot::setLevel(LogLevel::info);
        QCOMPARE(logs.messages().last(), QStringLiteral("now seen"));
        QCOMPARE(levelName(LogLevel::warning), QStringLiteral("WARNING"));
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
