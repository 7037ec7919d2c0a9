// The attempt record: notes, outcome rules, the engine-log caps and the JSON
// form that the metrics and logs keep.

#include <lumaris_vpn/connect_attempt.h>
#include <lumaris_vpn/run_result.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::vpn;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;

namespace {

// The attempt number 3 and the total 12 come back as "3/12" in the log prefix and as separate
// fields in the JSON.
ServerCandidate candidate()
{
    ServerCandidate c;
    c.hash = QStringLiteral("abc");
    c.proto = QStringLiteral("udp");
    c.endpoint = QStringLiteral("192.0.2.10:1194");
    c.profile = QStringLiteral("remote 192.0.2.10 1194");
    c.country = QStringLiteral("DE");
    c.attempt = 3;
    c.total = 12;
    return c;
}

// Flattens a JSON array of strings and keeps its order, so that tests can check first, last and
// indexed entries.
QStringList texts(const Json &list)
{
    QStringList out;
    for (const auto &v : list)
        out << jsonString(v);
    return out;
}

} // namespace

class TstConnectAttempt : public QObject {
    Q_OBJECT
private slots:
    // At most 200 lines are kept, so 250 lines drop 50. The JSON tail holds up to 15 lines, here
    // 236 to 250. With 30 lines the head already covers 1 to 25, so the tail is just 26 to 30 and
    // no line appears twice; with 20 lines nothing is left for it.
    void engineLogCaps_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("kept");
        QTest::addColumn<int>("dropped");
        QTest::addColumn<int>("tailFirst"); // 0: empty tail
        QTest::addColumn<int>("tailLast");
        QTest::newRow("250 lines") << 250 << 200 << 50 << 236 << 250;
        QTest::newRow("201 lines") << 201 << 200 << 1 << 187 << 201;
        QTest::newRow("30 lines") << 30 << 30 << 0 << 26 << 30;
        QTest::newRow("20 lines") << 20 << 20 << 0 << 0 << 0;
    }
    void engineLogCaps()
    {
        QFETCH(int, lines);
        QFETCH(int, kept);
        QFETCH(int, dropped);
        QFETCH(int, tailFirst);
        QFETCH(int, tailLast);
        FakeClock clock;
        ConnectAttempt a(candidate(), clock);
        for (int i = 1; i <= lines; ++i)
            a.addEngineLog(QStringLiteral("line %1").arg(i));
        QCOMPARE(int(a.engineLog.size()), kept);
        QCOMPARE(a.engineLogDropped, dropped);
        // The first 40 lines always stay.
        if (lines >= 40)
            QCOMPARE(a.engineLog[39].second, QStringLiteral("line 40"));
        // The newest line is always present. Together with the fixed first 40, this means that
        // dropped lines come from the middle of the log.
        QCOMPARE(a.engineLog.back().second, QStringLiteral("line %1").arg(lines));
        const Json j = a.toJson();
        const QStringList head = texts(j["engine_log_head"]);
        // The head holds up to 25 lines, or all of them when there are fewer.
        QCOMPARE(head.size(), std::min(lines, 25));
        QCOMPARE(head.first(), QStringLiteral("+0ms line 1"));
        const QStringList tail = texts(j["engine_log_tail"]);
        if (tailFirst == 0) {
            QVERIFY(tail.isEmpty());
        } else {
            QCOMPARE(tail.first(), QStringLiteral("+0ms line %1").arg(tailFirst));
            QCOMPARE(tail.last(), QStringLiteral("+0ms line %1").arg(tailLast));
        }
        // The key is left out when nothing was dropped; a zero is not written.
        QCOMPARE(j.contains("engine_log_dropped"), dropped > 0);
    }

    // An engine that restarts again and again notes a step each time: the
    // attempt's log line carries at most 40 of them and says how many more
    // there were, and the record itself stays bounded.
    void timelineCaps_data()
    {
        // The log form shows 25 steps from the start and 15 from the end. At 40 steps these meet
        // exactly and no marker is needed; at 41 one step is hidden.
        QTest::addColumn<int>("steps");
        QTest::addColumn<int>("kept");
        QTest::addColumn<QString>("middle"); // the marker, or empty when all are shown
        QTest::newRow("40 steps, all shown") << 40 << 40 << "";
        QTest::newRow("41 steps") << 41 << 41 << "(1 more)";
        // The record keeps 200 steps, yet the marker counts every step noted: 37,360 minus the 40
        // shown gives 37,320. The count must therefore survive the dropping of old entries.
        QTest::newRow("37,360 steps") << 37360 << 200 << "(37320 more)";
    }
    void timelineCaps()
    {
        QFETCH(int, steps);
        QFETCH(int, kept);
        QFETCH(QString, middle);
        FakeClock clock;
        ConnectAttempt a(candidate(), clock);
        for (int i = 1; i <= steps; ++i)
            a.note(QStringLiteral("stage RECONNECTING (%1)").arg(i));
        QCOMPARE(int(a.timeline.size()), kept);
        QCOMPARE(a.timeline.back().second, QStringLiteral("stage RECONNECTING (%1)").arg(steps));
        const QStringList shown = texts(a.toJson()["timeline"]);
        // The clock is never advanced in this test, so each entry carries the offset +0ms.
        QCOMPARE(shown.first(), QStringLiteral("+0ms stage RECONNECTING (1)"));
        QCOMPARE(shown.last(), QStringLiteral("+0ms stage RECONNECTING (%1)").arg(steps));
        if (middle.isEmpty()) {
            QCOMPARE(shown.size(), steps);
        } else {
            // 25 first steps, the marker and 15 last steps make 41 entries. Index 24 is step 25,
            // index 25 is the marker, and index 26 is the first of the last 15: step 27 of 41, or
            // step 37,346 of 37,360.
            QCOMPARE(shown.size(), 41);
            QCOMPARE(shown[24], QStringLiteral("+0ms stage RECONNECTING (25)"));
            QCOMPARE(shown[25], middle);
            QCOMPARE(shown[26], QStringLiteral("+0ms stage RECONNECTING (%1)").arg(steps - 14));
        }
    }

    void notesAndOutcomes()
    {
        FakeClock clock;
        LogCapture log;
        LogRoot::setLevel(LogLevel::fine);
        ConnectAttempt a(candidate(), clock);
        a.note(QStringLiteral("start udp://192.0.2.10:1194 (DE 3/12)"));
        clock.advance(1500ms);
        a.finish(AttemptOutcome::working, QStringLiteral("engine state CONNECTED,SUCCESS"));
        // A repeated finish() must leave the record as it was: the first detail and the total of
        // 1500 ms both stay.
        a.finish(AttemptOutcome::working, QStringLiteral("second detail loses"));
        LogRoot::setLevel(LogLevel::info);
        QCOMPARE(a.detail, std::optional<QString>(QStringLiteral("engine state CONNECTED,SUCCESS")));
        QCOMPARE(a.totalMs, std::optional<qint64>(1500));
        QCOMPARE(log.messages(QStringLiteral("lumaris_vpn.attempt")).first(),
                 QStringLiteral("[udp://192.0.2.10:1194 3/12] +0ms start udp://192.0.2.10:1194 (DE 3/12)"));
        // Index 0 is the start note. finish() adds its own entry to the timeline, so callers need
        // not note the outcome themselves.
        QCOMPARE(a.timeline[1].second, QStringLiteral("outcome working: engine state CONNECTED,SUCCESS"));

        clock.advance(2s);
        // Unlike a second finish(), disprove() replaces the outcome and the detail of a finished
        // attempt. It also takes the time again: 1500 ms plus the 2 s just passed gives 3500 ms.
        a.disprove(AttemptOutcome::ipUnchanged, QStringLiteral("verifier: ipUnchanged"));
        QCOMPARE(a.outcome, AttemptOutcome::ipUnchanged);
        QCOMPARE(a.detail, std::optional<QString>(QStringLiteral("verifier: ipUnchanged")));
        QCOMPARE(a.totalMs, std::optional<qint64>(3500));
        QCOMPARE(a.timeline.back().second, QStringLiteral("verify disproved working → ipUnchanged: verifier: ipUnchanged"));

        ConnectAttempt b(candidate(), clock);
        b.finish(AttemptOutcome::probeFailed);
        // Without a detail the entry ends after the outcome name, with no colon, and the detail
        // stays unset.
        QCOMPARE(b.timeline.back().second, QStringLiteral("outcome probeFailed"));
        QVERIFY(!b.detail);
    }

    void jsonMinimalAndFull()
    {
        FakeClock clock;
        ConnectAttempt a(candidate(), clock);
        clock.advance(42ms);
        // Comparing the dumped text fixes the key order as well as the values. An attempt that is
        // not finished reports engineError as its outcome and the time passed so far, here 42 ms.
        // Some unset values appear as null, while others, such as the probe, are left out.
        QCOMPARE(QString::fromStdString(a.toJson().dump()),
                 QStringLiteral("{\"server\":\"udp://192.0.2.10:1194\",\"hash\":\"abc\",\"country\":\"DE\","
                                "\"attempt\":3,\"total\":12,\"started_at\":\"2026-01-01T00:00:00.000Z\","
                                "\"outcome\":\"engineError\",\"total_ms\":42,\"last_stage\":null,"
                                "\"baseline_ip\":null,\"exit_ip\":null,\"timeline\":[],"
                                "\"engine_log_head\":[],\"engine_log_tail\":[]}"));

        a.probe = ServerProbeResult::success(12ms);
        a.connectedMs = 30;
        a.judgedConnected = true;
        // The values are given by position; the JSON check further down shows which is which. The
        // flags stand for literal_ok, hostname_ok and dns_slow, and the final 3 is the number of
        // checks.
        a.verify = VerifyResult{VerifyVerdict::confirmed, 900, QStringLiteral("192.0.2.10"), true, false, true, 3};
        a.exitVerifiedMs = 940;
        a.lastStage = EngineStage::connected;
        a.baselineIp = QStringLiteral("198.51.100.1");
        // This equals the host part of the candidate's endpoint, which is what makes
        // exit_is_server true below.
        a.exitIp = QStringLiteral("192.0.2.10");
        a.engineRemote = QStringLiteral("192.0.2.10");
        a.dnsOk = false;
        a.staleEventsIgnored = 1;
        a.ipChecks.push_back(IpCheckResult{QStringLiteral("192.0.2.10"), QStringLiteral("https://x/"), {}, 5});
        a.lastError = QStringLiteral("e");
        a.refusal = QStringLiteral("timeout");
        a.finish(AttemptOutcome::working, QStringLiteral("d"));
        QStringList keys;
        const Json j = a.toJson();
        for (auto it = j.begin(); it != j.end(); ++it)
            keys << QString::fromStdString(it.key());
        // Optional keys must appear at fixed places between the constant ones, so this list has to
        // change together with toJson().
        QCOMPARE(keys, (QStringList{"server", "hash", "country", "attempt", "total", "started_at", "outcome", "total_ms",
                                    "probe", "connected_ms", "judged", "verify", "exit_verified_ms", "last_stage",
                                    "baseline_ip", "exit_ip", "exit_is_server", "engine_remote", "dns_ok",
                                    "stale_events_ignored", "ip_checks", "last_error", "detail", "refusal",
                                    "timeline", "engine_log_head", "engine_log_tail"}));
        QCOMPARE(j["exit_is_server"].get<bool>(), true);
        QCOMPARE(j["judged"].get<std::string>(), std::string("connected"));
        QCOMPARE(QString::fromStdString(j["verify"].dump()),
                 QStringLiteral("{\"verdict\":\"confirmed\",\"ms\":900,\"exit_ip\":\"192.0.2.10\",\"literal_ok\":true,"
                                "\"hostname_ok\":false,\"dns_slow\":true,\"checks\":3}"));
        QCOMPARE(a.toString(), toJsonText(j));
    }

    void verifyResultJson()
    {
        // A missing exit IP is still written as null, but dns_slow is left out when false. The
        // full record above, where it is true, does carry the key.
        const VerifyResult r{VerifyVerdict::noTraffic, 20001, std::nullopt, false, false, false, 9};
        QCOMPARE(QString::fromStdString(r.toJson().dump()),
                 QStringLiteral("{\"verdict\":\"noTraffic\",\"ms\":20001,\"exit_ip\":null,\"literal_ok\":false,"
                                "\"hostname_ok\":false,\"checks\":9}"));
    }

    void runResultHoldsCopies()
    {
        FakeClock clock;
        ConnectAttempt a(candidate(), clock);
        RunResult result{ConnectorPhase::exhausted, {a}, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        // The attempt changes after the result was built. The copy inside the result must still
        // show engineError, the value an attempt has before finish().
        a.finish(AttemptOutcome::unreachable);
        QCOMPARE(result.attempts.front().outcome, AttemptOutcome::engineError); // a fixed copy
    }
};

QTEST_GUILESS_MAIN(TstConnectAttempt)
#include "tst_connect_attempt.moc"
