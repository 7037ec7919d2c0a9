/*
 * Checks how a device id is written, validated, derived from a machine id and fetched by
 * DeviceIdService. The tests of the text forms and of the file reader call plain functions. The
 * service tests give the service a scripted reader and a fake clock: a load or a retry takes the
 * next scripted step and records the fake time, and the test then compares call times, log
 * messages, JSON and pending timers. The tests advance the clock by hand, so a 30 s timeout or a
 * 120 s delay needs no real waiting.
 */
#include "core/device_id.h"

#include "fake_clock.h"
#include "test_support.h"

#include <lumaris_base/errors.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

namespace {

// Worked out independently of this code (HMAC-SHA256 as systemd derives
// application-specific machine ids) for the app id in device_id.cpp.
const QString kMachineId = QStringLiteral("0123456789ABCDEF0123456789abcdef");
// 36 characters, so with the three of "mg:" the wire text comes to the 39 that forms() expects.
const QString kExpectedGuid = QStringLiteral("794579ed-8278-4350-bd9b-5cb9faad37fe");

const DeviceId kGoodId{DeviceIdKind::machineGuid, kExpectedGuid};

// A reader whose answers the test scripts; every call is counted with the
// fake time it came at.
struct ScriptedReader {
    // The possible outcomes of one read: a good id, no id, an id in a bad format, no answer at
    // all, or an exception.
    enum class Step { id, none, invalid, hang, fail };
    std::vector<Step> steps;
    std::vector<Instant> calls;
    // Nothing completes this promise, so a read that awaits its future stays suspended until the
    // service gives up on it.
    Promise<std::optional<DeviceId>> never;
};

// The closure shares ownership of the script, so the test and the service can both use it. The
// clock is held by reference and must outlive the service, which is why the tests declare it
// first.
DeviceIdService::Reader scriptedReader(std::shared_ptr<ScriptedReader> script, FakeClock &clock)
{
    return [script, &clock]() -> QCoro::Task<std::optional<DeviceId>> {
        // Taken before the push, so it is the index of this call. With steps {fail, id} call 0
        // fails, call 1 gives the id, and a call 2 would hang.
        const size_t n = script->calls.size();
        script->calls.push_back(clock.now());
        const auto step = n < script->steps.size() ? script->steps[n] : ScriptedReader::Step::hang;
        switch (step) {
        case ScriptedReader::Step::id: co_return kGoodId;
        case ScriptedReader::Step::none: co_return std::nullopt;
        // Six characters after the label, too few for the minimum of eight shown in
        // validity_data().
        case ScriptedReader::Step::invalid: co_return DeviceId{DeviceIdKind::machineGuid, QStringLiteral("short!")};
        // The lambda is a coroutine, so the exception is kept in the task and reaches the service
        // when it awaits the result.
        case ScriptedReader::Step::fail: throw StateError(QStringLiteral("boom"));
        case ScriptedReader::Step::hang: co_return co_await script->never.future();
        }
        // Reached only if step holds a value outside the enum; every case above leaves the
        // coroutine.
        co_return std::nullopt;
    };
}

// Limits comparisons to one log category, so lines from other categories cannot upset an exact
// match.
QStringList deviceMessages(const LogCapture &logs) { return logs.messages(QStringLiteral("app.device")); }

} // namespace

class TestDeviceId : public QObject {
    Q_OBJECT
private slots:
    void forms()
    {
        QCOMPARE(kGoodId.wireText(), QStringLiteral("mg:") + kExpectedGuid);
        QCOMPARE(kGoodId.wireText().size(), 39);
        // The log form keeps the label and the first four characters, then puts an ellipsis
        // (U+2026) for the rest.
        QCOMPARE(kGoodId.logForm(), QStringLiteral("mg:7945") + QChar(0x2026));
        QCOMPARE(kGoodId.toString(), kGoodId.logForm());
        QVERIFY(kGoodId.isValid());
        QCOMPARE(toString(DeviceIdKind::machineGuid), QStringLiteral("DeviceIdKind.machineGuid"));
        // Edge of the shortening: four characters fit and get no ellipsis, five lose the last one
        // and do.
        QCOMPARE((DeviceId{DeviceIdKind::machineGuid, QStringLiteral("abcd")}).logForm(), QStringLiteral("mg:abcd"));
        QCOMPARE((DeviceId{DeviceIdKind::machineGuid, QStringLiteral("abcde")}).logForm(),
                 QStringLiteral("mg:abcd") + QChar(0x2026));
    }

    void validity_data()
    {
        QTest::addColumn<QString>("wire");
        QTest::addColumn<bool>("valid");
        QTest::newRow("machine guid") << QStringLiteral("mg:") + kExpectedGuid << true;
        QTest::newRow("other platforms' labels") << "android:AZaz09+/=_-" << true;
        QTest::newRow("eight characters") << "hw:abcdefgh" << true;
        // One character below the minimum; the label and colon do not count towards the eight.
        QTest::newRow("seven characters") << "dc:abcdefg" << false;
        QTest::newRow("unknown label") << "xx:abcdefgh" << false;
        QTest::newRow("upper-case label") << "MG:abcdefgh" << false;
        QTest::newRow("space") << "mg:abcd efgh" << false;
        // Guards the end of the match: in a Perl-style pattern a closing $ would also accept the
        // position before a final line feed.
        QTest::newRow("trailing line feed") << "mg:abcdefgh\n" << false;
        // The upper limit counts the whole wire text: 3 for "mg:" plus 8189 makes 8192, and one
        // more is refused.
        QTest::newRow("8192 characters") << QStringLiteral("mg:") + QString(8189, QLatin1Char('a')) << true;
        QTest::newRow("8193 characters") << QStringLiteral("mg:") + QString(8190, QLatin1Char('a')) << false;
    }
    void validity()
    {
        QFETCH(QString, wire);
        QFETCH(bool, valid);
        QCOMPARE(isValidDeviceIdText(wire), valid);
    }

    void machineIdDerivation_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("guid"); // empty: none
        QTest::newRow("mixed case") << kMachineId << kExpectedGuid;
        // Letter case and a final line feed must not change the derived guid, or the same machine
        // would get two ids.
        QTest::newRow("lower case, line feed") << kMachineId.toLower() + QStringLiteral("\n") << kExpectedGuid;
        QTest::newRow("not set up yet") << "uninitialized\n" << QString();
        QTest::newRow("31 digits") << kMachineId.left(31) << QString();
        QTest::newRow("33 digits") << kMachineId + QStringLiteral("0") << QString();
        // Swaps the first digit for a g, so the length stays 32 and only the character check can
        // refuse it.
        QTest::newRow("not hex") << QStringLiteral("g") + kMachineId.mid(1) << QString();
        QTest::newRow("guid form") << "01234567-89ab-cdef-0123-456789abcdef" << QString();
        QTest::newRow("empty") << "" << QString();
    }
    void machineIdDerivation()
    {
        QFETCH(QString, text);
        QFETCH(QString, guid);
        const auto got = appSpecificMachineGuid(text);
        // A missing result becomes a null QString, which compares equal to the empty guid column
        // of the rows that expect none.
        QCOMPARE(got.value_or(QString()), guid);
    }

    void readMachineGuidFromFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("machine-id"));
        // The file does not exist yet; that gives an empty result, not an exception.
        QVERIFY(!runTask(readMachineGuid(path)));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kMachineId.toLatin1() + "\n");
        file.close();
        const auto id = runTask(readMachineGuid(path));
        QVERIFY(id.has_value());
        QVERIFY(*id == kGoodId);
        // The machine's own id never leaves it, in neither case.
        QVERIFY(!id->wireText().contains(kMachineId.toLower().left(8)));
        // A directory exists but cannot be read as a file, and must also give no id.
        QVERIFY(!runTask(readMachineGuid(dir.path())));
        // Root can read a file whatever its permission bits say, so the unreadable case only means
        // something for other users.
        if (::geteuid() != 0) {
            QVERIFY(QFile::setPermissions(path, QFile::WriteOwner));
            QVERIFY(!runTask(readMachineGuid(path)));
        }
    }

    void successfulFetchIsKeptAndNotRepeated()
    {
        FakeClock clock;
        auto script = std::make_shared<ScriptedReader>();
        script->steps = {ScriptedReader::Step::id};
        LogCapture logs;
        DeviceIdService service(30s, {10s, 30s, 120s}, scriptedReader(script, clock), clock);
        // Both keys are present with null values before the first load.
        QCOMPARE(toJsonText(service.toJson()), QStringLiteral("{\"kind\":null,\"id\":null}"));
        QVERIFY(!service.wireText());

        auto first = service.load();
        // The scripted step answers without suspending, so the future is ready though the clock
        // has not moved.
        QVERIFY(first.isReady() && !first.hasError());
        service.load();
        QCOMPARE(script->calls.size(), size_t(1));
        QCOMPARE(service.wireText().value(), QStringLiteral("mg:") + kExpectedGuid);
        // The JSON carries the shortened log form; only wireText() gives the full id.
        QCOMPARE(toJsonText(service.toJson()),
                 QStringLiteral("{\"kind\":\"machineGuid\",\"id\":\"mg:7945\u2026\"}"));
        QCOMPARE(deviceMessages(logs), QStringList{QStringLiteral("device id mg:7945\u2026")});
        // Neither the 30 s read limit nor a retry may leave a timer behind after success.
        QCOMPARE(clock.pendingTimers(), size_t(0));
    }

    void answersThatEndTheSearch_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("level");
        QTest::newRow("no id") << int(ScriptedReader::Step::none) << "no device id on this platform"
                               << int(LogLevel::info);
        QTest::newRow("invalid id") << int(ScriptedReader::Step::invalid)
                                    << "device id mg:shor\u2026 has an invalid format; not sent"
                                    << int(LogLevel::warning);
    }
    // No id and a badly formed id are both final answers: unlike a timeout or an exception, they
    // lead to no retry.
    void answersThatEndTheSearch()
    {
        QFETCH(int, step);
        QFETCH(QString, message);
        QFETCH(int, level);
        FakeClock clock;
        auto script = std::make_shared<ScriptedReader>();
        script->steps = {ScriptedReader::Step(step)};
        LogCapture logs;
        DeviceIdService service(30s, {10s, 30s, 120s}, scriptedReader(script, clock), clock);
        runTask(service.load().task());
        QCOMPARE(deviceMessages(logs), QStringList{message});
        QCOMPARE(int(logs.records().back().level), level);
        QVERIFY(!service.id());
        QCOMPARE(clock.pendingTimers(), size_t(0));
        // Longer than the whole retry schedule of hanging reads, which starts its last read at 250
        // s, so any retry would show up in the call count.
        clock.advance(600s);
        QCOMPARE(script->calls.size(), size_t(1));
        QCOMPARE(service.retriesScheduled(), 0);
    }

    // A hanging read is abandoned after 30 s and retried 10 s, 30 s and
    // 120 s after each failure; after the third retry nothing more happens.
    void hangingReadsAreRetriedThreeTimes()
    {
        FakeClock clock;
        auto script = std::make_shared<ScriptedReader>();
        // The script has no steps, so every read hangs.
        LogCapture logs;
        DeviceIdService service(30s, {10s, 30s, 120s}, scriptedReader(script, clock), clock);
        const Instant start = clock.now();
        auto first = service.load();
        clock.advance(29s);
        QVERIFY(!first.isReady());
        clock.advance(1s);
        // The timeout ends the load normally, without an error; callers learn of it from the
        // missing id.
        QVERIFY(first.isReady() && !first.hasError());
        QCOMPARE(service.load().isReady(), true); // still the finished fetch: no new read
        QCOMPARE(script->calls.size(), size_t(1));

        clock.advance(1000s);
        std::vector<qint64> at;
        for (const Instant &t : script->calls)
            at.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - start).count());
        // Each read takes its 30 s before the next delay begins: 0 + 30 + 10 = 40, 40 + 30 + 30 =
        // 100, 100 + 30 + 120 = 250.
        QCOMPARE(at, (std::vector<qint64>{0, 40, 100, 250}));
        // One message for the first read and one for each of the three retries.
        QCOMPARE(deviceMessages(logs), QStringList(4, QStringLiteral("device id not available within 30s")));
        QCOMPARE(service.retriesScheduled(), 3);
        QCOMPARE(clock.pendingTimers(), size_t(0));
        QVERIFY(!service.id());
    }

    void failureThenSuccessOnTheRetry()
    {
        FakeClock clock;
        auto script = std::make_shared<ScriptedReader>();
        script->steps = {ScriptedReader::Step::fail, ScriptedReader::Step::id};
        LogCapture logs;
        DeviceIdService service(30s, {10s, 30s, 120s}, scriptedReader(script, clock), clock);
        service.load();
        QCOMPARE(deviceMessages(logs), QStringList{QStringLiteral("device id unavailable: Bad state: boom")});
        QVERIFY(!service.id());
        // The failure came at once, so the first retry is due after the 10 s delay alone, with no
        // 30 s read before it.
        clock.advance(10s);
        QCOMPARE(script->calls.size(), size_t(2));
        QVERIFY(service.id() && *service.id() == kGoodId);
        QCOMPARE(clock.pendingTimers(), size_t(0));
        clock.advance(1000s);
        // Success drops the remaining 30 s and 120 s delays.
        QCOMPARE(script->calls.size(), size_t(2));
        // The log form shows four characters of the guid, so finding five in a message would mean
        // that more than that was logged.
        for (const QString &m : deviceMessages(logs))
            QVERIFY2(!m.contains(kExpectedGuid.left(5)), qPrintable(m));
    }
};

QTEST_GUILESS_MAIN(TestDeviceId)
#include "tst_device_id.moc"
