// How a session's end is classified: the cause and "seen" tables, the live
// wait for the engine's last statuses (a final one, or 3 s), the user's end
// and the ends left pending at start.

#include "metrics/metrics_recorder.h"
#include "metrics/session_end_classifier.h"

#include "fakes/fake_engine.h"

#include <fake_clock.h>
#include <test_support.h>

#include <QSignalSpy>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::runTask;
using lumaris::vpn::EngineStage;
using lumaris::vpn::EngineStateEvent;
using lumaris::vpn::StageInfo;
using lumaris::vpn::testing::FakeEngine;

// Feeds facts about a session's end to the classifier and compares the cause and the seen value
// that come out. The two table tests fill an EndFacts by hand and need no clock or recorder. The
// other tests store an ended run in an in-memory recorder, call the classifier and check what it
// returns, and some also read the stored session back. Recorder, classifier and fake engine share
// one fake clock, so a wait ends only when a test moves that clock. The declarations here let the
// enums serve as columns of the test tables.
Q_DECLARE_METATYPE(lumaris::app::SessionCause)
Q_DECLARE_METATYPE(lumaris::app::SeenWhen)
Q_DECLARE_METATYPE(lumaris::app::SessionEnd)

namespace {

// A stage with its facts: "reason=", "kind=", "exit=", "asked", "closed".
EngineStateEvent status(EngineStage stage, const QStringList &facts = {})
{
    EngineStateEvent e{stage, vpn::enumName(stage).toUpper(), std::nullopt};
    // Without facts the event carries no StageInfo at all, which differs from one whose fields are
    // merely unset.
    if (facts.isEmpty())
        return e;
    StageInfo info;
    for (const QString &f : facts) {
        // The number given to mid() is the length of the prefix, so "reason=SIGTERM" leaves
        // "SIGTERM" and "exit=1" leaves 1. A fact that matches no branch is dropped silently: a
        // misspelt one in a table row just leaves its field unset.
        if (f.startsWith("reason="))
            info.reason = f.mid(7);
        else if (f.startsWith("kind="))
            info.errorKind = f.mid(5);
        else if (f.startsWith("exit="))
            info.exitCode = f.mid(5).toLongLong();
        else if (f == "asked")
            info.asked = true;
        else if (f == "closed")
            info.connectionClosed = true;
    }
    e.info = info;
    return e;
}

// The order of the members matters: the recorder is built from the clock, the classifier from both
// and the engine from the clock. Members are destroyed in reverse, so the clock outlives its
// users.
struct ClassifierFixture {
    FakeClock clock;
    MetricsRecorder recorder{QStringLiteral("win"), std::make_shared<MetricsMemoryStore>(), clock};
    // The window is the class's own constant, not a shorter one for tests. The 3000 ms expected by
    // the live wait test therefore depend on its value.
    SessionEndClassifier classifier{recorder, EnginePlatform::windows, SessionEndClassifier::kCollectWindow, clock};
    FakeEngine engine{clock};

    // A run whose session ended with `end` and waits for its classification.
    RunId ended(SessionEnd end, const QString &id = QStringLiteral("00000000000000a1"))
    {
        ConnectRun run;
        run.id = RunId{id};
        run.country = QStringLiteral("DE");
        // The run starts 100 s ago and its session 90 s ago, which leaves 10 s for connecting. The
        // session was last seen at the very moment it ended.
        run.startedAt = clock.now() - 100s;
        run.result = QStringLiteral("connected");
        SessionRecord s;
        s.server = QStringLiteral("udp://10.0.0.1:1194");
        s.startedAt = clock.now() - 90s;
        s.lastSeenAt = clock.now();
        s.endedAt = clock.now();
        s.end = end;
        // Marks the end as still to be classified. Once a verdict is stored, a second
        // classification of the same run finds nothing to do.
        s.causeState = CauseState::pending;
        run.session = s;
        // The finished record goes straight into the recorder without a startRun. Since the id has
        // a default, a test that stores several runs must give each further one its own id.
        recorder.replace(run, false);
        return run.id;
    }
    // Runs the fake clock until the future is ready; answers the time it took.
    template <class T> Duration until(const SharedFuture<T> &f)
    {
        const MonotonicTime start = clock.monotonicNow();
        // The limit is 60 s of fake time. A future that never gets ready ends the loop with a time
        // far outside the expected range instead of hanging the test.
        while (!f.isReady() && clock.monotonicNow() - start < 60s) {
            // Queued events run before each step, so work already due is done before time moves
            // on. With steps of 50 ms the measured time is only that exact.
            QCoreApplication::processEvents();
            clock.advance(50ms);
        }
        return clock.monotonicNow() - start;
    }
};

} // namespace

class TstSessionEndClassifier : public QObject {
    Q_OBJECT
private slots:
    // The "later" rows have no live status, so the cause follows from the end alone. The live rows
    // are all losses, where the engine's statuses decide.
    void causes_data()
    {
        QTest::addColumn<bool>("live");
        QTest::addColumn<SessionEnd>("end");
        QTest::addColumn<int>("stage"); // -1: no status
        QTest::addColumn<QStringList>("facts");
        QTest::addColumn<bool>("historyClosed");
        QTest::addColumn<SessionCause>("cause");
        const QStringList none;
        QTest::newRow("later: user") << false << SessionEnd::user << -1 << none << false << SessionCause::app;
        QTest::newRow("later: lost") << false << SessionEnd::lost << -1 << none << false << SessionCause::other;
        QTest::newRow("later: app closed") << false << SessionEnd::appClosed << -1 << none << false << SessionCause::unknown;
        QTest::newRow("auth failed") << true << SessionEnd::lost << int(EngineStage::authFailed) << none << false
                                     << SessionCause::authFailed;
        // An error status is told apart by its kind: used-up retries have a cause of their own,
        // and the other kind in the next row falls back to engineExit.
        QTest::newRow("error, retries used up") << true << SessionEnd::lost << int(EngineStage::error)
                                                << QStringList{"kind=retryExhausted"} << false
                                                << SessionCause::retryExhausted;
        QTest::newRow("error, other") << true << SessionEnd::lost << int(EngineStage::error) << QStringList{"kind=other"}
                                      << false << SessionCause::engineExit;
        QTest::newRow("disconnecting, SIGTERM") << true << SessionEnd::lost << int(EngineStage::disconnecting)
                                                << QStringList{"reason=SIGTERM"} << false << SessionCause::helperGone;
        QTest::newRow("disconnecting, auth-failure") << true << SessionEnd::lost << int(EngineStage::disconnecting)
                                                     << QStringList{"reason=auth-failure"} << false
                                                     << SessionCause::authFailed;
        // This row and the next have the same last status and differ only in the history. A closed
        // connection recorded there outweighs the ping-restart reason and turns engineExit into
        // helperGone.
        QTest::newRow("disconnecting, other reason") << true << SessionEnd::lost << int(EngineStage::disconnecting)
                                                     << QStringList{"reason=ping-restart"} << false
                                                     << SessionCause::engineExit;
        QTest::newRow("disconnecting, helper closed after") << true << SessionEnd::lost << int(EngineStage::disconnecting)
                                                            << QStringList{"reason=ping-restart"} << true
                                                            << SessionCause::helperGone;
        QTest::newRow("disconnected, helper closed") << true << SessionEnd::lost << int(EngineStage::disconnected)
                                                     << QStringList{"closed"} << false << SessionCause::helperGone;
        // A non-zero exit code counts as a died engine only if the exit was not asked for. Exit 1
        // alone gives engineDied, while exit 1 with "asked", or exit 0, gives other.
        QTest::newRow("disconnected, exit 1") << true << SessionEnd::lost << int(EngineStage::disconnected)
                                              << QStringList{"exit=1"} << false << SessionCause::engineDied;
        QTest::newRow("disconnected, exit 1 asked") << true << SessionEnd::lost << int(EngineStage::disconnected)
                                                    << QStringList{"exit=1", "asked"} << false << SessionCause::other;
        QTest::newRow("disconnected, exit 0") << true << SessionEnd::lost << int(EngineStage::disconnected)
                                              << QStringList{"exit=0"} << false << SessionCause::other;
        QTest::newRow("reconnecting") << true << SessionEnd::lost << int(EngineStage::reconnecting) << none << false
                                      << SessionCause::other;
        QTest::newRow("connected") << true << SessionEnd::lost << int(EngineStage::connected) << none << false
                                   << SessionCause::other;
        QTest::newRow("no status") << true << SessionEnd::lost << -1 << none << false << SessionCause::other;
    }
    void causes()
    {
        QFETCH(bool, live);
        QFETCH(SessionEnd, end);
        QFETCH(int, stage);
        QFETCH(QStringList, facts);
        QFETCH(bool, historyClosed);
        QFETCH(SessionCause, cause);
        EndFacts f;
        f.live = live;
        f.end = end;
        // A stage of -1 leaves lastStatus empty, so the cause has to be found without any status.
        if (stage >= 0)
            f.lastStatus = status(EngineStage(stage), facts);
        if (historyClosed)
            f.history = {status(EngineStage::reconnecting), status(EngineStage::disconnected, {"closed"})};
        QCOMPARE(f.cause(), cause);
        // The flag is set after the cause was compared, on the same facts. It must override them
        // in every row: the authentication failure, for example, now gives app and live as well.
        f.appInitiated = true;
        QCOMPARE(f.verdict(), (EndVerdict{SessionCause::app, SeenWhen::live}));
    }

    // A user's end is live even when classified later, while a loss classified later is not. For
    // live losses the time since the last sighting decides: 90 s still counts as live, 91 s is
    // late.
    void seen_data()
    {
        QTest::addColumn<bool>("live");
        QTest::addColumn<SessionEnd>("end");
        QTest::addColumn<int>("sinceObserved"); // seconds; -1: never observed
        QTest::addColumn<SeenWhen>("seen");
        QTest::newRow("later: user") << false << SessionEnd::user << -1 << SeenWhen::live;
        QTest::newRow("later: lost") << false << SessionEnd::lost << -1 << SeenWhen::later;
        QTest::newRow("91 s after the last sighting") << true << SessionEnd::lost << 91 << SeenWhen::late;
        QTest::newRow("90 s") << true << SessionEnd::lost << 90 << SeenWhen::live;
        QTest::newRow("never observed") << true << SessionEnd::lost << -1 << SeenWhen::live;
    }
    void seen()
    {
        QFETCH(bool, live);
        QFETCH(SessionEnd, end);
        QFETCH(int, sinceObserved);
        QFETCH(SeenWhen, seen);
        EndFacts f;
        f.live = live;
        f.end = end;
        // This is 1000 s on the boot clock, far enough from zero that going back 91 s still gives
        // a valid time, 909 s.
        f.classifiedAt = BootTime::fromMicros(1'000'000'000);
        // With -1 the field stays empty, which must read as live and not as a very old sighting.
        if (sinceObserved >= 0)
            f.lastObservedAt = f.classifiedAt - std::chrono::seconds(sinceObserved);
        QCOMPARE(f.seen(), seen);
    }

    void aLossSeenAfterASleepIsLate()
    {
        // The last sighting came before the machine slept for two minutes;
        // the loss is classified right after it woke.
        ClassifierFixture f;
        const RunId id = f.ended(SessionEnd::lost);
        const BootTime observed = f.clock.bootNow();
        // The 120 s of sleep exceed the 90 s limit by themselves. The sighting is taken on the
        // boot clock beforehand, so the sleep has to count in the difference.
        f.clock.suspend(120s);
        const auto verdict = f.classifier.classifyLiveEnd(id, std::nullopt, f.engine, status(EngineStage::disconnected), observed);
        f.until(verdict);
        QCOMPARE(verdict.value(), std::optional(EndVerdict{SessionCause::other, SeenWhen::late}));
    }

    void theLiveWaitEnds_data()
    {
        QTest::addColumn<int>("finalAfterMs"); // -1: none comes
        QTest::addColumn<int>("tookMs");
        QTest::newRow("no status: the window") << -1 << 3000;
        QTest::newRow("disconnected after 1 s") << 1000 << 1000;
    }
    void theLiveWaitEnds()
    {
        QFETCH(int, finalAfterMs);
        QFETCH(int, tookMs);
        ClassifierFixture f;
        const RunId id = f.ended(SessionEnd::lost);
        // The spy must exist before the call, or it could miss the signal it counts.
        QSignalSpy published(&f.classifier, &SessionEndClassifier::verdicts);
        const auto verdict = f.classifier.classifyLiveEnd(id, std::nullopt, f.engine,
                                                          status(EngineStage::disconnecting, {"reason=ping-restart"}),
                                                          std::nullopt);
        // The subscription is there before the call returns: a status sent
        // right away is seen.
        f.engine.emitStage(EngineStage::reconnecting);
        // The reconnecting status just sent is not final, so it must not end the wait. Only the
        // disconnected status scheduled here does, after 1000 ms instead of the full window.
        if (finalAfterMs >= 0)
            f.clock.schedule(std::chrono::milliseconds(finalAfterMs), [&f] {
                // StageInfo is filled by position and only its fifth member is set. The expected
                // helperGone is the cause that the table gives to a disconnected status with a
                // closed connection, so a change in the order of the members would break this row.
                f.engine.emitStage(EngineStage::disconnected, {}, StageInfo{{}, {}, {}, {}, true});
            });
        const Duration took = f.until(verdict);
        // The 100 ms of slack are two steps of the fake clock. The lower bound matters too: it
        // catches a wait that gives up early.
        QVERIFY2(took >= std::chrono::milliseconds(tookMs) && took <= std::chrono::milliseconds(tookMs + 100),
                 qPrintable(QString::number(wholeMillis(took))));
        // Without a final status the cause stays engineExit, from the first disconnecting status.
        // The later reconnecting status does not replace it, though on its own it would give
        // other.
        const SessionCause cause = finalAfterMs >= 0 ? SessionCause::helperGone : SessionCause::engineExit;
        QCOMPARE(verdict.value(), std::optional(EndVerdict{cause, SeenWhen::live}));
        QCOMPARE(published.count(), 1);
        // The verdict must also be in the stored session, not just in the future and the signal.
        QCOMPARE(f.recorder.find(id)->session->cause, std::optional(cause));
    }

    void theLossContextIsAwaitedHalfASecondAtMost()
    {
        ClassifierFixture f;
        const RunId id = f.ended(SessionEnd::lost);
        // This promise is never fulfilled, so its future stays pending and only the time limit can
        // end the wait.
        Promise<void> never;
        // The status passed in is already final, so the 3 s window adds nothing. The 500 to 600 ms
        // measured are the wait for the context alone.
        const auto verdict = f.classifier.classifyLiveEnd(id, never.future(), f.engine, status(EngineStage::disconnected),
                                                          std::nullopt);
        const Duration took = f.until(verdict);
        QVERIFY(took >= 500ms && took <= 600ms);
        QVERIFY(verdict.value());
    }

    void aUserEndIsClassifiedOnce()
    {
        ClassifierFixture f;
        const RunId id = f.ended(SessionEnd::user);
        QCOMPARE(runTask(f.classifier.classifyUserEnd(id)), std::optional(EndVerdict{SessionCause::app, SeenWhen::live}));
        // The first call settled the end, so the second gets no verdict and cannot overwrite the
        // stored one.
        QCOMPARE(runTask(f.classifier.classifyUserEnd(id)), std::nullopt);
        const RunId lost = f.ended(SessionEnd::lost, QStringLiteral("00000000000000a2"));
        QCOMPARE(runTask(f.classifier.classifyUserEnd(lost)), std::nullopt); // not a user end
    }

    void endsLeftPendingAreClassifiedAtStart()
    {
        ClassifierFixture f;
        const RunId user = f.ended(SessionEnd::user, QStringLiteral("00000000000000b1"));
        const RunId lost = f.ended(SessionEnd::lost, QStringLiteral("00000000000000b2"));
        const RunId closed = f.ended(SessionEnd::appClosed, QStringLiteral("00000000000000b3"));
        // A run without a session has no end to classify. It must be passed over and not be
        // counted among the three below.
        f.recorder.startRun(QStringLiteral("FR"), false, std::nullopt, {}, std::nullopt, 0); // no session
        QSignalSpy published(&f.classifier, &SessionEndClassifier::verdicts);
        QCOMPARE(runTask(f.classifier.classifyPendingAtStart()), 3);
        QCOMPARE(published.count(), 3);
        QCOMPARE(f.recorder.find(user)->session->seen, std::optional(SeenWhen::live));
        QCOMPARE(f.recorder.find(lost)->session->cause, std::optional(SessionCause::other));
        QCOMPARE(f.recorder.find(lost)->session->seen, std::optional(SeenWhen::later));
        QCOMPARE(f.recorder.find(closed)->session->cause, std::optional(SessionCause::unknown));
        // The cause of this end is unknown, but end2 still tells that the app was closed.
        QCOMPARE(f.recorder.find(closed)->session->end2, std::optional(CauseEnd::appClosed));
        // A second pass finds nothing pending, so repeating the start-up step changes no record.
        QCOMPARE(runTask(f.classifier.classifyPendingAtStart()), 0);
    }
};

QTEST_GUILESS_MAIN(TstSessionEndClassifier)
#include "tst_session_end_classifier.moc"
