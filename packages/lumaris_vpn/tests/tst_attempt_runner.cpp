// One server attempt against the scripted engine on a fake clock: the stage
// judgement, the deadline, refusals, probes, the settle wait after a
// teardown, cancellation, the bounded engine stop and the engine-log caps.

#include "fakes/fake_engine.h"
#include "fakes/run_fixtures.h"

#include <lumaris_vpn/attempt_runner.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QTest>
#include <QUdpSocket>

using namespace lumaris;
using namespace lumaris::vpn;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using namespace lumaris::vpn::testing;

// Lets a FakeStart be a column of a QTest data table and be read back with QFETCH.
Q_DECLARE_METATYPE(lumaris::vpn::testing::FakeStart)

namespace {

constexpr quint16 kPort = 1194; // never dialled: probes are off or answered by a batch result

// The first argument switches the server probe off, so an attempt goes straight to the engine and
// needs no socket.
EngineOptions noProbe() { return EngineOptions().copyWith(false); }

FakeStart script(std::vector<FakeStep> steps)
{
    FakeStart s;
    s.steps = std::move(steps);
    return s;
}

FakeStep at(int ms, EngineStage stage) { return FakeStep::stage(std::chrono::milliseconds(ms), stage); }

// Builds the engine's state line: `kind` is SUCCESS or ERROR, `remote` the server the engine says
// it reached. The runner compares that remote with the candidate's, so scripts place this line
// before the connected stage it belongs to; steps sharing an offset are listed in that order.
FakeStep stateLine(int ms, const QString &kind, const QString &remote)
{
    return FakeStep::log(std::chrono::milliseconds(ms),
                         QStringLiteral(">STATE:1767225600,CONNECTED,%1,10.8.0.2,%2,1194,,").arg(kind, remote));
}

QStringList timelineTexts(const ConnectAttempt &a)
{
    QStringList out;
    for (const auto &[ms, line] : a.timeline)
        out << line;
    return out;
}

// One engine and one runner on a shared fake clock. The members must stay in this order: the
// engine and the runner are built from the clock, and destruction runs in reverse, so the clock
// goes last.
struct World {
    FakeClock clock;
    FakeEngine engine{clock};
    AttemptRunner runner;
    explicit World(EngineOptions options = noProbe()) : runner(engine, ServerProbe(clock), std::move(options), clock) {}

    // Runs one attempt to its end in 100 ms steps of fake time, so times measured around it are
    // exact to one step. The engine's script has to be queued beforehand. Pass a nonzero
    // `realWaitMs` when a real socket takes part, or the fake clock would run past the probe's
    // timeout before a reply could arrive.
    ConnectAttempt attempt(ServerCandidate c = loopbackCandidate(QStringLiteral("h1"), kPort),
                           CancelToken token = CancelToken(), std::optional<ServerProbeResult> batch = std::nullopt,
                           int realWaitMs = 0)
    {
        return driveTask(clock, runner.attempt(std::move(c), QStringLiteral("198.51.100.7"), token, batch), 100ms,
                         realWaitMs);
    }
};

} // namespace

class TstAttemptRunner : public QObject {
    Q_OBJECT
private slots:
    // `note` must appear within some line of the timeline, and `stale` is the number of connected
    // stages the runner has to ignore.
    void stageSequences_data()
    {
        QTest::addColumn<FakeStart>("start");
        QTest::addColumn<AttemptOutcome>("outcome");
        QTest::addColumn<QString>("note");
        QTest::addColumn<int>("stale");

        const QString local = QStringLiteral("127.0.0.1");
        QTest::newRow("connected") << connectsAfter(2s, local) << AttemptOutcome::working
                                   << "outcome working: engine state CONNECTED,SUCCESS" << 0;
        // Having seen authenticating is what makes this a handshake failure; the next row leaves
        // it out and the same error counts against the engine.
        QTest::newRow("auth then error: handshake")
            << stagesOf({EngineStage::connecting, EngineStage::authenticating, EngineStage::error})
            << AttemptOutcome::handshakeFailed << "stage error (ERROR)" << 0;
        QTest::newRow("error without auth: engine")
            << stagesOf({EngineStage::connecting, EngineStage::error}) << AttemptOutcome::engineError
            << "outcome engineError" << 0;
        // The error at 0 ms comes before any active stage, so it may be left over from an earlier
        // connection. The verdict comes from connecting at 100 ms and disconnected at 200 ms. An
        // ignored error does not raise the stale count.
        QTest::newRow("error before active is ignored")
            << stagesOf({EngineStage::error, EngineStage::connecting, EngineStage::disconnected})
            << AttemptOutcome::unreachable << "outcome unreachable" << 0;
        // Reconnecting counts as a sign of a handshake just as authenticating does, which sets
        // this row apart from the next, where the same end means unreachable.
        QTest::newRow("reconnect then gone: handshake")
            << stagesOf({EngineStage::connecting, EngineStage::reconnecting, EngineStage::disconnected})
            << AttemptOutcome::handshakeFailed << "stage disconnected" << 0;
        QTest::newRow("gone at once: unreachable")
            << stagesOf({EngineStage::connecting, EngineStage::disconnected}) << AttemptOutcome::unreachable
            << "outcome unreachable" << 0;
        // Preparing is enough to make the attempt active, so the rejection that follows is
        // believed. In the next row it stands alone and the attempt runs on to its deadline.
        QTest::newRow("credentials rejected")
            << stagesOf({EngineStage::preparing, EngineStage::authFailed}) << AttemptOutcome::authFailed
            << "outcome authFailed" << 0;
        QTest::newRow("auth failure before active waits for the deadline")
            << stagesOf({EngineStage::authFailed}) << AttemptOutcome::unreachable
            << "connect deadline 25s hit at stage authFailed" << 0;
        // Unlike error and authFailed, a denial counts even as the very first stage.
        QTest::newRow("denied") << stagesOf({EngineStage::denied}) << AttemptOutcome::permissionDenied
                                << "outcome permissionDenied" << 0;
        // The connected stage at 0 ms precedes any active stage and any state line, hence
        // remote=null in the note. The one at 200 ms follows both, so the attempt still ends as
        // working with one stale event.
        QTest::newRow("stale connected is ignored")
            << script({at(0, EngineStage::connected), at(100, EngineStage::connecting), stateLine(200, "SUCCESS", local),
                       at(200, EngineStage::connected)})
            << AttemptOutcome::working << "ignored stale connected (active=false, engine remote=null)" << 1;
        // The attempt is active here, but the state line names a server other than 127.0.0.1.
        // Nothing else arrives, so the attempt ends as unreachable.
        QTest::newRow("connected to another remote is ignored")
            << script({at(0, EngineStage::connecting), stateLine(100, "SUCCESS", "203.0.113.9"),
                       at(100, EngineStage::connected)})
            << AttemptOutcome::unreachable << "ignored stale connected (active=true, engine remote=203.0.113.9)" << 1;
        // The remote matches, so the connected stage is not stale; the ERROR in the state line is
        // what turns it into a failure.
        QTest::newRow("connected with errors")
            << script({at(0, EngineStage::connecting), stateLine(100, "ERROR", local), at(100, EngineStage::connected)})
            << AttemptOutcome::engineError << "outcome engineError" << 0;
        // The network goes at 1 s and the 15 s timer ends the attempt at about 16 s, well ahead of
        // the 25 s deadline.
        QTest::newRow("no network for 15 s")
            << script({at(0, EngineStage::connecting), at(1000, EngineStage::noNetwork)}) << AttemptOutcome::noNetwork
            << "no_network for 15s" << 0;
        // Without the connecting stage at 9 s the attempt would end at about 16 s as noNetwork.
        // With it, the full 25 s pass.
        QTest::newRow("network back within 15 s cancels the timer")
            << script({at(0, EngineStage::connecting), at(1000, EngineStage::noNetwork), at(9000, EngineStage::connecting)})
            << AttemptOutcome::unreachable << "connect deadline 25s hit at stage connecting" << 0;
        // The deadline is the same as in the row above, but the attempt had reached
        // authenticating, so the outcome is handshakeFailed and not unreachable.
        QTest::newRow("handshake under way at the deadline")
            << stagesOf({EngineStage::connecting, EngineStage::authenticating}) << AttemptOutcome::handshakeFailed
            << "connect deadline 25s hit at stage authenticating" << 0;
    }
    void stageSequences()
    {
        QFETCH(FakeStart, start);
        QFETCH(AttemptOutcome, outcome);
        QFETCH(QString, note);
        QFETCH(int, stale);

        World w;
        w.engine.queueStart(start);
        LogCapture logs;
        const ConnectAttempt a = w.attempt();
        // Comparing names rather than enum values makes a failing row print the outcomes in words.
        QCOMPARE(enumName(a.outcome), enumName(outcome));
        QVERIFY2(timelineHas(a, note), qPrintable(timelineTexts(a).join(" | ")));
        QCOMPARE(a.staleEventsIgnored, stale);
        QCOMPARE(a.judgedConnected, outcome == AttemptOutcome::working);
        if (outcome == AttemptOutcome::working)
            QVERIFY(a.connectedMs.has_value());
        // A working tunnel is left running; every failure stops the engine.
        QCOMPARE(w.engine.stopCount(), outcome == AttemptOutcome::working ? 0 : 1);
        // The candidate has no label of its own, so the runner builds one from country, attempt
        // and total: DE, 1 and 1.
        QCOMPARE(w.engine.lastLabel(), QStringLiteral("DE 1/1"));
        // The loopback profile has no such marker, so finding it shows that the runner added its
        // own block before handing the profile over.
        QVERIFY(w.engine.lastProfile().contains("# --- lumaris end"));
        // Every way out logs the record and ends both subscriptions: later
        // engine events change nothing.
        const auto attemptLines = logs.messages(QStringLiteral("lumaris_vpn.attempt"));
        QCOMPARE(attemptLines.filter(QRegularExpression("^attempt \\{")).size(), 1);
        // A failed attempt may end with script steps still due; the stop has to drop them.
        QCOMPARE(w.engine.pendingSteps(), 0);
        // Rows with engineError also cover a plain error stage, which may carry no detail, so the
        // text is checked only where there is one.
        if (outcome == AttemptOutcome::engineError && a.detail)
            QCOMPARE(*a.detail, QStringLiteral("CONNECTED,ERROR: initialisation finished with errors"));
    }

    // Covers starts that never reach a connection. An empty `refusal` or `lastError` means the
    // record must hold none.
    void refusalsAndPermission_data()
    {
        QTest::addColumn<FakeStart>("start");
        QTest::addColumn<AttemptOutcome>("outcome");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("lastError");

        FakeStart profile;
        profile.refusal = EngineRefusal{EngineRefusalKind::profile, QStringLiteral("profile refused: bad directive")};
        FakeStart adapter;
        adapter.refusal = EngineRefusal{EngineRefusalKind::adapter, QStringLiteral("prepare: no adapter")};
        FakeStart notTaken;
        // Answering false without a refusal is read as the user not granting permission, so
        // neither a refusal nor an error text is recorded.
        notTaken.accepted = false;
        FakeStart silent; // taken, but no stage ever comes
        QTest::newRow("profile refused") << profile << AttemptOutcome::badProfile << "profile"
                                         << "profile refused: bad directive";
        QTest::newRow("adapter refused") << adapter << AttemptOutcome::engineError << "adapter" << "prepare: no adapter";
        QTest::newRow("start not taken") << notTaken << AttemptOutcome::permissionDenied << QString() << QString();
        QTest::newRow("no stage before the deadline") << silent << AttemptOutcome::engineError << "timeout"
                                                      << "helper gone quiet";
    }
    void refusalsAndPermission()
    {
        QFETCH(FakeStart, start);
        QFETCH(AttemptOutcome, outcome);
        QFETCH(QString, refusal);
        QFETCH(QString, lastError);

        World w;
        w.engine.queueStart(start);
        // Only the timeout row gives the engine a last error to report. In the refused rows the
        // expected text can therefore come only from the refusal itself.
        w.engine.setLastErrorText(refusal == "timeout" ? std::optional<QString>(lastError) : std::nullopt);
        const ConnectAttempt a = w.attempt();
        QCOMPARE(enumName(a.outcome), enumName(outcome));
        QCOMPARE(a.refusal.value_or(QString()), refusal);
        QCOMPARE(a.lastError.value_or(QString()), lastError);
        if (refusal == "timeout")
            QVERIFY(timelineHas(a, "no stage from the engine before the deadline"));
        else if (!refusal.isEmpty())
            QVERIFY(timelineHas(a, QStringLiteral("engine refused the start (%1)").arg(refusal)));
    }

    void unparseableProfileNeverTouchesTheEngine()
    {
        World w;
        auto c = loopbackCandidate(QStringLiteral("h1"), kPort);
        // The only remote is commented out, so a parser that overlooked the comment sign would
        // accept this profile. The attempt must end before the engine is started, and so without
        // the stop that other failures bring.
        c.profile = QStringLiteral("client\ndev tun\n# remote 127.0.0.1 1194\n");
        const ConnectAttempt a = w.attempt(c);
        QCOMPARE(a.outcome, AttemptOutcome::badProfile);
        QCOMPARE(a.detail.value_or(QString()), QStringLiteral("profile has no remote"));
        QCOMPARE(w.engine.startCount(), 0);
        QCOMPARE(w.engine.stopCount(), 0);
    }

    void probes()
    {
        // A server that never answers: the probe times out after 3 s and the
        // engine is never asked.
        ProbeAnswerer silent(ProbeAnswerer::Mode::silent);
        // Default options leave the probe on. The braces matter: with parentheses this line would
        // declare a function.
        World w{EngineOptions()};
        // One real millisecond per 100 ms step lets the UDP socket work, so the 3 s timeout costs
        // about 30 steps.
        const ConnectAttempt timedOut = w.attempt(loopbackCandidate(QStringLiteral("h1"), silent.port()), CancelToken(),
                                                  std::nullopt, 1);
        QCOMPARE(timedOut.outcome, AttemptOutcome::probeFailed);
        QCOMPARE(timedOut.detail.value_or(QString()), QStringLiteral("timeout"));
        const QStringList notes = timelineTexts(timedOut);
        QCOMPARE(notes.size(), 3);
        QVERIFY(notes[0].startsWith("start udp://127.0.0.1:"));
        // The line ends in a blank because a timeout has no detail to follow the duration; the
        // batch probe below shows one that has.
        QVERIFY2(QRegularExpression("^probe timeout \\d+ms $").match(notes[1]).hasMatch(), qPrintable(notes[1]));
        QCOMPARE(notes[2], QStringLiteral("outcome probeFailed: timeout"));
        // At least one, so that a probe which repeats its packet also passes.
        QVERIFY(silent.probes() >= 1);
        QCOMPARE(w.engine.startCount(), 0);

        // A server that answers, and a TLS-keyed profile that is not probed.
        ProbeAnswerer answering;
        w.engine.queueStart(connectsAfter(1s, QStringLiteral("127.0.0.1")));
        const ConnectAttempt ok = w.attempt(loopbackCandidate(QStringLiteral("h2"), answering.port()), CancelToken(),
                                            std::nullopt, 1);
        QCOMPARE(ok.outcome, AttemptOutcome::working);
        QVERIFY(ok.probe && ok.probe->ok);
        auto keyed = loopbackCandidate(QStringLiteral("h3"), answering.port());
        keyed.profile = loopbackProfile(answering.port(), "udp", "<tls-crypt>\nkey\n</tls-crypt>\n");
        // The answering server would reply to a probe, so an unchanged count shows that none was
        // sent. The note says tls-auth although the profile uses tls-crypt.
        const int before = answering.probes();
        w.engine.queueStart(connectsAfter(1s, QStringLiteral("127.0.0.1")));
        const ConnectAttempt skipped = w.attempt(keyed, CancelToken(), std::nullopt, 1);
        QVERIFY(timelineHas(skipped, "probe skipped (tls-auth)"));
        QCOMPARE(answering.probes(), before);

        // A failed batch probe ends the attempt without a probe of its own.
        const auto batch = ServerProbeResult::failed(ProbeFailure::refused, 40ms, QStringLiteral("connection refused"));
        // The port belongs to the answering server, where a fresh probe would succeed. A
        // probeFailed outcome thus proves that the batch result was used. No real waiting is
        // needed, as no socket takes part.
        const ConnectAttempt fromBatch = w.attempt(loopbackCandidate(QStringLiteral("h4"), answering.port()),
                                                   CancelToken(), batch);
        QCOMPARE(fromBatch.outcome, AttemptOutcome::probeFailed);
        QVERIFY(timelineHas(fromBatch, "probe (batch) refused 40ms connection refused"));
        QCOMPARE(answering.probes(), before);
    }

    void settleAfterTeardown()
    {
        World w;
        // A runner that never stopped the engine does not wait.
        w.engine.queueStart(stagesOf({EngineStage::connecting, EngineStage::disconnected}));
        const ConnectAttempt first = w.attempt();
        QVERIFY(!timelineHas(first, "settled"));
        // The first attempt failed and so stopped the engine, which is what sets this time;
        // reading it before any teardown would dereference an empty optional.
        const MonotonicTime stopped = *w.runner.lastTeardown();

        // The next start comes at least 1.5 s after that stop ended.
        MonotonicTime startedAt;
        // Both stages come at offset 0, so the time noted for connecting is the moment the engine
        // was started.
        w.engine.queueStart(script({at(0, EngineStage::connecting), at(0, EngineStage::disconnected)}));
        auto watch = onStageEvents(w.engine, [&](const EngineStateEvent &e) {
            if (e.stage == EngineStage::connecting)
                startedAt = w.clock.monotonicNow();
        });
        const ConnectAttempt second = w.attempt(loopbackCandidate(QStringLiteral("h2"), kPort), CancelToken(),
                                                std::nullopt);
        QVERIFY(timelineHas(second, "settled 1500ms after previous teardown"));
        QVERIFY(startedAt - stopped >= 1500ms);

        // The wait holds across runners: the engine keeps the teardown time.
        AttemptRunner other(w.engine, ServerProbe(w.clock), noProbe(), w.clock);
        w.engine.queueStart(stagesOf({EngineStage::connecting, EngineStage::disconnected}));
        const ConnectAttempt third = driveTask(
            w.clock, other.attempt(loopbackCandidate(QStringLiteral("h3"), kPort), std::nullopt, CancelToken()));
        QVERIFY(timelineHas(third, "settled 1500ms after previous teardown"));
    }

    void cancellation_data()
    {
        QTest::addColumn<int>("cancelAtMs");
        // 500 ms falls inside the 1500 ms settle wait. 3000 ms falls between the script's stages
        // at 0 s and 10 s, while the engine is connecting.
        QTest::addColumn<bool>("afterFailure");
        QTest::newRow("during the settle wait") << 500 << true;
        QTest::newRow("while the engine connects") << 3000 << false;
    }
    void cancellation()
    {
        QFETCH(int, cancelAtMs);
        QFETCH(bool, afterFailure);

        World w;
        // The settle wait needs an earlier teardown, which this failed attempt provides.
        if (afterFailure) {
            w.engine.queueStart(stagesOf({EngineStage::connecting, EngineStage::disconnected}));
            w.attempt();
        }
        // Taken after the warm-up attempt, so the differences below belong to the cancelled
        // attempt alone.
        const int stopsBefore = w.engine.stopCount();
        const int startsBefore = w.engine.startCount();
        // The stages fall at 0, 10, 20 and 30 s. A cancel at 3 s leaves three of them scheduled,
        // which the stop must drop for pendingSteps() to be 0.
        w.engine.queueStart(stagesOf({EngineStage::connecting, EngineStage::authenticating, EngineStage::connecting,
                                      EngineStage::connecting},
                                     10s));
        CancelToken token;
        // Runs on the fake clock, so it fires while the attempt is being driven. The lambda holds
        // a copy of the token, and cancelling the copy reaches the attempt.
        auto timer = w.clock.schedule(std::chrono::milliseconds(cancelAtMs), [token]() mutable {
            token.cancel(QStringLiteral("user disconnect"));
        });
        const Instant began = w.clock.now();
        const ConnectAttempt a = w.attempt(loopbackCandidate(QStringLiteral("h2"), kPort), token);
        QCOMPARE(a.outcome, AttemptOutcome::cancelled);
        QCOMPARE(a.detail.value_or(QString()), QStringLiteral("user disconnect"));
        QVERIFY(timelineHas(a, "cancel requested: user disconnect"));
        // It stops at once, after one stop of the engine, and leaves nothing
        // of its start running.
        QVERIFY(w.clock.now() - began <= std::chrono::milliseconds(cancelAtMs) + 100ms);
        QCOMPARE(w.engine.stopCount(), stopsBefore + 1);
        // During the settle wait the engine has not been started, yet it is still stopped once;
        // while connecting there is one start and one stop.
        QCOMPARE(w.engine.startCount(), startsBefore + (afterFailure ? 0 : 1));
        QCOMPARE(w.engine.pendingSteps(), 0);

        // A token that fired before the attempt: cancelled at once.
        CancelToken fired;
        fired.cancel(QStringLiteral("gone"));
        const ConnectAttempt early = w.attempt(loopbackCandidate(QStringLiteral("h3"), kPort), fired);
        QCOMPARE(early.outcome, AttemptOutcome::cancelled);
        // A token that had already fired gives the fixed word and not its own reason, "gone".
        QCOMPARE(early.detail.value_or(QString()), QStringLiteral("cancelled"));
    }

    void hangingStopIsBounded()
    {
        World w;
        // No duration means that a stop never ends, so only the runner's own limit can bring
        // stopEngine back.
        w.engine.setStopDuration(std::nullopt);
        ConnectAttempt a(loopbackCandidate(QStringLiteral("h1"), kPort), w.clock);
        const Instant began = w.clock.now();
        driveTask(w.clock, w.runner.stopEngine(&a), 500ms);
        // Two stops of 12 s each make 24 s. The 500 ms step divides this evenly, which is why an
        // exact comparison holds.
        QCOMPARE(w.clock.now() - began, Duration(24s));
        QVERIFY(timelineHas(a, "engine stop timed out after 12s; stopping again"));
        QVERIFY(timelineHas(a, "engine still not stopped after 24000ms"));
        QCOMPARE(w.engine.stopCount(), 2);
        // The teardown time is set even though the engine never confirmed, so the next settle wait
        // counts from the moment the runner gave up.
        QCOMPARE(*w.runner.lastTeardown(), w.clock.monotonicNow());

        // A stop that answers at once.
        w.engine.setStopDuration(Duration(0));
        ConnectAttempt b(loopbackCandidate(QStringLiteral("h2"), kPort), w.clock);
        driveTask(w.clock, w.runner.stopEngine(&b));
        QVERIFY(timelineHas(b, "engine stopped in 0ms"));
    }

    void engineLogCaps_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("held");
        QTest::addColumn<int>("dropped");
        QTest::addColumn<int>("headFirst");
        QTest::addColumn<int>("tailFirst");
        QTest::addColumn<int>("tailCount");
        // The record holds 200 lines: 1 to 40 and the newest 160, 91 to 250, so 41 to 90 are the
        // 50 dropped. The JSON shows the first 25 and at most the last 15, here from 236.
        QTest::newRow("250 lines") << 250 << 200 << 50 << 1 << 236 << 15;
        QTest::newRow("30 lines") << 30 << 30 << 0 << 1 << 26 << 5;
        QTest::newRow("20 lines") << 20 << 20 << 0 << 1 << 0 << 0;
    }
    void engineLogCaps()
    {
        QFETCH(int, lines);
        QFETCH(int, held);
        QFETCH(int, dropped);
        QFETCH(int, headFirst);
        QFETCH(int, tailFirst);
        QFETCH(int, tailCount);

        World w;
        FakeStart s;
        s.steps.push_back(at(0, EngineStage::connecting));
        for (int i = 1; i <= lines; ++i)
            s.steps.push_back(FakeStep::log(1ms * i, QStringLiteral("line %1").arg(i)));
        // Ten milliseconds after the last line, so the attempt cannot end before every line has
        // been logged.
        s.steps.push_back(at(lines + 10, EngineStage::disconnected));
        w.engine.queueStart(s);
        const ConnectAttempt a = w.attempt();
        QCOMPARE(int(a.engineLog.size()), held);
        QCOMPARE(a.engineLogDropped, dropped);
        // The record keeps the first 40 lines and the newest ones.
        if (lines > 200) {
            QCOMPARE(a.engineLog[39].second, QStringLiteral("line 40"));
            QCOMPARE(a.engineLog[40].second, QStringLiteral("line 91"));
        }
        const Json j = a.toJson();
        QCOMPARE(int(j["engine_log_head"].size()), std::min(lines, 25));
        QVERIFY(jsonString(j["engine_log_head"][0]).endsWith(QStringLiteral(" line %1").arg(headFirst)));
        QCOMPARE(int(j["engine_log_tail"].size()), tailCount);
        if (tailCount > 0) {
            QVERIFY(jsonString(j["engine_log_tail"][0]).endsWith(QStringLiteral(" line %1").arg(tailFirst)));
            QVERIFY(jsonString(j["engine_log_tail"].back()).endsWith(QStringLiteral(" line %1").arg(lines)));
        }
        // The key is left out when nothing was dropped, instead of being written as 0.
        QCOMPARE(j.contains("engine_log_dropped"), dropped > 0);
    }

    void ownProfileDeadline()
    {
        // Sets a 45 s deadline in place of the 25 s seen in the other tests. The script goes quiet
        // after connecting, so only that deadline can end the attempt.
        World w{EngineOptions().copyWith(false, Duration(45s), VerifyPolicy::logOnly)};
        w.engine.queueStart(stagesOf({EngineStage::connecting}));
        auto c = loopbackCandidate(QStringLiteral("profile:p1"), kPort, QStringLiteral("custom"));
        c.label = QStringLiteral("Home");
        c.credentials = VpnCredentials{QStringLiteral("alice"), QStringLiteral("s3cret")};
        const Instant began = w.clock.now();
        const ConnectAttempt a = w.attempt(c);
        QVERIFY(timelineHas(a, "connect deadline 45s hit at stage connecting"));
        QVERIFY(w.clock.now() - began >= 45s);
        // A label on the candidate replaces the one built from country and counts.
        QCOMPARE(w.engine.lastLabel(), QStringLiteral("Home"));
        QCOMPARE(w.engine.lastCredentials()->username, QStringLiteral("alice"));
        // The text form of the record must not contain the password, although the engine was given
        // the credentials.
        QVERIFY(!a.toString().contains("s3cret"));
    }
};

// Runs the tests with a QCoreApplication, so sockets and timers have an event loop but no display
// is needed. The moc file is included below because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(TstAttemptRunner)
#include "tst_attempt_runner.moc"
