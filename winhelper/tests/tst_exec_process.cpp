// The helper's child processes with real programs: a program that cannot be
// started is an error for the caller (never a crash of the helper), and the
// end of a program is reported after its signal has returned, so the waiter
// may drop the process at once.

#include "process/exec_process.h"
#include "tunnel/manager.h"

#include <test_support.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::helper;

class TstExecProcess : public QObject {
    Q_OBJECT

private slots:
    void programThatCannotStartIsAnError_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("missing") << QStringLiteral("/nonexistent/openvpn");
        QTest::newRow("not executable") << QStringLiteral("/etc/hostname");
    }
    void programThatCannotStartIsAnError()
    {
        QFETCH(QString, program);
        // Each waiter drops the QProcess as soon as it resumes.
        QVERIFY_THROWS_EXCEPTION(Error, lumaris::testing::runTask(process::launchOpenVPN(program, {}, {})));
        try {
            lumaris::testing::runTask(process::runHidden(program, {"link"}));
            QFAIL("runHidden started a program that cannot start");
        } catch (const Error &e) {
            QVERIFY2(QString::fromUtf8(e.what()).startsWith("exec: "), e.what());
        }
    }

    void endOfAProgramReachesItsWaiter()
    {
        QCOMPARE(lumaris::testing::runTask(process::runHidden("/bin/sh", {"-c", "echo out; echo err >&2"})),
                 QStringLiteral("out\nerr"));
        try {
            lumaris::testing::runTask(process::runHidden("/bin/sh", {"-c", "echo no; exit 3"}));
            QFAIL("a failing program gave no error");
        } catch (const Error &e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("exit status 3: no"));
        }

        // The launcher's process: the waiter of its end lets go of it at once.
        QByteArray output;
        auto proc = lumaris::testing::runTask(
            process::launchOpenVPN("/bin/sh", {"-c", "echo hello; exit 4"}, [&](QByteArrayView b) { output += b; }));
        auto finished = proc->finished();
        auto waiter = SharedFuture<void>::fromTask([](std::shared_ptr<tunnel::Process> p) -> QCoro::Task<> {
            try {
                co_await p->finished();
            } catch (...) {
            }
            p.reset(); // the last owner lets go as soon as the end is reported
        }(std::move(proc)));
        QVERIFY(lumaris::testing::waitUntil([&] { return waiter.isReady(); }));
        QVERIFY(finished.hasError());
        QCOMPARE(tunnel::exitCodeOf(finished.error()), 4);
        QCOMPARE(output, QByteArray("hello\n"));
    }
};

QTEST_GUILESS_MAIN(TstExecProcess)
#include "tst_exec_process.moc"
