// The records of the connect history and "metrics.json": what is written,
// what reading takes and refuses, the summary the upload list carries, and
// an attempt record made from an engine attempt.

#include "metrics/metrics_records.h"
#include "metrics/metrics_store.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_vpn/connect_attempt.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

namespace {

// The fraction runs to microseconds so that two different cuts show up: a stored run must give
// back all six digits, while the summary must bring the same time down to 14:03:00.000.
const Instant kStart = *parseIso8601(QStringLiteral("2026-10-05T14:03:07.123456Z"));

// Sets only the plain fields and leaves the optional ones empty, so an attempt built from it alone
// also covers reading and writing with those keys missing.
AttemptRecord attemptRecord(const QString &outcome)
{
    AttemptRecord a;
    a.server = QStringLiteral("udp://10.0.0.1:1194");
    a.hash = QStringLiteral("abc");
    a.attempt = 2;
    a.total = 5;
    a.offsetMs = 120;
    a.outcome = outcome;
    a.totalMs = 3400;
    a.steps = {QStringLiteral("+0ms probe"), QStringLiteral("+15ms engine started")};
    return a;
}

// Fills nearly all optional parts, with values that differ from the defaults, so that a field lost
// on the way to JSON and back breaks equality. Each call builds an equal run, which lets tests
// change one copy and compare with a fresh one.
ConnectRun connectedRun()
{
    ConnectRun run;
    run.id = RunId{QStringLiteral("00112233aabbccdd")};
    run.country = QStringLiteral("DE");
    run.startedAt = kStart;
    run.appVersion = QStringLiteral("0.1.12");
    run.os = QStringLiteral("win");
    run.result = QStringLiteral("connected");
    run.detail = QStringLiteral("fine");
    run.finishedAt = kStart + 5s;
    AttemptRecord a = attemptRecord(QStringLiteral("working"));
    a.judgedConnected = true;
    a.probeMs = 40;
    a.probeOk = true;
    a.engineStartedMs = 15;
    a.connectedMs = 2000;
    a.verify = QStringLiteral("confirmed");
    a.verifyMs = 900;
    a.dnsSlow = true;
    a.lastError = QStringLiteral("none really");
    a.city = QStringLiteral("Frankfurt");
    a.uptime = 99.5;
    a.rttMs = 20;
    a.country = QStringLiteral("DE");
    // The order matters to other tests: readingRules patches the second attempt, the one with a
    // round trip time and an uptime, and the bad run test strips the outcome from the first.
    run.attempts = {attemptRecord(QStringLiteral("probeFailed")), a};
    SessionRecord s;
    s.server = a.server;
    s.startedAt = kStart + 3s;
    // Last sighting and end lie 40 s apart on purpose: counted from the start at +3 s, the
    // sighting would give a duration of 60 s and the end gives 100 s.
    s.lastSeenAt = kStart + 63s;
    s.endedAt = kStart + 103s;
    s.end = SessionEnd::lost;
    s.bytesIn = 3000;
    s.bytesOut = 1000;
    s.peakInBps = 700;
    s.reconnects = 1;
    s.causeState = CauseState::done;
    s.end2 = CauseEnd::lost;
    s.cause = SessionCause::engineExit;
    s.seen = SeenWhen::late;
    s.lifetimeS = 50;
    s.episodes = {ReconnectEpisode{50, ReconnectTrigger::pingRestart, ReconnectResult::lost}};
    // The net state is a known value other than unknown, so the reading test can tell a name it
    // failed to recognise from one that was left untouched.
    s.lossContext = LossContext{ScreenState::unknown, PowerState::unknown, NetState::changed, IdleState::yes};
    run.session = s;
    run.quickOrder = QStringLiteral("q7");
    run.quickCountries = {QStringLiteral("NL"), QStringLiteral("DE")};
    run.quickPerCountry = 2;
    return run;
}

// Takes the keys in the order the object holds them, so comparing the result with a list checks
// order, missing keys and extra keys at once. It walks iterators because a range-for over a Json
// yields only the values.
QStringList keysOf(const Json &j)
{
    QStringList keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys << QString::fromStdString(it.key());
    return keys;
}

} // namespace

// The slots share no members; each builds its own records, so they can run alone or in any order.
// Qt Test pairs a slot with the one of the same name ending in _data and runs it once per row.
class TstMetricsRecords : public QObject {
    Q_OBJECT
private slots:
    void aRunIsWrittenInTableOrderAndReadBack()
    {
        const ConnectRun run = connectedRun();
        const Json j = run.toJson();
        QCOMPARE(keysOf(j), QStringList({"id", "country", "started_at", "app_version", "os", "result", "detail",
                                         "finished_at", "run_ms", "time_to_connect_ms", "tried", "attempts", "session",
                                         "quick"}));
        QCOMPARE(j["started_at"].get<std::string>(), "2026-10-05T14:03:07.123456Z");
        QCOMPARE(j["run_ms"].get<qint64>(), 5000);
        // Counted from the start of the run to the start of the session, 3 s later; the attempt's
        // own connectedMs of 2000 plays no part.
        QCOMPARE(j["time_to_connect_ms"].get<qint64>(), 3000);
        QCOMPARE(j["tried"].get<int>(), 2);
        const Json &s = j["session"];
        QCOMPARE(s["duration_s"].get<qint64>(), 100); // from the end, not the last sighting
        QCOMPARE(s["bytes_total"].get<qint64>(), 4000);
        // Total bytes over whole seconds: (3000 + 1000) / 100 = 40.
        QCOMPARE(s["avg_bps"].get<qint64>(), 40);
        QCOMPARE(s["end2"].get<std::string>(), "lost");
        QCOMPARE(s["episodes"][0].dump(), R"({"at_s":50,"trigger":"pingRestart","result":"lost"})");
        QCOMPARE(j["quick"].dump(), R"({"order":"q7","countries":["NL","DE"],"per_country":2})");
        // Derived keys are never read back; everything else is.
        QCOMPARE(ConnectRun::fromJson(j), run);
        // The same comparison through bytes and the parser, as a file would go, since the one
        // above never leaves memory.
        QCOMPARE(ConnectRun::fromJson(parseJson(toJsonBytes(j))), run);
    }

    void optionalKeysStayOut()
    {
        ConnectRun run;
        run.id = RunId{QStringLiteral("0011223344556677")};
        run.country = QStringLiteral("custom");
        run.profile = QStringLiteral("a1b2c3");
        run.startedAt = kStart;
        run.appVersion = QStringLiteral("0.1.12");
        run.os = QStringLiteral("win");
        Json j = run.toJson();
        // With no finish, session or quick choice, the keys derived from them are missing too, but
        // tried and attempts are written even for a run that has made no attempt.
        QCOMPARE(keysOf(j), QStringList({"id", "country", "started_at", "app_version", "os", "profile", "tried", "attempts"}));
        // An empty list must be written as an array, because a Json value that was never assigned
        // would dump as null.
        QCOMPARE(j["attempts"].dump(), "[]");

        // An open session shorter than a second: duration from its last sighting, no rate, no episodes.
        SessionRecord s;
        s.server = QStringLiteral("tcp://10.0.0.2:443");
        s.startedAt = kStart;
        // 900 ms rounds down to a duration of 0 s, so the 5000 bytes have no whole second to be
        // divided by and the rate must come out as 0.
        s.lastSeenAt = kStart + 900ms;
        s.bytesIn = 5000;
        run.session = s;
        j = run.toJson();
        QCOMPARE(j["session"]["duration_s"].get<int>(), 0);
        QCOMPARE(j["session"]["avg_bps"].get<int>(), 0);
        for (const char *absent : {"ended_at", "end", "episodes", "cause_state", "loss_context", "engine_restarted"})
            QVERIFY2(!j["session"].contains(absent), absent);
        // The stored form leaves out the end of a session still running, whereas the summary
        // always has to name one.
        QCOMPARE(run.summary()["session"]["end"].get<std::string>(), "open");
    }

    void readingRules_data()
    {
        QTest::addColumn<QString>("patch");
        // The text picks the branch in readingRules that does the checking. A new kind of check
        // needs its own branch there, because the last branch takes any other text and compares
        // the whole run.
        QTest::addColumn<QString>("check");
        // Each row changes one key of a stored run and says what reading makes of it.
        QTest::newRow("rtt as a real") << R"({"attempts":[{"rtt_ms":137.9}]})" << "rtt=137";
        QTest::newRow("uptime as an integer") << R"({"attempts":[{"uptime":97}]})" << "uptime=97";
        // The stored run has both names set to known values, so finding them empty shows that
        // unknown names are dropped without failing the run.
        QTest::newRow("unknown end name") << R"({"session":{"end":"vanished","cause":"meteor"}})" << "end=none";
        // Two rules in one row: the episode at 3 s is dropped for want of a trigger, and the one
        // at 9 s is kept with no result because "later" is not a known name.
        QTest::newRow("episode without trigger") << R"({"session":{"episodes":[{"at_s":3},{"at_s":9,"trigger":"tlsError","result":"later"}]}})"
                                                 << "episodes=1 open";
        QTest::newRow("unknown loss names") << R"({"session":{"loss_context":{"net":"moon"}}})" << "net=unknown";
        QTest::newRow("engine_restarted not true") << R"({"session":{"engine_restarted":"yes"}})" << "restarted=false";
        // A bad time in an optional key only leaves that field empty; a bad started_at, in the
        // next test, fails the run.
        QTest::newRow("tunnel end not a time") << R"({"session":{"tunnel_ended_at":"soon"}})" << "tunnel_end=none";
        QTest::newRow("format 2") << R"({"format":2})" << "ok";
    }
    void readingRules()
    {
        QFETCH(QString, patch);
        QFETCH(QString, check);
        Json j = connectedRun().toJson();
        const Json p = parseJson(patch);
        // The update replaces just the keys named in the patch and keeps the others. It is
        // shallow, so a patched loss_context or episodes list replaces the stored one as a whole.
        if (p.contains("attempts"))
            j["attempts"][1].update(p["attempts"][0]);
        if (p.contains("session"))
            j["session"].update(p["session"]);
        const ConnectRun run = ConnectRun::fromJson(j);
        const SessionRecord &s = *run.session;
        if (check == "rtt=137")
            QCOMPARE(run.attempts[1].rttMs, std::optional<qint64>(137));
        else if (check == "uptime=97")
            QCOMPARE(run.attempts[1].uptime, std::optional<double>(97.0));
        else if (check == "end=none")
            QVERIFY(!s.end && !s.cause);
        else if (check == "episodes=1 open")
            QCOMPARE(s.episodes, QList<ReconnectEpisode>({ReconnectEpisode{9, ReconnectTrigger::tlsError, std::nullopt}}));
        else if (check == "net=unknown")
            QCOMPARE(s.lossContext->net, NetState::unknown);
        else if (check == "restarted=false")
            QVERIFY(!s.engineRestarted);
        else if (check == "tunnel_end=none")
            QVERIFY(!s.tunnelEndedAt);
        else
            QCOMPARE(run, connectedRun());
    }

    void aBadRunIsAnErrorWithItsPath_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("path");
        // The broken run is put second, after a good one, so the index in the path shows that the
        // reader counts runs rather than naming the first.
        QTest::newRow("no id") << "id" << "runs[1].id";
        QTest::newRow("started_at not a time") << "started_at" << "runs[1].started_at";
        QTest::newRow("attempt without outcome") << "attempts" << "runs[1].attempts[0].outcome";
    }
    void aBadRunIsAnErrorWithItsPath()
    {
        QFETCH(QString, key);
        QFETCH(QString, path);
        Json bad = connectedRun().toJson();
        if (key == "id")
            bad.erase("id");
        else if (key == "started_at")
            bad["started_at"] = "yesterday";
        else
            bad["attempts"][0].erase("outcome");
        const Json file = Json{{"format", 1}, {"runs", Json::array({connectedRun().toJson(), bad})}};
        try {
            MetricsFileStore::decode(file);
            // Reached only when decode accepts the file. QFAIL records the failure and returns
            // without throwing, so the handler below cannot swallow it.
            QFAIL("read a bad run");
        } catch (const api::ApiParseException &e) {
            QCOMPARE(e.path(), path);
        }
    }

    void oneBadRunSetsTheFileAside()
    {
        QTemporaryDir dir;
        FakeClock clock;
        const QString path = dir.filePath(QStringLiteral("metrics.json"));
        Json bad = connectedRun().toJson();
        bad.erase("id");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(toJsonBytes(Json{{"format", 1}, {"runs", Json::array({connectedRun().toJson(), bad})}}));
        // Closing flushes the buffered bytes; without it the store could find a short or empty
        // file and fail for another reason.
        file.close();

        LogCapture logs;
        MetricsFileStore store(path, FileWriteOptions{&clock});
        // The good run in the file is given up along with the bad one, and the caller gets an
        // empty list instead of an exception.
        QVERIFY(runTask(store.load()).isEmpty());
        QVERIFY2(logs.messages(QStringLiteral("app.metrics")).first().startsWith("metrics file unreadable, starting empty: "),
                 qPrintable(logs.messages().join('\n')));
        // The unreadable file is moved, not copied: its content stays under the new name, and the
        // old path is free for the next save.
        QVERIFY(QFile::exists(path + QStringLiteral(".broken")));
        QVERIFY(!QFile::exists(path));
        // The next save writes a new file, which reads back.
        runTask(store.save({connectedRun()}));
        QCOMPARE(runTask(store.load()), QList<ConnectRun>({connectedRun()}));
    }

    void theSummaryCarriesNothingPersonal()
    {
        const Json j = connectedRun().summary();
        // The id, the detail text, the exact times and the quick choice are left out. Comparing
        // the full key list means a key newly added to the summary fails here until someone
        // decides it belongs.
        QCOMPARE(keysOf(j), QStringList({"country", "app_version", "os", "started_minute", "result", "run_ms",
                                         "time_to_connect_ms", "attempts", "session"}));
        QCOMPARE(j["started_minute"].get<std::string>(), "2026-10-05T14:03:00.000Z");
        for (const Json &a : j["attempts"])
            for (const char *absent : {"steps", "last_error", "refusal"})
                QVERIFY(!a.contains(absent));
        QCOMPARE(keysOf(j["session"]), QStringList({"server", "duration_s", "end", "bytes_in", "bytes_out", "bytes_total",
                                                    "peak_in_bps", "peak_out_bps", "avg_bps", "reconnects"}));
    }

    void anEngineAttemptBecomesARecord()
    {
        FakeClock clock(kStart);
        vpn::ServerCandidate c;
        c.hash = QStringLiteral("h1");
        c.proto = QStringLiteral("tcp");
        c.endpoint = QStringLiteral("10.0.0.9:443");
        c.country = QStringLiteral("JP");
        c.attempt = 3;
        c.total = 7;
        c.rttMs = 0; // the API gave none
        // Moved before the attempt is made, so that its start lies 250 ms after the run's; this
        // becomes offsetMs and does not count towards totalMs.
        clock.advance(250ms);
        vpn::ConnectAttempt a(c, clock);
        a.probe = vpn::ServerProbeResult::failed(vpn::ProbeFailure::timeout, 1500ms);
        // Each note follows a 10 ms step, so note i is stamped (i + 1) x 10 ms: "engine started"
        // at i = 2 gives 30 ms, and the finish after 45 notes gives 450 ms. 45 is also more than
        // the 40 steps a record keeps.
        for (int i = 0; i < 45; ++i) {
            clock.advance(10ms);
            a.note(i == 2 ? QStringLiteral("engine started (pid 7)") : QStringLiteral("step %1").arg(i));
        }
        a.finish(vpn::AttemptOutcome::probeFailed);

        const AttemptRecord r = AttemptRecord::fromAttempt(a, kStart);
        QCOMPARE(r.server, QStringLiteral("tcp://10.0.0.9:443"));
        QCOMPARE(r.offsetMs, 250);
        QCOMPARE(r.outcome, QStringLiteral("probeFailed"));
        QCOMPARE(r.totalMs, 450);
        QCOMPARE(r.probeOk, std::optional<bool>(false));
        QCOMPARE(r.probeFailure, std::optional<QString>("timeout"));
        // The probe's time comes from its own result, not from the clock, which is why it may
        // exceed the attempt's total here.
        QCOMPARE(r.probeMs, std::optional<qint64>(1500));
        QCOMPARE(r.engineStartedMs, std::optional<qint64>(30));
        QCOMPARE(r.steps.size(), 40);
        // The first note survives the cut to 40, so the start of an attempt stays readable however
        // many notes follow.
        QCOMPARE(r.steps.first(), QStringLiteral("+10ms step 0"));
        // A round trip time of 0 in the candidate means none was given, so it must become an empty
        // field and not a measured 0 ms.
        QVERIFY(!r.rttMs);
        QCOMPARE(r.country, std::optional<QString>("JP"));
    }
};

QTEST_GUILESS_MAIN(TstMetricsRecords)
#include "tst_metrics_records.moc"
