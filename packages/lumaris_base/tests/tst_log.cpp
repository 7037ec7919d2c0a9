/*
 * Checks how records travel from a Logger through the process-wide LogRoot to listeners, and what
 * they carry on arrival. Each test logs through a named Logger and inspects what a listener or a
 * LogCapture collected. Listeners and the level on LogRoot outlive a single test, so the slots
 * depend on their order, which Qt Test takes from the declarations, and on each one undoing its
 * changes.
 */
#include <lumaris_base/errors.h>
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
        // The held record is delivered during this call, as the size is checked right after it.
        // The lambda refers to the local vector, so it must be removed before that goes out of
        // scope.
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
        // The fine record is missing because the level is still info. The extra parentheses keep
        // the comma in the braces from splitting the macro's arguments.
        QCOMPARE(logs.messages(), (QStringList{"info", "warn"}));
        QCOMPARE(logs.records()[1].error.value(), QStringLiteral("Bad state: x"));
        LogRoot::setLevel(LogLevel::fine);
        log.fine(QStringLiteral("now seen"));
        // Puts back the level the other tests count on.
        LogRoot::setLevel(LogLevel::info);
        QCOMPARE(logs.messages().last(), QStringLiteral("now seen"));
        QCOMPARE(levelName(LogLevel::warning), QStringLiteral("WARNING"));
    }

    // A record carries the error itself beside its text: the very object
    // when it is logged where it is caught, its text and type name otherwise.
    void recordsKeepTheErrorObject()
    {
        lumaris::testing::LogCapture logs;
        Logger log(QStringLiteral("app.store"));
        const FileSystemError *thrown = nullptr;
        try {
            throw FileSystemError(QStringLiteral("Cannot read file"), QStringLiteral("/x"), EIO);
        } catch (const FileSystemError &e) {
            // Kept for its address alone, to be compared after the handler has ended.
            thrown = &e;
            log.warning(QStringLiteral("caught"), e);
            log.severe(QStringLiteral("as pointer"), std::current_exception());
        }
        // No exception is being handled here, so std::current_exception() would be null, yet the
        // record must still hold an error object.
        log.warning(QStringLiteral("outside"), StateError(QStringLiteral("x")));
        log.warning(QStringLiteral("text only"));

        QCOMPARE(logs.records().size(), size_t(4));
        for (int i : {0, 1}) {
            const LogRecord &r = logs.records()[i];
            QCOMPARE(r.error.value(), QStringLiteral("FileSystemException: Cannot read file, path = '/x' (OS Error: 5)"));
            QVERIFY(r.errorObject);
            try {
                std::rethrow_exception(r.errorObject);
            } catch (const FileSystemError &e) {
                // Equal addresses show that the record shares ownership of the thrown exception
                // instead of holding a copy.
                QCOMPARE(&e, thrown);
                QCOMPARE(e.osError(), EIO);
            }
        }
        const LogRecord &outside = logs.records()[2];
        QCOMPARE(outside.error.value(), QStringLiteral("Bad state: x"));
        QCOMPARE(errorTypeName(outside.errorObject), QStringLiteral("StateError"));
        QCOMPARE(describeError(outside.errorObject), QStringLiteral("Bad state: x"));
        QVERIFY(!logs.records()[3].errorObject);
        QVERIFY(!logs.records()[3].error);
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
