// Whole connect runs: the scripted engine on a fake clock, real UDP probe
// answers and HTTPS echo services on loopback that report what the "tunnel"
// of the server in use would show. Progress phases, results, the summary
// lines, refusals, the no-network retry, cancellation at every wait, and the
// baseline that falls back to the last known public IP.

#include "fakes/fake_engine.h"
#include "fakes/run_fixtures.h"

#include <lumaris_vpn/connector_run.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QRegularExpression>
#include <QTest>

#include <deque>
#include <map>

using namespace lumaris;
using namespace lumaris::vpn;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::waitUntil;
using namespace lumaris::vpn::testing;

namespace {

// The engine goes from connecting to disconnected without ever being connected, which a run
// records as the outcome unreachable.
FakeStart unreachable() { return stagesOf({EngineStage::connecting, EngineStage::disconnected}); }
FakeStart connects() { return connectsAfter(1s, QStringLiteral("127.0.0.1")); }
FakeStart refused(EngineRefusalKind kind)
{
    // Only the refusal is filled in, so the script has no stages of its own to play.
    FakeStart s;
    s.refusal = EngineRefusal{kind, QStringLiteral("refused by the helper")};
    return s;
}

// Reduces the progress reports to phase names in the order they arrived, so that a whole run can
// be compared with one list.
QStringList phasesOf(const std::vector<RunProgress> &progress)
{
    QStringList out;
    for (const auto &p : progress)
        out << enumName(p.phase);
    return out;
}

} // namespace

class TstConnectorRun : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<TestPki> m_pki;
    // Built from the certificates in m_pki and declared after them, so it is destroyed before
    // them.
    std::unique_ptr<EchoWorld> m_echo;
    std::unique_ptr<ProbeAnswerer> m_probes;

    // One engine and one clock for a test; the "tunnel" of each server shows
    // its exit IP once the engine reports it connected.
    struct World {
        // The order of these members matters. The engine is built on the clock and the runner on
        // both, while the subscription comes last and so goes first, before the maps and the
        // engine that its callback reads.
        FakeClock clock;
        FakeEngine engine{clock};
        AttemptRunner runner;
        // Borrowed from the test class. It outlives each World, so the address it shows carries
        // over from one World to the next.
        EchoWorld *echo;
        // Shared, so that a source call still in progress can hold on to the deque by itself.
        std::shared_ptr<std::deque<ServerCandidate>> supply = std::make_shared<std::deque<ServerCandidate>>();
        std::vector<RunProgress> progress;
        std::map<QString, QString> exitOf; // candidate hash -> what its tunnel shows
        // Maps the port in a profile's remote line to the candidate's hash. Together with exitOf
        // it leads from the profile the engine runs to the address the echo service should show.
        std::map<int, QString> hashOfPort;
        Subscription tunnel;

        World(EchoWorld &e, EngineOptions options = EngineOptions())
            : runner(engine, ServerProbe(clock), std::move(options), clock), echo(&e)
        {
            // On connected, the port is read from the engine's last profile and looked up. For
            // example, port 40001 leads to the second candidate added, "b", and from there to its
            // exit IP. Without an exit IP the shown address stays as it is. Nothing here sets it
            // back on disconnect, so a test that needs the outside address again has to call
            // showIp() itself.
            tunnel = onStageEvents(engine, [this](const EngineStateEvent &ev) {
                if (ev.stage != EngineStage::connected)
                    return;
                static const QRegularExpression remote(QStringLiteral("remote 127\\.0\\.0\\.1 (\\d+)"));
                const auto m = remote.match(engine.lastProfile());
                const auto it = exitOf.find(hashOfPort[m.captured(1).toInt()]);
                if (it != exitOf.end())
                    echo->showIp(it->second);
            });
        }
        // Candidates get ports of their own so the tunnel knows which one runs.
        void add(const QString &hash, quint16 probePort, std::optional<QString> exit = std::nullopt)
        {
            // The number of candidates so far gives each one its own port and attempt number: the
            // first gets 40000 and 1/12, the second 40001 and 2/12.
            const int n = int(hashOfPort.size());
            ServerCandidate c = loopbackCandidate(hash, probePort, QStringLiteral("DE"), n + 1, 12);
            // The profile and the endpoint name different ports on purpose. The endpoint leads to
            // the probe answerer, which candidates can share, while the profile's port tells the
            // tunnel callback which candidate is running.
            c.profile = loopbackProfile(quint16(40000 + n));
            c.endpoint = QStringLiteral("127.0.0.1:%1").arg(probePort);
            hashOfPort[40000 + n] = hash;
            if (exit)
                exitOf[hash] = *exit;
            supply->push_back(c);
        }
        // Plays one whole run to its end and collects its progress reports in `progress`. Passing
        // no baseline makes the run measure one itself through the echo service.
        RunResult run(std::optional<QString> baseline, CancelToken token = CancelToken(), LastKnownIp lastKnown = {},
                      bool busyStopsTime = true)
        {
            ConnectorRun run(runner, echo->endpoints(), ConnectorRun::kNoNetworkRetryWait, 3, std::move(lastKnown));
            auto source = [s = supply]() { return takeFrom(s); };
            EchoWorld *e = echo;
            // Moves the manual clock in steps of 100 ms until the run is done. While the echo
            // service is busy the clock stands still, so a real HTTPS exchange does not use up the
            // run's simulated timeouts.
            return driveTask(clock,
                             run.run({}, token, QStringLiteral("DE"), baseline, source,
                                     [this](const RunProgress &p) { progress.push_back(p); }),
                             100ms, 1, 3600s, busyStopsTime ? std::function<bool()>([e]() { return e->busy(); }) : nullptr);
        }
    };

private slots:
    void initTestCase()
    {
        m_pki = std::make_unique<TestPki>();
        // Checked before the echo service is built, because that service depends on usable
        // certificates.
        QVERIFY2(m_pki->isValid(), qPrintable(m_pki->error()));
        m_echo = std::make_unique<EchoWorld>(*m_pki);
        m_probes = std::make_unique<ProbeAnswerer>();
    }
    void init()
    {
        // The echo service is shared by all tests, so the DNS state and the exit IP left by the
        // previous one have to be undone.
        m_echo->breakDns(false);
        m_echo->showIp(kBaseline); // outside any tunnel
    }

    // The baseline phase is reported even though the caller supplies the address. With no
    // candidates the run goes straight from fetching to exhausted and no engine start takes place.
    void emptySourceExhausts()
    {
        World w(*m_echo);
        LogCapture logs;
        const RunResult r = w.run(kBaseline);
        QCOMPARE(r.phase, ConnectorPhase::exhausted);
        QVERIFY(r.attempts.empty());
        QCOMPARE(phasesOf(w.progress), QStringList({"baseline", "fetching", "exhausted"}));
        const QStringList lines = logs.messages(QStringLiteral("lumaris_vpn.connector"));
        // Just the start line and the summary are logged. Its total of 0 ms shows that the run
        // used no simulated time.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QStringLiteral("run start country=DE batch=3 maxAttempts=∞ baseline=198.51.100.7 options=")
                               + toJsonText(EngineOptions().toJson()));
        QCOMPARE(lines[1], QStringLiteral("run {\"country\":\"DE\",\"result\":\"exhausted\",\"tried\":0,\"total_ms\":0,"
                                          "\"baseline_ip\":\"198.51.100.7\",\"exit_ip\":null,\"server\":null,"
                                          "\"outcomes\":{}}"));
        QCOMPARE(w.engine.stopCount(), 1); // the stop at the start
    }

    void connectsAfterAFailure()
    {
        World w(*m_echo);
        w.add("a", m_probes->port());
        w.add("b", m_probes->port(), kExit);
        // Scripts are used up in the order of the engine starts: "a" gets the failure and "b" the
        // connection.
        w.engine.queueStart(unreachable());
        w.engine.queueStart(connects());
        LogCapture logs;
        const RunResult r = w.run(std::nullopt);

        QCOMPARE(r.phase, ConnectorPhase::connected);
        QCOMPARE(phasesOf(w.progress), QStringList({"baseline", "fetching", "attempting", "fetching", "attempting",
                                                    "verifying", "connected"}));
        // No baseline was passed in, so this value was measured through the echo service while no
        // tunnel was up.
        QCOMPARE(r.baselineIp, std::optional(kBaseline));
        QCOMPARE(int(r.attempts.size()), 2);
        QVERIFY(r.attempt.has_value());
        QCOMPARE(r.attempt->exitIp, std::optional(kExit));
        QCOMPARE(r.attempt->verify->verdict, VerifyVerdict::confirmed);
        QVERIFY(r.attempts[0].probe && r.attempts[0].probe->ok);
        // The second server starts only after the first one's teardown settled.
        QVERIFY(timelineHas(r.attempts[1], "settled 1500ms after previous teardown"));
        // Only the winner keeps its profile text.
        QVERIFY(r.attempts[0].candidate.profile.isEmpty());
        // The attempt that connected is also held on its own in `attempt`, and there the profile
        // text must survive.
        QVERIFY(!r.attempt->candidate.profile.isEmpty());

        const RunProgress &last = w.progress.back();
        QCOMPARE(last.tried, 2);
        QCOMPARE(last.exitIp, std::optional(kExit));
        // The time of connection is the attempt's start plus its connected_ms. The verification
        // that follows must not push it back.
        QCOMPARE(last.connectedAt, r.attempt->startedAt + std::chrono::milliseconds(*r.attempt->connectedMs));
        QCOMPARE(QString::fromStdString(outcomeCountsJson(last.outcomes).dump()),
                 QStringLiteral("{\"unreachable\":1,\"working\":1}"));
        std::vector<std::string> keys;
        // The object needs a name because items() only refers to it. Looping over a temporary
        // would read an object that is already destroyed.
        const Json lastJson = last.toJson();
        for (const auto &[k, v] : lastJson.items())
            keys.push_back(k);
        QCOMPARE(keys, (std::vector<std::string>{"phase", "country", "tried", "server", "attempt", "outcomes",
                                                 "baseline_ip", "exit_ip", "connected_at"}));
        QCOMPARE(last.toJson()["attempt"].get<std::string>(), std::string("2/12"));

        const QStringList lines = logs.messages(QStringLiteral("lumaris_vpn.connector"));
        QVERIFY(lines.contains("baseline ip 198.51.100.7"));
        const QString summary = lines.last();
        // A pattern is used because the probe port is picked at run time and the durations depend
        // on how many clock steps the run took. The key order and the outcome counts are still
        // matched exactly.
        QVERIFY2(QRegularExpression(
                     "^run \\{\"country\":\"DE\",\"result\":\"connected\",\"tried\":2,\"total_ms\":\\d+,"
                     "\"baseline_ip\":\"198\\.51\\.100\\.7\",\"exit_ip\":\"203\\.0\\.113\\.50\","
                     "\"server\":\"udp://127\\.0\\.0\\.1:\\d+\",\"connected_ms\":\\d+,\"verify\":\"confirmed\","
                     "\"outcomes\":\\{\"unreachable\":1,\"working\":1\\}\\}$")
                     .match(summary)
                     .hasMatch(),
                 qPrintable(summary));
    }

    void exhaustsItsCandidates()
    {
        World w(*m_echo);
        // Four servers against a batch size of 3, so the run has to fetch a second batch before it
        // may report exhausted.
        for (int i = 0; i < 4; ++i) {
            w.add(QStringLiteral("s%1").arg(i), m_probes->port());
            w.engine.queueStart(unreachable());
        }
        const RunResult r = w.run(kBaseline);
        QCOMPARE(r.phase, ConnectorPhase::exhausted);
        QCOMPARE(int(r.attempts.size()), 4);
        QVERIFY(!r.attempt);
        QCOMPARE(QString::fromStdString(outcomeCountsJson(w.progress.back().outcomes).dump()),
                 QStringLiteral("{\"unreachable\":4}"));
        QCOMPARE(w.engine.startCount(), 4);
    }

    // The same leaking tunnel under three policies. The verifying phase is reported in each of
    // them, even where no check is made.
    void verifyPolicies_data()
    {
        QTest::addColumn<int>("policy");
        QTest::addColumn<QString>("phases");
        QTest::addColumn<QString>("verdict");
        QTest::newRow("failover disproves and moves on")
            << int(VerifyPolicy::failover) << "baseline fetching attempting verifying disproved fetching exhausted"
            << "ipUnchanged";
        QTest::newRow("log only keeps the tunnel")
            << int(VerifyPolicy::logOnly) << "baseline fetching attempting verifying connected" << "ipUnchanged";
        QTest::newRow("off accepts without checks")
            << int(VerifyPolicy::off) << "baseline fetching attempting verifying connected" << "";
    }
    void verifyPolicies()
    {
        QFETCH(int, policy);
        QFETCH(QString, phases);
        QFETCH(QString, verdict);

        // The tunnel still shows the address outside it.
        World w(*m_echo, EngineOptions().copyWith(std::nullopt, std::nullopt, VerifyPolicy(policy)));
        // The exit IP equals the baseline passed to the run, which is what the verifier has to
        // notice.
        w.add("a", m_probes->port(), kBaseline);
        w.engine.queueStart(connects());
        // The echo service counts over all tests, so what matters is the difference from this
        // value.
        const int hits = m_echo->hits();
        LogCapture logs;
        const RunResult r = w.run(kBaseline);
        QCOMPARE(phasesOf(w.progress).join(' '), phases);
        QCOMPARE(int(r.attempts.size()), 1);
        const ConnectAttempt &a = r.attempts[0];
        QCOMPARE(a.verify ? enumName(a.verify->verdict) : QString(), verdict);
        // With failover the tunnel is taken down and the next server is fetched. There is none, so
        // this run ends as exhausted. Under the other two policies the attempt counts as working,
        // even where the recorded verdict is ipUnchanged.
        if (VerifyPolicy(policy) == VerifyPolicy::failover) {
            QCOMPARE(a.outcome, AttemptOutcome::ipUnchanged);
            QCOMPARE(a.detail, std::optional<QString>(QStringLiteral("verifier: ipUnchanged")));
            QCOMPARE(a.exitIp, std::optional(kBaseline));
            QVERIFY(timelineHas(a, "engine stopped in"));
            QCOMPARE(QString::fromStdString(outcomeCountsJson(w.progress.back().outcomes).dump()),
                     QStringLiteral("{\"ipUnchanged\":1}"));
        } else {
            QCOMPARE(r.phase, ConnectorPhase::connected);
            QCOMPARE(a.outcome, AttemptOutcome::working);
        }
        if (VerifyPolicy(policy) == VerifyPolicy::off) {
            // The baseline was supplied and verification is off, so the run has no reason to ask
            // the echo service at all.
            QCOMPARE(m_echo->hits(), hits);
            QVERIFY(!logs.messages(QStringLiteral("lumaris_vpn.connector")).last().contains("\"verify\""));
        }
    }

    void refusals_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("servers");
        QTest::addColumn<int>("recorded");
        // A refused profile may be the fault of one server, so the run goes on twice and gives up
        // at the third. A refused adapter ends the run with the first server.
        QTest::newRow("third profile refusal ends the run") << int(EngineRefusalKind::profile) << 4 << 3;
        QTest::newRow("an adapter refusal ends it at once") << int(EngineRefusalKind::adapter) << 4 << 1;
    }
    void refusals()
    {
        QFETCH(int, kind);
        QFETCH(int, servers);
        QFETCH(int, recorded);

        World w(*m_echo);
        // There are more servers than the run may try, so stopping early can only come from the
        // refusal rule and not from an empty supply.
        for (int i = 0; i < servers; ++i) {
            w.add(QStringLiteral("s%1").arg(i), m_probes->port());
            w.engine.queueStart(refused(EngineRefusalKind(kind)));
        }
        LogCapture logs;
        const RunResult r = w.run(kBaseline);
        QCOMPARE(r.phase, ConnectorPhase::failed);
        QCOMPARE(r.detail, std::optional<QString>(QStringLiteral("engine_refused")));
        QCOMPARE(r.refusalKind, std::optional(EngineRefusalKind(kind)));
        QCOMPARE(int(r.attempts.size()), recorded);
        // A refused start still counts as a start. The equal numbers show that none was made after
        // the refusal that ended the run.
        QCOMPARE(w.engine.startCount(), recorded);
        QVERIFY(logs.messages(QStringLiteral("lumaris_vpn.connector")).last().contains("\"detail\":\"engine_refused\""));
    }

    void noNetworkRetriesTheSameServerOnce()
    {
        World w(*m_echo);
        w.add("a", m_probes->port(), kExit);
        FakeStart noNet;
        // The engine begins connecting at once and reports the missing network 500 ms later.
        noNet.steps = {FakeStep::stage(0ms, EngineStage::connecting), FakeStep::stage(500ms, EngineStage::noNetwork)};
        w.engine.queueStart(noNet);
        // Two scripts are queued for a single candidate, so the second one can only be used by a
        // retry.
        w.engine.queueStart(connects());
        LogCapture logs;
        const RunResult r = w.run(kBaseline);
        QCOMPARE(r.phase, ConnectorPhase::connected);
        QCOMPARE(int(r.attempts.size()), 2);
        QCOMPARE(r.attempts[0].outcome, AttemptOutcome::noNetwork);
        QCOMPARE(r.attempts[0].candidate.hash, r.attempts[1].candidate.hash);
        // Between the two attempting phases there is no second fetching: the retry reuses the
        // candidate it has and does not go back to the queue.
        QCOMPARE(phasesOf(w.progress),
                 QStringList({"baseline", "fetching", "attempting", "attempting", "verifying", "connected"}));
        QCOMPARE(w.progress[2].server->hash, w.progress[3].server->hash);
        const QString server = r.attempts[0].candidate.toString();
        QVERIFY(logs.messages(QStringLiteral("lumaris_vpn.connector"))
                    .contains(QStringLiteral("no_network on %1; retrying it once after 0:00:03.000000").arg(server)));
        // The retry counts as a try of its own, so one server gives a count of 2.
        QVERIFY(logs.messages(QStringLiteral("lumaris_vpn.connector")).last().contains("\"tried\":2"));
    }

    void permissionDenied()
    {
        World w(*m_echo);
        w.add("a", m_probes->port());
        w.add("b", m_probes->port());
        FakeStart notTaken;
        // A start that is not accepted stands for a denied permission. It ends the run at once, so
        // the second server is never tried.
        notTaken.accepted = false;
        w.engine.queueStart(notTaken);
        const RunResult r = w.run(kBaseline);
        QCOMPARE(r.phase, ConnectorPhase::denied);
        QCOMPARE(int(r.attempts.size()), 1);
        QCOMPARE(w.progress.back().phase, ConnectorPhase::denied);
    }

    void unexpectedFailure()
    {
        World w(*m_echo);
        w.add("a", m_probes->port());
        w.engine.queueStart(unreachable());
        auto supply = w.supply;
        ConnectorRun run(w.runner, m_echo->endpoints());
        LogCapture logs;
        const RunResult r = driveTask(w.clock,
                                      run.run({}, CancelToken(), QStringLiteral("DE"), kBaseline,
                                              [supply]() -> QCoro::Task<std::optional<ServerCandidate>> {
                                                  // The lambda is a plain function that returns a task
                                                  // and not a coroutine, so the exception leaves the
                                                  // call itself. The first call yields "a"; the second
                                                  // comes while the batch is still being filled and
                                                  // throws.
                                                  if (supply->empty())
                                                      throw StateError(QStringLiteral("server list gone"));
                                                  return takeFrom(supply);
                                              },
                                              [&](const RunProgress &p) { w.progress.push_back(p); }),
                                      100ms, 1);
        QCOMPARE(r.phase, ConnectorPhase::failed);
        // The run does not pass the exception on. It turns it into a failed result whose detail is
        // the error's text.
        QCOMPARE(r.detail, std::optional<QString>(QStringLiteral("Bad state: server list gone")));
        QVERIFY(!r.refusalKind);
        // The source failed while the first batch was filled.
        QVERIFY(r.attempts.empty());
        // "a" had already been fetched, but the batch never became ready, so its queued engine
        // script stays unused.
        QCOMPARE(w.engine.startCount(), 0);
        QCOMPARE(w.engine.stopCount(), 2); // at the start, and once more for the failure
        bool severe = false;
        for (const auto &rec : logs.records())
            severe = severe || (rec.level == LogLevel::severe && rec.message == "run failed");
        QVERIFY(severe);
        QCOMPARE(w.progress.back().phase, ConnectorPhase::failed);
    }

    void cancellation_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("while the baseline is measured") << "baseline";
        QTest::newRow("during an attempt") << "attempt";
        QTest::newRow("during verification") << "verify";
    }
    void cancellation()
    {
        QFETCH(QString, where);

        World w(*m_echo);
        // Needed only for the baseline case, but declared out here so that it outlives the run
        // that talks to it.
        SilentService hung;
        std::optional<QString> baseline = kBaseline;
        if (where == "baseline") {
            // No echo service answers the measurement in time.
            baseline.reset();
            m_echo->failLiteral();
            m_echo->failHostname();
        }
        w.add("a", m_probes->port(), kBaseline);
        // For the attempt case the script never reaches connected, so the cancel finds the attempt
        // still waiting. In the other cases the engine would connect after one second.
        w.engine.queueStart(where == "attempt" ? stagesOf({EngineStage::connecting, EngineStage::authenticating}, 5s)
                                               : connects());
        CancelToken token;
        // The verify case is cancelled later, at 3 s, when the tunnel is up. Its exit IP equals
        // the baseline, so the check is not confirmed early and is still going on. The captured
        // copy of the token shares its state with the one given to the run.
        auto fire = w.clock.schedule(where == "verify" ? 3s : 2s, [token]() mutable {
            token.cancel(QStringLiteral("user disconnect"));
        });
        IpCheckEndpoints endpoints = m_echo->endpoints();
        ConnectorRun run(w.runner, endpoints);
        if (where == "baseline") {
            // The measurement hangs on a service that never answers.
            ConnectorRun hangs(w.runner, [&]() {
                IpCheckEndpoints e = endpoints;
                e.literal = {QStringLiteral("https://127.0.0.1:%1/cdn-cgi/trace").arg(hung.port())};
                return e;
            }());
            // No busy check is passed here. The clock has to run on while the request hangs, or
            // the cancel at 2 s would never fire.
            const RunResult r = driveTask(w.clock,
                                          hangs.run({}, token, QStringLiteral("DE"), std::nullopt,
                                                    [s = w.supply]() { return takeFrom(s); },
                                                    [&](const RunProgress &p) { w.progress.push_back(p); }),
                                          100ms, 1);
            QCOMPARE(r.phase, ConnectorPhase::cancelled);
            QCOMPARE(r.detail, std::optional<QString>(QStringLiteral("user disconnect")));
            QVERIFY(r.attempts.empty());
            QCOMPARE(w.engine.startCount(), 0);
            QCOMPARE(w.engine.stopCount(), 2); // at the start, and once more for the cancel
        } else {
            const RunResult r = w.run(baseline, token);
            QCOMPARE(r.phase, ConnectorPhase::cancelled);
            QCOMPARE(r.detail, std::optional<QString>(QStringLiteral("user disconnect")));
            QCOMPARE(int(r.attempts.size()), 1);
            // The interrupted attempt is still recorded, with the outcome cancelled. In the verify
            // case too there is no verdict, since a check that was cut short proves nothing.
            QCOMPARE(r.attempts[0].outcome, AttemptOutcome::cancelled);
            QVERIFY(!r.attempts[0].verify);
            QCOMPARE(QString::fromStdString(outcomeCountsJson(w.progress.back().outcomes).dump()),
                     QStringLiteral("{\"cancelled\":1}"));
        }
        QCOMPARE(w.progress.back().phase, ConnectorPhase::cancelled);
        // Nothing the run started keeps going: no request in flight, no
        // further start, no engine step left.
        const int hits = m_echo->hits();
        const int starts = w.engine.startCount();
        // Closing the requests takes real time on the sockets, so this waits on the event loop and
        // not on the manual clock.
        QVERIFY(waitUntil([&]() { return m_echo->inFlight() == 0; }, 3000));
        // A minute of simulated time fires whatever timers are left, and the short real wait lets
        // events they cause be delivered. The counters must not move in either case.
        w.clock.advance(60s);
        QTest::qWait(20);
        QCOMPARE(m_echo->hits(), hits);
        QCOMPARE(w.engine.startCount(), starts);
        QCOMPARE(w.engine.pendingSteps(), 0);
    }

    void unmeasuredBaselineFallsBack_data()
    {
        QTest::addColumn<bool>("knowsLastIp");
        QTest::addColumn<int>("phase");
        QTest::newRow("last known ip: the unchanged exit is caught") << true << int(ConnectorPhase::exhausted);
        QTest::newRow("nothing known: any exit passes") << false << int(ConnectorPhase::connected);
    }
    void unmeasuredBaselineFallsBack()
    {
        QFETCH(bool, knowsLastIp);
        QFETCH(int, phase);

        m_echo->failLiteral();
        m_echo->failHostname();
        World w(*m_echo);
        w.add("a", m_probes->port(), kBaseline); // the tunnel leaks: the old address shows
        w.engine.queueStart(connects());
        LogCapture logs;
        LastKnownIp lastKnown;
        // Left empty in the other row, which stands for a caller with no earlier address to offer.
        if (knowsLastIp)
            lastKnown = []() { return std::optional<QString>(kBaseline); };
        const RunResult r = w.run(std::nullopt, CancelToken(), lastKnown);
        QCOMPARE(int(r.phase), phase);
        QVERIFY(!r.baselineIp); // a stand-in is no measurement
        const QStringList lines = logs.messages(QStringLiteral("lumaris_vpn.connector"));
        QVERIFY(lines.contains("baseline ip unknown (no echo service answered)"));
        QCOMPARE(lines.contains("baseline falls back to the last known public ip 198.51.100.7"), knowsLastIp);
        QCOMPARE(r.attempts[0].verify->verdict, knowsLastIp ? VerifyVerdict::ipUnchanged : VerifyVerdict::confirmed);
    }

    void settleHoldsAcrossRuns()
    {
        World w(*m_echo);
        w.add("a", m_probes->port(), kExit);
        w.engine.queueStart(connects());
        QCOMPARE(w.run(kBaseline).phase, ConnectorPhase::connected);

        // The next run, through another runner, stops the tunnel first; its
        // first start still waits for the teardown to settle.
        m_echo->showIp(kBaseline);
        // This runner shares the engine and the clock with the first one, but not its own state. A
        // settle time remembered inside a runner would be lost here.
        AttemptRunner own(w.engine, ServerProbe(w.clock), EngineOptions().copyWith(false), w.clock);
        w.add("b", m_probes->port(), kExit);
        w.engine.queueStart(connects());
        ConnectorRun second(own, m_echo->endpoints());
        EchoWorld *e = m_echo.get();
        // The progress callback may be null. The busy check is the same as in World::run(), so the
        // HTTPS exchanges do not cost simulated time here either.
        const RunResult r = driveTask(w.clock,
                                      second.run({}, CancelToken(), QStringLiteral("custom"), kBaseline,
                                                 [s = w.supply]() { return takeFrom(s); }, nullptr),
                                      100ms, 1, 3600s, [e]() { return e->busy(); });
        QCOMPARE(r.phase, ConnectorPhase::connected);
        // This is the first attempt of its run, so the teardown it waited for is that of the
        // tunnel left up by the previous run.
        QVERIFY(timelineHas(r.attempts[0], "settled 1500ms after previous teardown"));
    }
};

QTEST_GUILESS_MAIN(TstConnectorRun)
#include "tst_connector_run.moc"
