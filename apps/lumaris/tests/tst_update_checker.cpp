// The update checker on the fake clock: version comparison, the restored
// verdict, the one pending check and its clamped schedule (also after every
// kind of failure), the optional offer and the simulated status.

#include "core/preferences.h"
#include "core/update_checker.h"

#include "fake_clock.h"
#include "test_support.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_base/errors.h>

#include <QSignalSpy>
#include <QtTest>

#include <deque>
#include <limits>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::api::UpdateStatus;
using lumaris::api::VersionVerdict;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

namespace {

const QString kRunningVersion = QStringLiteral("0.1.12");

// Builds a complete verdict for the running version, so that a test names only what matters to it:
// the status, the interval or the latest version.
VersionVerdict verdict(UpdateStatus status, qint64 intervalSeconds = 3600, QString latest = QStringLiteral("0.1.12"))
{
    VersionVerdict v;
    v.status = status;
    v.current = kRunningVersion;
    v.latest = std::move(latest);
    v.tolerated = QStringLiteral("0.1.0");
    v.minimum = QStringLiteral("0.1.0");
    v.checkIntervalSeconds = intervalSeconds;
    // The raw integer stays in checkIntervalSeconds, while the duration is cut to the maximum
    // before it is made. Converting the largest 64-bit number of seconds to a finer unit would
    // overflow.
    v.checkInterval = std::chrono::seconds(std::min(intervalSeconds, VersionVerdict::kMaxIntervalSeconds));
    return v;
}

// The API as the checker sees it: scripted answers, counted calls; an answer
// may be held back until the test releases it.
struct ScriptedApi {
    // Each call takes one answer from the front, so a test must queue at least as many as the
    // calls it provokes; front() on an empty deque is undefined. The answers are functions so that
    // one can throw instead of returning a verdict.
    std::deque<std::function<VersionVerdict()>> answers;
    int calls = 0;
    // When set, each call waits for this promise before it answers, which leaves a check in flight
    // for as long as the test needs.
    std::optional<Promise<void>> hold;

    UpdateChecker::FetchVerdict fetch()
    {
        return [this]() -> QCoro::Task<VersionVerdict> {
            // Counted before the wait, so a call that is still held is already visible in calls.
            ++calls;
            if (hold) {
                const SharedFuture<void> released = hold->future();
                co_await released;
            }
            // The answer leaves the queue before it runs, so one that throws is used up too and
            // the retry gets the next.
            auto answer = answers.front();
            answers.pop_front();
            co_return answer();
        };
    }
};

// The seconds until the checker's next call: advances the clock second by
// second until the API is asked again (at most a day and a bit).
qint64 secondsToNextCall(FakeClock &clock, ScriptedApi &api)
{
    const int before = api.calls;
    // 90000 s reaches past the longest schedule of 86400 s, so -1 means that no check was pending
    // in that range. On success the clock stands at the moment of the call, and a second use
    // measures the next interval from there.
    for (qint64 s = 1; s <= 90000; ++s) {
        clock.advance(std::chrono::seconds(1));
        if (api.calls > before)
            return s;
    }
    return -1;
}

} // namespace

class TestUpdateChecker : public QObject {
    Q_OBJECT

private slots:
    void compare_data();
    void compare();
    void raise_data();
    void raise();
    void restoresOnlyThisVersionsVerdict();
    void schedulesTheClampedInterval_data();
    void schedulesTheClampedInterval();
    void everyFailureSchedulesTheRetry_data();
    void everyFailureSchedulesTheRetry();
    void twoChecksAtOnceMakeOneCall();
    void offerAndDismiss();
    void simulatedStatus();
};

void TestUpdateChecker::compare_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("sign");
    // Three numeric parts are compared. A missing part counts as 0, as in "0.2", and so does one
    // that is no number, as in "0.1.x". The parts compare as numbers: 9 is below 12, although as
    // text "9" would come after "12".
    QTest::newRow("pre-release cut") << "0.1.12" << "0.1.12-beta.1" << 0;
    QTest::newRow("minor wins") << "0.2" << "0.1.12" << 1;
    QTest::newRow("build cut") << "1.0.0+7" << "1.0.0" << 0;
    QTest::newRow("no number") << "0.1.x" << "0.1.0" << 0;
    QTest::newRow("older") << "0.1.9" << "0.1.12" << -1;
    QTest::newRow("fourth part ignored") << "1.2.3.9" << "1.2.3.1" << 0;
}

void TestUpdateChecker::compare()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, sign);
    const int got = compareVersions(a, b);
    // compareVersions promises a sign and not a size, so the result is reduced to -1, 0 or 1: a 3
    // gives 1 - 0 = 1, a -3 gives 0 - 1 = -1.
    QCOMPARE((got > 0) - (got < 0), sign);
}

void TestUpdateChecker::raise_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("raised");
    // Missing parts are filled with 0 before the third is raised, so "2" gives 2.0.1. A fourth
    // part and a pre-release suffix fall away, and a third part that is no number counts as 0 and
    // becomes 1.
    QTest::newRow("three parts") << "0.1.12" << "0.1.13";
    QTest::newRow("one part") << "2" << "2.0.1";
    QTest::newRow("four parts") << "1.2.3.4" << "1.2.4";
    QTest::newRow("pre-release") << "0.1.12-rc.1" << "0.1.13";
    QTest::newRow("no number") << "0.1.x" << "0.1.1";
    // Text such as %0 or %1 is what QString::arg replaces; putting the parts together one after
    // another with it would fill markers that came from the version itself.
    QTest::newRow("a marker in the text stays text") << "x%0" << "x%0.0.1";
    QTest::newRow("markers in every part") << "%1.%2.%3" << "%1.%2.1";
    // 9223372036854775807 is the largest signed 64-bit integer; adding 1 would overflow, so the
    // version stays as it is.
    QTest::newRow("the largest third part") << "1.2.9223372036854775807" << "1.2.9223372036854775807";
}

void TestUpdateChecker::raise()
{
    QFETCH(QString, version);
    QFETCH(QString, raised);
    QCOMPARE(raiseThirdPart(version), raised);
}

void TestUpdateChecker::restoresOnlyThisVersionsVerdict()
{
    MemoryPreferences preferences;
    VersionVerdict other = verdict(UpdateStatus::required);
    other.current = QStringLiteral("0.1.11");
    // The constructor reads the stored verdict, so each preference is written before its checker
    // is made. No check is started here, which leaves the fetch functions uncalled.
    runTask(preferences.setString(UpdateChecker::kVerdictKey, toJsonText(versionVerdictJson(other))));
    {
        LogCapture log;
        UpdateChecker checker([]() -> QCoro::Task<VersionVerdict> { co_return VersionVerdict{}; }, preferences, kRunningVersion);
        QVERIFY(!checker.verdict());
        // A verdict on 0.1.11 says nothing about 0.1.12: after an update the old "required" must
        // not go on demanding one. Without a verdict the status is "recent".
        QCOMPARE(checker.status(), UpdateStatus::recent);
        QCOMPARE(log.messages(QStringLiteral("app.update")),
                 QStringList{QStringLiteral("stored verdict is for 0.1.11, this is 0.1.12: ignored")});
    }
    runTask(preferences.setString(UpdateChecker::kVerdictKey, toJsonText(versionVerdictJson(verdict(UpdateStatus::mandatory)))));
    {
        LogCapture log;
        UpdateChecker checker([]() -> QCoro::Task<VersionVerdict> { co_return VersionVerdict{}; }, preferences, kRunningVersion);
        QCOMPARE(checker.status(), UpdateStatus::mandatory);
        QCOMPARE(log.messages(QStringLiteral("app.update")), QStringList{QStringLiteral("restored version verdict mandatory")});
    }
    // Valid JSON, but with only the status and none of the other fields; it is treated as
    // unreadable rather than half restored.
    runTask(preferences.setString(UpdateChecker::kVerdictKey, QStringLiteral("{\"status\":\"recent\"}")));
    {
        LogCapture log;
        UpdateChecker checker([]() -> QCoro::Task<VersionVerdict> { co_return VersionVerdict{}; }, preferences, kRunningVersion);
        QVERIFY(!checker.verdict());
        QVERIFY(log.messages(QStringLiteral("app.update")).constFirst().startsWith(QStringLiteral("stored version verdict unreadable: ")));
    }
}

void TestUpdateChecker::schedulesTheClampedInterval_data()
{
    QTest::addColumn<qint64>("interval");
    QTest::addColumn<qint64>("scheduled");
    QTest::newRow("60 s: at least 300 s") << qint64(60) << qint64(300);
    QTest::newRow("an hour") << qint64(3600) << qint64(3600);
    QTest::newRow("two days: at most one") << qint64(172800) << qint64(86400);
    // Unchecked, this one wrapped the microseconds into a negative duration.
    QTest::newRow("the largest integer") << std::numeric_limits<qint64>::max() << qint64(86400);
}

void TestUpdateChecker::schedulesTheClampedInterval()
{
    QFETCH(qint64, interval);
    QFETCH(qint64, scheduled);
    MemoryPreferences preferences;
    FakeClock clock;
    ScriptedApi api;
    // The first answer sets the schedule under test; the second is there for the call that ends
    // the measurement.
    api.answers.push_back([interval] { return verdict(UpdateStatus::tolerated, interval, QStringLiteral("0.1.14")); });
    api.answers.push_back([] { return verdict(UpdateStatus::tolerated); });
    UpdateChecker checker(api.fetch(), preferences, kRunningVersion, clock);
    QSignalSpy changed(&checker, &UpdateChecker::changed);

    checker.start();
    QCOMPARE(secondsToNextCall(clock, api), qint64(3)); // the first check 3 s after start
    QCOMPARE(changed.count(), 1);
    QCOMPARE(checker.checkedAt(), std::optional(clock.now()));
    // One timer means that the check has planned exactly one successor.
    QCOMPARE(clock.pendingTimers(), size_t(1));
    // The stored verdict keeps the API's integer.
    QVERIFY(waitUntil([&] { return preferences.getString(UpdateChecker::kVerdictKey).has_value(); }));
    // Clamping applies to the schedule only: for two days 172800 is stored, while the next check
    // comes after 86400 s.
    QCOMPARE(parseJson(*preferences.getString(UpdateChecker::kVerdictKey))["check_interval_s"].get<qint64>(), interval);
    QCOMPARE(secondsToNextCall(clock, api), scheduled);
}

void TestUpdateChecker::everyFailureSchedulesTheRetry_data()
{
    // An exception_ptr lets exceptions of unrelated types share one column. The "line" column
    // holds the expected start of the log line, level included: being offline is only INFO, an I/O
    // error WARNING, and a fault of the program SEVERE.
    QTest::addColumn<std::exception_ptr>("error");
    QTest::addColumn<QString>("line");
    QTest::newRow("API error: expected offline")
        << std::make_exception_ptr(api::ApiAllHostsFailedException())
        << QStringLiteral("INFO version check failed (expected offline): ApiAllHostsFailedException");
    QTest::newRow("I/O error")
        << std::make_exception_ptr(FileSystemError(QStringLiteral("disk"), QStringLiteral("/x"), 5))
        << QStringLiteral("WARNING version check failed: ");
    QTest::newRow("a fault of the program")
        << std::make_exception_ptr(StateError(QStringLiteral("not ready")))
        << QStringLiteral("SEVERE version check failed: Bad state: not ready");
}

void TestUpdateChecker::everyFailureSchedulesTheRetry()
{
    QFETCH(std::exception_ptr, error);
    QFETCH(QString, line);
    MemoryPreferences preferences;
    // Stored before the checker is made, so it starts out as "required" and the failed check has a
    // verdict it could lose.
    runTask(preferences.setString(UpdateChecker::kVerdictKey, toJsonText(versionVerdictJson(verdict(UpdateStatus::required)))));
    FakeClock clock;
    ScriptedApi api;
    api.answers.push_back([error]() -> VersionVerdict { std::rethrow_exception(error); });
    api.answers.push_back([] { return verdict(UpdateStatus::recent); });
    UpdateChecker checker(api.fetch(), preferences, kRunningVersion, clock);
    // Capturing begins after construction, which keeps the line about the restored verdict out;
    // the failure's own line is then the only one.
    LogCapture log;
    checker.start();
    QCOMPARE(secondsToNextCall(clock, api), qint64(3));

    QStringList lines;
    for (const LogRecord &r : log.records())
        if (r.loggerName == QStringLiteral("app.update"))
            lines << levelName(r.level) + QLatin1Char(' ') + r.message;
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith(line), qPrintable(lines[0]));
    QCOMPARE(checker.status(), UpdateStatus::required); // the verdict held so far stays
    // Were the flag left set after a failure, the retry would count as a second check beside a
    // running one and make no call.
    QVERIFY(!checker.checking());
    QCOMPARE(clock.pendingTimers(), size_t(1));
    // After a failure the next try comes after 600 s, whatever the interval of the verdict still
    // held, here 3600 s.
    QCOMPARE(secondsToNextCall(clock, api), qint64(600));
    QCOMPARE(checker.status(), UpdateStatus::recent);
}

void TestUpdateChecker::twoChecksAtOnceMakeOneCall()
{
    MemoryPreferences preferences;
    FakeClock clock;
    ScriptedApi api;
    api.hold.emplace();
    api.answers.push_back([] { return verdict(UpdateStatus::recent); });
    UpdateChecker checker(api.fetch(), preferences, kRunningVersion, clock);
    auto first = SharedFuture<void>::fromTask(checker.check());
    auto second = SharedFuture<void>::fromTask(checker.check());
    // The second check finds one in flight and returns at once, without calling the API or waiting
    // for the first to finish.
    QVERIFY(second.isReady());
    QVERIFY(!first.isReady());
    api.hold->trySetValue();
    // Releasing the promise completes the first check within this very call. One API call and one
    // timer remain, so the second check did not plan a successor of its own either.
    QVERIFY(first.isReady());
    QCOMPARE(api.calls, 1);
    QCOMPARE(clock.pendingTimers(), size_t(1));
}

void TestUpdateChecker::offerAndDismiss()
{
    MemoryPreferences preferences;
    FakeClock clock;
    ScriptedApi api;
    api.answers.push_back([] { return verdict(UpdateStatus::tolerated, 3600, QStringLiteral("0.1.14")); });
    api.answers.push_back([] { return verdict(UpdateStatus::tolerated, 3600, QStringLiteral("0.1.15")); });
    UpdateChecker checker(api.fetch(), preferences, kRunningVersion, clock);
    runTask(checker.check());
    // A tolerated version with a newer one available, 0.1.14 against 0.1.12, is what shows the
    // offer.
    QVERIFY(checker.offerShown());
    LogCapture log;
    runTask(checker.dismissOffer());
    QVERIFY(!checker.offerShown());
    QCOMPARE(log.messages(QStringLiteral("app.update")), QStringList{QStringLiteral("update offer for 0.1.14 dismissed")});
    // The dismissed version is stored, not a mere yes or no. That is how 0.1.14 stays dismissed
    // after a restart while 0.1.15 is offered again.
    QCOMPARE(preferences.getString(UpdateChecker::kDismissedKey), std::optional<QString>(QStringLiteral("0.1.14")));
    // A later version offers again; a restart remembers the dismissed one.
    UpdateChecker restarted(api.fetch(), preferences, kRunningVersion, clock);
    QCOMPARE(restarted.dismissed(), std::optional<QString>(QStringLiteral("0.1.14")));
    runTask(restarted.check());
    QVERIFY(restarted.offerShown());
}

void TestUpdateChecker::simulatedStatus()
{
    MemoryPreferences preferences;
    UpdateChecker checker([]() -> QCoro::Task<VersionVerdict> { co_return VersionVerdict{}; }, preferences, kRunningVersion);
    QSignalSpy changed(&checker, &UpdateChecker::changed);
    LogCapture log;
    checker.setSimulated(UpdateStatus::mandatory);
    // Setting the same status again changes nothing: there is one signal and one log line for the
    // two calls.
    checker.setSimulated(UpdateStatus::mandatory);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(log.messages(QStringLiteral("app.update")), QStringList{QStringLiteral("simulated verdict: mandatory")});
    QCOMPARE(checker.status(), UpdateStatus::mandatory);
    const VersionVerdict v = *checker.verdict();
    QCOMPARE(v.current, kRunningVersion);
    // The simulated verdict needs a version to update to and gets the running one with its third
    // part raised, 0.1.12 to 0.1.13.
    QCOMPARE(v.latest, QStringLiteral("0.1.13"));
    QCOMPARE(v.checkInterval, Duration(std::chrono::seconds(3600)));
    // checked_at stays null because a simulation is not a check; the API was never asked.
    QCOMPARE(toJsonText(checker.toJson()), QStringLiteral(R"({"status":"mandatory","simulated":"mandatory","checked_at":null})"));
    checker.setSimulated(std::nullopt);
    // With the simulation off the real state shows again; no verdict was ever stored or fetched
    // here, so it is "recent".
    QCOMPARE(checker.status(), UpdateStatus::recent);
    QVERIFY(log.messages(QStringLiteral("app.update")).contains(QStringLiteral("simulated verdict: off")));
}

QTEST_GUILESS_MAIN(TestUpdateChecker)
#include "tst_update_checker.moc"
