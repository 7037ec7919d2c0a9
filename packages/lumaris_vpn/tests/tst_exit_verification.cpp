// Exit verification against HTTPS echo services on loopback (a throw-away
// CA): verdicts, what goes into the attempt, the budget and pauses on a fake
// clock, and a cancel that leaves no check running.

#include "fakes/run_fixtures.h"

#include <lumaris_vpn/exit_verification.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::vpn;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using namespace lumaris::vpn::testing;

// Lets the verdict travel through QTest's data table, which stores its cells as QVariant. The
// macro has to stand outside any namespace and before the first use of the type as a column.
Q_DECLARE_METATYPE(lumaris::vpn::VerifyVerdict)

namespace {

// Builds an attempt that the engine has already judged as working, the state in which verification
// starts. An empty baseline means that the address before the tunnel is unknown, so there is
// nothing to compare an exit with.
ConnectAttempt workingAttempt(FakeClock &clock, std::optional<QString> baseline)
{
    ConnectAttempt a(loopbackCandidate(QStringLiteral("h1"), 1194), clock);
    a.baselineIp = std::move(baseline);
    a.connectedMs = 812;
    a.judgedConnected = true;
    a.finish(AttemptOutcome::working, QStringLiteral("engine state CONNECTED,SUCCESS"));
    return a;
}

// Drops the time stamps so that the tests can compare the timeline by its text alone.
QStringList notes(const ConnectAttempt &a)
{
    QStringList out;
    for (const auto &[ms, line] : a.timeline)
        out << line;
    return out;
}

} // namespace

class TstExitVerification : public QObject {
    Q_OBJECT
private:
    // Declared before m_world, which is built from it, so it is also destroyed after it.
    std::unique_ptr<TestPki> m_pki;
    std::unique_ptr<EchoWorld> m_world;

    // Verdicts need no full budget: a short one keeps the real TLS requests few.
    VerifyResult verify(FakeClock &clock, ConnectAttempt &attempt, bool failover, CancelToken token = CancelToken(),
                        Duration budget = 3s)
    {
        VerifierConfig config;
        config.endpoints = m_world->endpoints();
        config.budget = budget;
        // The pauses run on the fake clock while the requests use real loopback sockets, so the
        // driver also gets a callback that tells whether the echo world is still busy.
        return driveTask(clock, verifyExit(config, attempt, token, failover, clock), 100ms, 0, 600s,
                         [this]() { return m_world->busy(); });
    }

private slots:
    // When the certificates cannot be made, QVERIFY2 returns before m_world exists. QTest then
    // skips the test functions, so none of them meets the null pointer.
    void initTestCase()
    {
        m_pki = std::make_unique<TestPki>();
        QVERIFY2(m_pki->isValid(), qPrintable(m_pki->error()));
        m_world = std::make_unique<EchoWorld>(*m_pki);
    }
    // QTest calls this before each test function and each data row. The echo world is shared, so
    // without the reset the broken lookups of the "dns failed" row would carry over into the next
    // one.
    void init()
    {
        m_world->failLiteral();
        m_world->failHostname();
        m_world->breakDns(false);
    }

    void verdicts_data()
    {
        QTest::addColumn<QString>("literal");  // IP the trace services show; empty: no address
        QTest::addColumn<QString>("hostname"); // IP the echo services show; "dns": lookups fail
        QTest::addColumn<bool>("hasBaseline");
        QTest::addColumn<bool>("failover");
        QTest::addColumn<VerifyVerdict>("verdict");
        QTest::addColumn<AttemptOutcome>("outcome");
        QTest::addColumn<QString>("exitIp");
        // Three words split at the blanks. The test compares each with "true", so "-" reads the
        // same as "false".
        QTest::addColumn<QString>("flags"); // literal_ok, hostname_ok, dns_slow

        QTest::newRow("confirmed") << kExit << kExit << true << true << VerifyVerdict::confirmed
                                   << AttemptOutcome::working << kExit << "true true -";
        // The services do answer here, but an address equal to the baseline proves nothing: both
        // flags stay false, while the address is still recorded as the exit.
        QTest::newRow("ip unchanged") << kBaseline << kBaseline << true << true << VerifyVerdict::ipUnchanged
                                      << AttemptOutcome::ipUnchanged << kBaseline << "false false -";
        QTest::newRow("dns failed") << kExit << "dns" << true << true << VerifyVerdict::dnsFailed
                                    << AttemptOutcome::dnsFailed << kExit << "true false -";
        // The host-name loop gets no address but no lookup error either. The literal answer is
        // then enough to confirm, and the missing one is reported as dns_slow, unlike the row
        // above, where failing lookups overturn the attempt.
        QTest::newRow("dns slow") << kExit << "" << true << true << VerifyVerdict::confirmed << AttemptOutcome::working
                                  << kExit << "true false true";
        QTest::newRow("only the host-name loop") << "" << kExit << true << true << VerifyVerdict::confirmed
                                                 << AttemptOutcome::working << kExit << "false true -";
        QTest::newRow("no traffic") << "" << "" << true << true << VerifyVerdict::noTraffic
                                    << AttemptOutcome::noTraffic << "" << "false false -";
        QTest::newRow("no baseline: any ip confirms") << kBaseline << kBaseline << false << true
                                                      << VerifyVerdict::confirmed << AttemptOutcome::working
                                                      << kBaseline << "true true -";
        // Same services as in "no traffic", but with failover off the verdict is only reported and
        // the outcome stays working.
        QTest::newRow("log only keeps the tunnel") << "" << "" << true << false << VerifyVerdict::noTraffic
                                                   << AttemptOutcome::working << "" << "false false -";
    }
    void verdicts()
    {
        QFETCH(QString, literal);
        QFETCH(QString, hostname);
        QFETCH(bool, hasBaseline);
        QFETCH(bool, failover);
        QFETCH(VerifyVerdict, verdict);
        QFETCH(AttemptOutcome, outcome);
        QFETCH(QString, exitIp);
        QFETCH(QString, flags);

        // An empty text leaves the services failing, as init() set them.
        if (!literal.isEmpty())
            m_world->showLiteral(literal);
        if (hostname == "dns")
            m_world->breakDns(true);
        else if (!hostname.isEmpty())
            m_world->showHostname(hostname);

        FakeClock clock;
        ConnectAttempt a = workingAttempt(clock, hasBaseline ? std::optional(kBaseline) : std::nullopt);
        // Has to exist before verify() runs, because the line checked below is logged during that
        // call.
        LogCapture logs;
        const VerifyResult r = verify(clock, a, failover);

        QCOMPARE(enumName(r.verdict), enumName(verdict));
        QCOMPARE(enumName(a.outcome), enumName(outcome));
        QCOMPARE(a.exitIp.value_or(QString()), exitIp);
        // Set even when the host-name loop failed: the attempt must hold false, not an empty
        // optional.
        QCOMPARE(a.dnsOk, std::optional<bool>(r.hostnameOk));
        QVERIFY(a.verify.has_value());
        QCOMPARE(r.checks, int(a.ipChecks.size()));
        const QStringList f = flags.split(' ');
        QCOMPARE(r.literalOk, f[0] == "true");
        QCOMPARE(r.hostnameOk, f[1] == "true");
        QCOMPARE(r.dnsSlow, f[2] == "true");
        QCOMPARE(r.toJson().contains("dns_slow"), f[2] == "true");

        const QStringList n = notes(a);
        QVERIFY(n.contains("verify start (budget 3000ms, dns=true)"));
        // The last timeline note depends on the verdict and on failover: confirmed, disproved with
        // the outcome changed, or kept because the run only logs.
        if (verdict == VerifyVerdict::confirmed) {
            QVERIFY(a.exitVerifiedMs.has_value());
            QVERIFY(n.last().startsWith(QStringLiteral("verify confirmed exit %1 in ").arg(exitIp)));
        } else if (failover) {
            QCOMPARE(a.detail.value_or(QString()), QStringLiteral("verifier: ") + enumName(verdict));
            // A single arg() call fills both %1 marks with the verdict name.
            QCOMPARE(n.last(), QStringLiteral("verify disproved working → %1: verifier: %1").arg(enumName(verdict)));
        } else {
            QCOMPARE(n.last(), QStringLiteral("verify %1 (log only, tunnel kept)").arg(enumName(verdict)));
        }

        // The verification line, keys in their order.
        const QStringList lines = logs.messages(QStringLiteral("lumaris_vpn.verify"));
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].startsWith("verify {"));
        // Skips the seven characters of "verify " so that just the JSON object is parsed.
        const Json line = parseJson(lines[0].mid(7));
        std::vector<std::string> keys;
        for (const auto &[k, v] : line.items())
            keys.push_back(k);
        std::vector<std::string> expected{"server", "country", "judgement", "verdict", "ms", "exit_ip",
                                          "literal_ok", "hostname_ok"};
        // The optional key sits between hostname_ok and checks, so it has to be added before the
        // last two for the order to match.
        if (r.dnsSlow)
            expected.push_back("dns_slow");
        expected.push_back("checks");
        expected.push_back("connected_ms");
        QCOMPARE(keys, expected);
        // The judgement rates the engine's claim that the tunnel works, not the outcome: the
        // log-only row keeps its tunnel and is still "wrong".
        QVERIFY(line["judgement"] == Json(verdict == VerifyVerdict::confirmed ? "correct" : "wrong"));
        QVERIFY(line["connected_ms"] == Json(812));
        QVERIFY(line["server"] == Json("udp://127.0.0.1:1194"));
    }

    void budgetAndPauses()
    {
        // Only the baseline comes back: each loop checks at 0, 0.7, ... 19.6 s
        // and stops when the 20 s budget is spent.
        m_world->showIp(kBaseline);
        FakeClock clock;
        ConnectAttempt a = workingAttempt(clock, kBaseline);
        const Instant began = clock.now();
        // Takes the default budget of the config instead of the short one; the checks below expect
        // it to be 20 s.
        const VerifyResult r = verify(clock, a, true, CancelToken(), VerifierConfig().budget);
        QCOMPARE(r.verdict, VerifyVerdict::ipUnchanged);
        // 19.6 s / 0.7 s = 28 pauses, so 29 checks in each of the two loops and 58 together. A
        // further check would fall at 20.3 s, past the budget.
        QCOMPARE(r.checks, 58);
        QCOMPARE(r.ms, 20000);
        QCOMPARE(clock.now() - began, Duration(20s));
        QCOMPARE(m_world->inFlight(), 0);
        int literal = 0;
        for (const auto &line : notes(a))
            literal += line.startsWith("verify literal " + kBaseline + " via https://127.0.0.1:") ? 1 : 0;
        QCOMPARE(literal, 29);
    }

    void cancelLeavesNothingRunning()
    {
        m_world->showIp(kBaseline);
        FakeClock clock;
        ConnectAttempt a = workingAttempt(clock, kBaseline);
        CancelToken token;
        // Fires at 2 s on the fake clock, inside the 3 s budget, so the checks are still going.
        // The lambda cancels its own copy of the token, which works only because copies share
        // their state.
        auto timer = clock.schedule(2s, [token]() mutable { token.cancel(QStringLiteral("user disconnect")); });
        try {
            verify(clock, a, true, token);
            QFAIL("no cancel");
        } catch (const CancelledException &e) {
            QCOMPARE(e.reason(), QStringLiteral("user disconnect"));
            QCOMPARE(e.toString(), QStringLiteral("CancelledException: user disconnect"));
        }
        // No verdict, and no check writes into the attempt afterwards.
        QVERIFY(!a.verify);
        // A cancel says nothing about the tunnel, so the earlier outcome has to stand.
        QCOMPARE(a.outcome, AttemptOutcome::working);
        const size_t checks = a.ipChecks.size();
        const int hits = m_world->hits();
        // Both waits are needed: the fake clock moves far past the budget to fire any timer left
        // behind, and the real wait lets the event loop deliver a late network answer. Either
        // would change the counts taken above.
        clock.advance(30s);
        QTest::qWait(50);
        QCOMPARE(a.ipChecks.size(), checks);
        QCOMPARE(m_world->hits(), hits);
        QCOMPARE(m_world->inFlight(), 0);
    }
};

QTEST_GUILESS_MAIN(TstExitVerification)
#include "tst_exit_verification.moc"
