// The usage reporter on a fake clock: when it reports (start, every 10
// minutes of an open session, a session's end, 120 s apart), what it leaves
// alone (no consent, nothing new), the retry delays, the "off" mode, the
// state kept across a restart; and the installation time.

#include "metrics/metrics_recorder.h"
#include "metrics/usage_ledger.h"
#include "metrics/usage_reporter.h"

#include "core/preferences.h"

#include <lumaris_api/api_errors.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

namespace {

// The usage endpoint: each report is kept; the answers are taken from a
// script ("mode:<m>", "status:<n>"), "mode:metered" when it runs dry.
struct UsageApi {
    QList<api::UsageReport> reports;
    QStringList script;
    // The closure keeps a pointer to this object, so the UsageApi has to outlive the reporter that
    // holds the sender. The report comes in by value and therefore belongs to the coroutine
    // itself.
    UsageReporter::UsageSender sender()
    {
        return [this](api::UsageReport report) -> QCoro::Task<api::UsageAnswer> {
            // As the API client does: a report that fails its check never leaves.
            if (const auto problem = report.check())
                throw ArgumentError(QStringLiteral("report"), QStringLiteral("invalid usage report"), *problem);
            // Kept before the script is read, so a refused attempt counts in reports as well; only
            // a report that fails check() leaves no trace here.
            reports << report;
            const QString next = script.isEmpty() ? QStringLiteral("mode:metered") : script.takeFirst();
            if (next.startsWith("status:")) {
                const int status = next.mid(7).toInt();
                // 5xx and the other statuses throw different types, which lets a test tell a
                // server failure from a refusal: 503 gives ApiStatusException, 429 and 403 give
                // ApiHttpException.
                if (status >= 500)
                    throw api::ApiStatusException(status, QStringLiteral("unavailable"));
                throw api::ApiHttpException(status, QStringLiteral("refused"));
            }
            api::UsageAnswer answer;
            // Whatever does not start with "status:" is taken as a mode, and mid(5) cuts off
            // "mode:", so "mode:off" answers "off".
            answer.mode = next.mid(5);
            answer.metered = true;
            co_return answer;
        };
    }
};

// Clock, recorder, ledger, endpoint and reporter wired together. The reporter holds references and
// callbacks into the other members, so it is declared after them and destroyed before them.
// Consent and offset are read through lambdas, which is why a test can change them after start().
struct UsageFixture {
    FakeClock clock{*parseIso8601(QStringLiteral("2026-11-09T12:00:00Z"))};
    MemoryPreferences preferences;
    bool consent = true;
    int offset = 60;
    UsageApi api;
    MetricsRecorder recorder{QStringLiteral("win"), std::make_shared<MetricsMemoryStore>(), clock};
    std::shared_ptr<UsageMemoryStore> store = std::make_shared<UsageMemoryStore>();
    // With the ledger in UTC the day is 2026-11-09 on any machine; the offset of 60 minutes goes
    // into the report but does not move the day.
    UsageLedger ledger{store, clock, QTimeZone::utc()};
    std::unique_ptr<UsageReporter> reporter;
    int runs = 0;

    // The saved file makes this look like a later start. Without it the ledger would take runs it
    // already finds as booked, and they would never reach a report. Load comes before attach, so
    // that the recorder's runs meet the stored state.
    UsageFixture()
    {
        runTask(store->save(Json{{"v", 1}}));
        runTask(ledger.load());
        ledger.attach(recorder);
    }
    // Kept apart from the constructor so that a test can first open a session, script the answers
    // or set the consent. After reporter.reset() a second call acts as a restart over the same
    // preferences and ledger.
    void start()
    {
        reporter = std::make_unique<UsageReporter>([this] { return consent; }, *parseIso8601("2026-10-20T08:30:00.250Z"),
                                                   ledger, api.sender(), preferences, clock, [this] { return offset; });
        reporter->start();
    }
    // Works on a copy of the new run and puts it back with replace(), which is how the ledger gets
    // to see the session. It starts and was last seen now, so it books one connect and 0 seconds.
    RunId openSession()
    {
        const RunId id = recorder.startRun(QStringLiteral("DE"), false, std::nullopt, {}, std::nullopt, 0);
        ConnectRun run = *recorder.find(id);
        run.result = QStringLiteral("connected");
        SessionRecord s;
        s.server = QStringLiteral("udp://10.0.0.1:1194");
        s.startedAt = clock.now();
        s.lastSeenAt = clock.now();
        run.session = s;
        recorder.replace(run, false);
        return id;
    }
    // Goes second by second and runs the event loop after each step, so work that falls due in the
    // middle of a wait is done at its own second and not after one big jump. A part of a second is
    // rounded up.
    void pass(Duration d)
    {
        for (Duration passed{0}; passed < d; passed += 1s) {
            clock.advance(1s);
            QCoreApplication::processEvents();
        }
    }
};

} // namespace

class TstUsageReporter : public QObject {
    Q_OBJECT
private slots:
    void reportsAtStartAndWhenASessionEnds()
    {
        UsageFixture f;
        const RunId id = f.openSession();
        f.start();
        QCOMPARE(f.api.reports.size(), 1);
        const api::UsageReport &first = f.api.reports.first();
        // Compared as text, which also fixes the order of the keys. The 250 ms of the installation
        // time are dropped, and a day with 0 seconds is still reported because of its connect.
        QCOMPARE(first.toJson().dump(),
                 R"({"installed_at":"2026-10-20T08:30:00Z","tz_offset_min":60,"days":[{"day":"2026-11-09","seconds":0,"bytes":0,"connects":1}]})");
        QVERIFY(!f.reporter->hasPending());

        // The session ends 30 s later: its report waits for the 120 s spacing.
        f.pass(30s);
        f.recorder.endSession(id, SessionEnd::user);
        QCOMPARE(f.api.reports.size(), 1);
        // The first report went out at 12:00:00 and the session ended at 12:00:30; 89 s later it
        // is 119 s after the report, one short of the spacing.
        f.pass(89s);
        QCOMPARE(f.api.reports.size(), 1);
        f.pass(1s);
        QCOMPARE(f.api.reports.size(), 2);
        // The session's 30 s, not the 120 s at which the report left.
        QCOMPARE(f.api.reports.last().days.first().seconds, 30);
    }

    void everyTenMinutesWhileASessionIsOpen()
    {
        UsageFixture f;
        f.start();
        QVERIFY(f.api.reports.isEmpty()); // nothing to report yet
        const RunId id = f.openSession();
        f.pass(599s);
        QVERIFY(f.api.reports.isEmpty());
        vpn::TunnelSnapshot s;
        s.bytesIn = 5;
        // Time is booked only when the recorder hears from the tunnel: this call brings the day to
        // 599 s, and the trigger one second later reports it.
        f.recorder.updateTraffic(id, s);
        f.pass(1s);
        QCOMPARE(f.api.reports.size(), 1);
        // Unchanged days are not reported again.
        f.pass(600s);
        QCOMPARE(f.api.reports.size(), 1);
        // The same 5 bytes again, but the session is now seen 601 s later, so the day has grown in
        // time and counts as new.
        f.recorder.updateTraffic(id, s);
        f.pass(600s);
        QCOMPARE(f.api.reports.size(), 2);
    }

    void nothingWithoutConsent()
    {
        UsageFixture f;
        f.consent = false;
        f.openSession();
        f.start();
        // Covers the start and two periodic triggers; the consent is asked for at each attempt,
        // not once at the start.
        f.pass(1200s);
        QVERIFY(f.api.reports.isEmpty());
        QCOMPARE(runTask(f.reporter->reportNow())["skipped"].get<std::string>(), "consent not accepted");
        f.consent = true;
        f.pass(600s); // the next periodic trigger
        QCOMPARE(f.api.reports.size(), 1);
    }

    void retriesWaitLonger_data()
    {
        // lastWaitMinutes is the wait after the last scripted failure. For 5xx it doubles with
        // each failure, 2, 4 and then 8 minutes; a 429 waits 10 and another 4xx 60 from the first
        // one on.
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<int>("lastWaitMinutes");
        QTest::addColumn<QString>("lastError");
        QTest::newRow("429 at once") << QStringList{"status:429"} << 10 << "rate limited";
        QTest::newRow("a 5xx the third time") << QStringList{"status:503", "status:503", "status:503"} << 8
                                              << "ApiStatusException: unavailable";
        QTest::newRow("another 4xx") << QStringList{"status:403"} << 60 << "refused (403)";
    }
    void retriesWaitLonger()
    {
        QFETCH(QStringList, script);
        QFETCH(int, lastWaitMinutes);
        QFETCH(QString, lastError);
        UsageFixture f;
        f.api.script = script;
        f.openSession();
        LogCapture logs;
        f.start();
        // Each retry after 2, 4, ... minutes, the last one after the wait of its kind.
        for (int i = 1; i < script.size(); ++i)
            f.pass(std::chrono::minutes(2 << (i - 1)));
        // Three 503 answers mean attempts at 0, 2 and 6 minutes, with the next due at 14.
        const int sent = f.api.reports.size();
        QCOMPARE(sent, script.size());
        QCOMPARE(f.reporter->failures(), script.size());
        QVERIFY2(f.reporter->lastError()->startsWith(lastError), qPrintable(*f.reporter->lastError()));
        QVERIFY2(logs.messages(QStringLiteral("app.usage")).last().endsWith(
                     QStringLiteral("; next try in %1 min").arg(lastWaitMinutes)),
                 qPrintable(logs.messages().join('\n')));
        // The session stays open all the while, so this also shows that the ten-minute trigger
        // does not cut a wait short: the 8 minutes after the third 503 run across minute 10.
        f.pass(std::chrono::minutes(lastWaitMinutes) - 1s);
        QCOMPARE(f.api.reports.size(), sent);
        f.pass(1s);
        // The script is used up by now, so this attempt gets "metered", and a success clears both
        // the failure count and the last error.
        QCOMPARE(f.api.reports.size(), sent + 1);
        QCOMPARE(f.reporter->failures(), 0);
        QVERIFY(!f.reporter->lastError());
    }

    void aReportThatFailsItsCheckWaitsAnHour()
    {
        UsageFixture f;
        f.offset = 900; // beyond 14 hours
        f.openSession();
        f.start();
        // The sender threw before it kept the report, so an attempt was made though the list is
        // empty.
        QVERIFY(f.api.reports.isEmpty());
        QCOMPARE(f.reporter->lastError(), std::optional<QString>("invalid report: invalid usage report"));
        QCOMPARE(f.reporter->toJson()["retry_at"].get<std::string>(), "2026-11-09T13:00:00.000Z");
        f.offset = 840; // +14:00 passes
        f.pass(3599s);
        QVERIFY(f.api.reports.isEmpty());
        f.pass(1s);
        QCOMPARE(f.api.reports.size(), 1);
    }

    void theMeterOffPausesUntilTheNextStart()
    {
        UsageFixture f;
        f.api.script = {"mode:off"};
        const RunId id = f.openSession();
        LogCapture logs;
        f.start();
        QVERIFY(f.reporter->paused());
        QVERIFY(logs.contains(QStringLiteral("usage meter off: no reports until the next start")));
        QVERIFY(logs.contains(QStringLiteral("usage reported (start): mode off, metered true, exhausted []")));
        vpn::TunnelSnapshot s;
        s.bytesIn = 100;
        f.recorder.updateTraffic(id, s);
        // Long enough for a periodic trigger with new bytes to report, and the 300 s after the
        // session's end outlast the 120 s spacing; neither may send while paused.
        f.pass(700s);
        f.recorder.endSession(id, SessionEnd::user);
        f.pass(300s);
        QCOMPARE(f.api.reports.size(), 1);
        // The debug action still sends, and another mode lifts the pause.
        const Json state = runTask(f.reporter->reportNow());
        QCOMPARE(f.api.reports.size(), 2);
        QCOMPARE(state["answer"]["mode"].get<std::string>(), "metered");
        QVERIFY(!f.reporter->paused());
    }

    void theAcknowledgedDaysSurviveARestart()
    {
        UsageFixture f;
        f.openSession();
        f.start();
        QCOMPARE(f.api.reports.size(), 1);
        const Json stored = parseJson(*f.preferences.getString(QStringLiteral("usage_report")));
        QCOMPARE(stored["answer"]["mode"].get<std::string>(), "metered");
        QCOMPARE(stored["acked_at"].get<std::string>(), "2026-11-09T12:00:00.000Z");
        f.reporter.reset();
        // More than the 120 s spacing, so if the new reporter stays silent it is because the day
        // is already acknowledged, not because it is too early.
        f.pass(200s);
        f.start();
        QCOMPARE(f.api.reports.size(), 1);
        QCOMPARE(f.reporter->answer()->mode, QStringLiteral("metered"));
        QCOMPARE(f.reporter->toJson()["reported_at"].get<std::string>(), "2026-11-09T12:00:00.000Z");
    }

    void anUnreadableStoredStateIsReportedAgain()
    {
        UsageFixture f;
        runTask(f.preferences.setString(QStringLiteral("usage_report"), QStringLiteral("{broken")));
        f.openSession();
        LogCapture logs;
        f.start();
        // The complaint has to be the first line: the stored state is read before anything is
        // reported. With no acknowledged days left, today's connect counts as new.
        QVERIFY(logs.messages(QStringLiteral("app.usage")).first().startsWith("stored usage report unreadable: "));
        QCOMPARE(f.api.reports.size(), 1);
    }

    void theInstallationTime_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("candidates");
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("answer");
        // The text in the preferences afterwards. In the "stored" row it has no milliseconds while
        // the answer has them, which shows that a valid value is left as it was.
        QTest::addColumn<QString>("kept");
        QTest::newRow("stored") << "2026-10-20T10:00:00Z" << QStringList{} << "2026-12-01T00:00:00Z"
                                << "2026-10-20T10:00:00.000Z" << "2026-10-20T10:00:00Z";
        QTest::newRow("consent before the floor, a run after it")
            << "" << QStringList{"2026-09-20T00:00:00Z", "2026-11-02T08:00:00Z", ""} << "2026-12-01T00:00:00Z"
            << "2026-11-02T08:00:00.000Z" << "2026-11-02T08:00:00.000Z";
        QTest::newRow("no candidate: now") << "" << QStringList{"", "", ""} << "2026-12-01T00:00:00Z"
                                           << "2026-12-01T00:00:00.000Z" << "2026-12-01T00:00:00.000Z";
        QTest::newRow("a candidate in the future") << "" << QStringList{"2027-05-01T00:00:00Z"} << "2026-12-01T00:00:00Z"
                                                   << "2026-12-01T00:00:00.000Z" << "2026-12-01T00:00:00.000Z";
        QTest::newRow("stored before the floor") << "2020-01-01T00:00:00Z" << QStringList{"2026-11-05T00:00:00Z"}
                                                 << "2026-12-01T00:00:00Z" << "2026-11-05T00:00:00.000Z"
                                                 << "2026-11-05T00:00:00.000Z";
        QTest::newRow("stored after now") << "2030-01-01T00:00:00Z" << QStringList{} << "2026-12-01T00:00:00Z"
                                          << "2026-12-01T00:00:00.000Z" << "2026-12-01T00:00:00.000Z";
        // The clock's time is returned but not stored, so a later start with a plausible clock can
        // still record one.
        QTest::newRow("now before the floor: nothing kept") << "" << QStringList{} << "2025-06-01T00:00:00Z"
                                                            << "2025-06-01T00:00:00.000Z" << "";
        QTest::newRow("unreadable") << "yesterday" << QStringList{} << "2026-12-01T00:00:00Z"
                                    << "2026-12-01T00:00:00.000Z" << "2026-12-01T00:00:00.000Z";
    }
    void theInstallationTime()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, candidates);
        QFETCH(QString, now);
        QFETCH(QString, answer);
        QFETCH(QString, kept);
        FakeClock clock(*parseIso8601(now));
        MemoryPreferences preferences;
        // An empty column means that the key is absent, not that it holds an empty text.
        if (!stored.isEmpty())
            runTask(preferences.setString(QStringLiteral("first_run_at"), stored));
        std::vector<std::optional<Instant>> times;
        for (const QString &c : candidates)
            times.push_back(c.isEmpty() ? std::nullopt : parseIso8601(c));
        LogCapture logs;
        QCOMPARE(toIso8601(runTask(firstRunAt(preferences, times, clock))), answer);
        const auto after = preferences.getString(QStringLiteral("first_run_at"));
        QCOMPARE(after.value_or(QString()), kept);
        // The line is expected exactly when a new value was written: not when nothing was kept,
        // and not when the stored text stayed.
        QCOMPARE(logs.contains(QStringLiteral("first run recorded: ") + kept), !kept.isEmpty() && kept != stored);
    }
};

// No GUI is needed, but the QCoreApplication it creates is, since pass() runs its event loop.
QTEST_GUILESS_MAIN(TstUsageReporter)
#include "tst_usage_reporter.moc"
