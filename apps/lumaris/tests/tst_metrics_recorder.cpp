// The metrics recorder on a fake clock: the life of a run (start, attempts,
// session, traffic, end, classification, reconnects), the save throttle,
// the 15-run limit, and a start after a restart from the file, with and
// without a tunnel still up.

#include "metrics/metrics_recorder.h"

#include <lumaris_vpn/connect_attempt.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

namespace {

// Counts the saves that reach it and keeps the last list.
class CountingMetricsStore final : public MetricsStore {
public:
    int saves = 0;
    QList<ConnectRun> stored;
    QCoro::Task<QList<ConnectRun>> load() override { co_return std::as_const(stored); }
    // The list is taken by value and moved into stored, so a test can compare it later without
    // seeing changes made to the recorder since this save.
    QCoro::Task<> save(QList<ConnectRun> runs) override
    {
        ++saves;
        stored = std::move(runs);
        co_return;
    }
};

vpn::ServerCandidate candidate(const QString &country, int n)
{
    vpn::ServerCandidate c;
    c.hash = country.toLower() + QString::number(n);
    c.proto = QStringLiteral("udp");
    c.endpoint = QStringLiteral("10.0.%1.%2:1194").arg(country == "DE" ? 1 : 2).arg(n);
    c.country = country;
    c.attempt = n;
    c.total = 3;
    return c;
}

// A run result of failed attempts and, when `wins`, a working last one
// that the engine reported connected 2 s after its start.
vpn::RunResult result(Clock &clock, QList<vpn::ServerCandidate> tried, bool wins,
                      vpn::ConnectorPhase phase = vpn::ConnectorPhase::connected)
{
    vpn::RunResult r;
    r.phase = phase;
    for (qsizetype i = 0; i < tried.size(); ++i) {
        // The attempt takes its start from the clock. Since the clock stands still in this loop,
        // the attempts of one result share the same start time, which is the moment of the call.
        vpn::ConnectAttempt a(tried[i], clock);
        const bool last = i + 1 == tried.size();
        // Whether an attempt worked does not depend on the phase. A caller can thus build a result
        // with a working attempt and the phase "cancelled".
        if (last && wins) {
            a.connectedMs = 2000;
            a.finish(vpn::AttemptOutcome::working);
            // Copied after finish, so the winner that the recorder reads already carries its
            // outcome and connect time.
            r.attempt = a;
        } else {
            a.finish(vpn::AttemptOutcome::unreachable);
        }
        r.attempts.push_back(a);
    }
    return r;
}

vpn::TunnelSnapshot snapshot(Instant connectedAt, qint64 in, qint64 out, qint64 speedIn = 0, qint64 speedOut = 0)
{
    vpn::TunnelSnapshot s;
    s.connectedAt = connectedAt;
    s.bytesIn = in;
    s.bytesOut = out;
    // Without a speed there is no sample at all, which differs from a sample of zero. This lets a
    // test send new byte counts while leaving the peaks without a new reading.
    if (speedIn || speedOut) {
        vpn::TrafficSample sample;
        sample.speedIn = speedIn;
        sample.speedOut = speedOut;
        s.samples << sample;
    }
    return s;
}

// The store is shared with the recorder so that a test can look at what was saved. The clock and
// the store come before the recorder because it is built from them.
struct RecorderFixture {
    FakeClock clock;
    std::shared_ptr<CountingMetricsStore> store = std::make_shared<CountingMetricsStore>();
    MetricsRecorder recorder{QStringLiteral("win"), store, clock, QStringLiteral("0.1.12")};

    // Start and finish happen at the same clock time, and the connect time of 2 s is added on top.
    // The session therefore starts 2 s ahead of the clock, and tests read its start from the run.
    RunId connected(const QString &country = QStringLiteral("DE"))
    {
        const RunId id = recorder.startRun(country, false, std::nullopt, {}, std::nullopt, 0);
        recorder.finishRun(id, result(clock, {candidate(country, 1)}, true));
        return id;
    }
    int saves()
    {
        // Saves run as tasks, so the count is read only after the recorder reports that they are
        // through.
        runTask(recorder.saved().task());
        return store->saves;
    }
};

} // namespace

class TstMetricsRecorder : public QObject {
    Q_OBJECT
private slots:
    void theLifeOfARun()
    {
        RecorderFixture f;
        QSignalSpy changes(&f.recorder, &MetricsRecorder::changed);
        const Instant start = f.clock.now();
        const RunId id = f.recorder.startRun(QStringLiteral("DE"), true, std::nullopt, {}, std::nullopt, 0);
        // The id is 16 lower-case hex digits, and the log lines below name the session by it.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(id.text).hasMatch());
        QCOMPARE(f.recorder.runs().size(), 1);
        QCOMPARE(f.recorder.runs().first().appVersion, QStringLiteral("0.1.12"));
        QVERIFY(f.recorder.runs().first().baselineCached);

        f.clock.advance(1s);
        const vpn::RunResult r = result(f.clock, {candidate("DE", 1), candidate("DE", 2)}, true);
        // The result was built at 1 s and is handed over at 5 s. This separates the start of the
        // attempts from the end of the run, so a mix-up of the two would show in the offsets
        // below.
        f.clock.advance(4s);
        f.recorder.finishRun(id, r);
        auto run = *f.recorder.find(id);
        QCOMPARE(run.result, std::optional<QString>("connected"));
        QCOMPARE(run.finishedAt, std::optional(start + 5s));
        QCOMPARE(run.attempts.size(), 2);
        // The offset is the start of the attempt counted from the start of the run, in
        // milliseconds.
        QCOMPARE(run.attempts[0].offsetMs, 1000);
        QCOMPARE(run.attempts[1].outcome, QStringLiteral("working"));
        QVERIFY(run.session);
        QCOMPARE(run.session->server, QStringLiteral("udp://10.0.1.2:1194"));
        QCOMPARE(run.session->startedAt, start + 1s + 2s); // the winner's start plus its connect time
        // The start of the attempt at 1 s plus its connect time of 2 s, not the 5 s at which the
        // run was finished.
        QCOMPARE(run.timeToConnectMs(), std::optional<qint64>(3000));

        // Traffic: larger counts win, peaks follow the newest sample.
        f.recorder.updateTraffic(id, snapshot(run.session->startedAt, 5000, 800, 300, 40));
        // This snapshot has fewer bytes in and more bytes out than the one before. Each count
        // keeps its own maximum: 5000 in stays, 900 out replaces 800. It has no speed sample, so
        // the peaks stay at 300 and 40.
        f.recorder.updateTraffic(id, snapshot(run.session->startedAt, 4000, 900));
        run = *f.recorder.find(id);
        QCOMPARE(run.session->bytesIn, 5000);
        QCOMPARE(run.session->bytesOut, 900);
        QCOMPARE(run.session->peakInBps, 300);
        QCOMPARE(run.session->peakOutBps, 40);

        LogCapture logs;
        // The clock now stands at 62 s after the start of the run. The session began at 3 s, which
        // gives the 59 s in the log line.
        f.clock.advance(57s);
        f.recorder.endSession(id, SessionEnd::user);
        QVERIFY(logs.contains(QStringLiteral("session %1 udp://10.0.1.2:1194 ended (user) after 59s").arg(id.text)));
        f.recorder.endSession(id, SessionEnd::lost); // a second end changes nothing and logs nothing
        QCOMPARE(logs.records().size(), size_t(1));
        run = *f.recorder.find(id);
        QCOMPARE(run.session->end, std::optional(SessionEnd::user));
        // Ending a session and finding its cause are two steps. Until the second one the run is
        // listed as pending, which is how a classifier finds its work.
        QCOMPARE(run.session->causeState, std::optional(CauseState::pending));
        QCOMPARE(f.recorder.pendingRuns().size(), 1);
        f.recorder.updateTraffic(id, snapshot(run.session->startedAt, 9000, 9000)); // ended: no traffic
        QCOMPARE(f.recorder.find(id)->session->bytesIn, 5000);

        // The verdict names a cause and when it was seen; the kind of end, here "user", is derived
        // from the cause. A second verdict must not overwrite the first.
        f.recorder.classify(id, EndVerdict{SessionCause::app, SeenWhen::live});
        QVERIFY(logs.contains(QStringLiteral("session %1 classified: user/app/live").arg(id.text)));
        f.recorder.classify(id, EndVerdict{SessionCause::other, SeenWhen::later}); // done: nothing
        run = *f.recorder.find(id);
        QCOMPARE(run.session->cause, std::optional(SessionCause::app));
        QCOMPARE(run.session->end2, std::optional(CauseEnd::user));
        QCOMPARE(run.session->causeState, std::optional(CauseState::done));
        QVERIFY(f.recorder.pendingRuns().isEmpty());
        // Start, finish, two traffic updates, end and classification make six. Traffic is
        // announced even when it is not saved.
        QVERIFY(changes.count() >= 6);
        QCOMPARE(f.saves(), 4); // start, finish, end, classify: traffic waits for its 30 s
        // The traffic had no save of its own, but the later saves write the whole list and so
        // carried it along.
        QCOMPARE(f.store->stored, f.recorder.runs());
    }

    void aRunWithoutConnectingHasNoSession_data()
    {
        QTest::addColumn<int>("phase");
        QTest::newRow("cancelled after a connect") << int(vpn::ConnectorPhase::cancelled);
        QTest::newRow("exhausted") << int(vpn::ConnectorPhase::exhausted);
    }
    void aRunWithoutConnectingHasNoSession()
    {
        QFETCH(int, phase);
        RecorderFixture f;
        const RunId id = f.recorder.startRun(QStringLiteral("DE"), false, std::nullopt, {}, std::nullopt, 0);
        // The last attempt worked in both rows, so a winner is present. Still there must be no
        // session, because the phase of the result decides that.
        vpn::RunResult r = result(f.clock, {candidate("DE", 1)}, true, vpn::ConnectorPhase(phase));
        f.recorder.finishRun(id, r);
        const auto run = *f.recorder.find(id);
        QVERIFY(!run.session);
        QCOMPARE(run.result, std::optional(vpn::enumName(vpn::ConnectorPhase(phase))));
    }

    void aQuickRunIsFiledUnderTheCountryThatConnected()
    {
        RecorderFixture f;
        const QStringList plan{QStringLiteral("NL"), QStringLiteral("DE")};
        // The run starts under the first country of the plan. When another one wins, the country
        // changes but the plan stays as it was, so the order tried can still be read. Without a
        // winner the first country remains.
        const RunId won = f.recorder.startRun(QStringLiteral("NL"), false, std::nullopt, plan, QStringLiteral("q7"), 2);
        f.recorder.finishRun(won, result(f.clock, {candidate("NL", 1), candidate("DE", 1)}, true));
        QCOMPARE(f.recorder.find(won)->country, QStringLiteral("DE"));
        QCOMPARE(f.recorder.find(won)->quickCountries, plan);
        const RunId lost = f.recorder.startRun(QStringLiteral("NL"), false, std::nullopt, plan, QStringLiteral("q7"), 2);
        f.recorder.finishRun(lost, result(f.clock, {candidate("NL", 1), candidate("DE", 1)}, false,
                                           vpn::ConnectorPhase::exhausted));
        QCOMPARE(f.recorder.find(lost)->country, QStringLiteral("NL"));
    }

    void trafficIsSavedEvery30sOrOnAReconnect()
    {
        RecorderFixture f;
        const RunId id = f.connected();
        const Instant up = f.recorder.find(id)->session->startedAt;
        // Comes at the same clock time as the finish of the run, so it is still inside the 30 s.
        f.recorder.updateTraffic(id, snapshot(up, 10, 10));
        const int saves = f.saves();
        QSignalSpy changes(&f.recorder, &MetricsRecorder::changed);
        f.clock.advance(10s);
        f.recorder.updateTraffic(id, snapshot(up, 20, 20));
        QCOMPARE(f.saves(), saves); // too soon, but announced
        QCOMPARE(changes.count(), 1);
        // The last argument marks a reconnect. It counts one up and saves at once, whatever time
        // has passed, and the 30 s start again from this save.
        f.recorder.updateTraffic(id, snapshot(up, 30, 30), true);
        QCOMPARE(f.saves(), saves + 1);
        QCOMPARE(f.recorder.find(id)->session->reconnects, 1);
        // This is 39 s after the run was finished but only 29 s after the last save, so nothing is
        // written. One second later the limit is reached exactly, and that is enough.
        f.clock.advance(29s);
        f.recorder.updateTraffic(id, snapshot(up, 40, 40));
        QCOMPARE(f.saves(), saves + 1);
        f.clock.advance(1s);
        f.recorder.updateTraffic(id, snapshot(up, 50, 50));
        QCOMPARE(f.saves(), saves + 2);
        QCOMPARE(f.store->stored.first().session->bytesIn, 50);
    }

    void episodesAndLossContext()
    {
        RecorderFixture f;
        const RunId id = f.connected();
        // Only the idle part is known, so this context differs from an empty one, and the last
        // check can tell whether it was overwritten.
        const LossContext idle{ScreenState::unknown, PowerState::unknown, NetState::unknown, IdleState::yes};
        f.recorder.addEpisode(id, {10, ReconnectTrigger::pingRestart, std::nullopt});
        f.recorder.addEpisode(id, {12, ReconnectTrigger::tlsError, std::nullopt}); // one is open: nothing
        f.recorder.setLossContext(id, idle);
        QCOMPARE(f.recorder.find(id)->session->episodes.size(), 1);
        f.recorder.episodeRecovered(id);
        auto s = *f.recorder.find(id)->session;
        QCOMPARE(s.episodes.last().result, std::optional(ReconnectResult::recovered));
        QVERIFY(!s.lossContext); // a recovery forgets the context

        // The 21st episode drops the oldest.
        for (int i = 0; i < 20; ++i) {
            f.recorder.addEpisode(id, {100 + i, ReconnectTrigger::other, std::nullopt});
            // The recovery has to come between two reconnects, since a new one is ignored while
            // another is open. The last of the 20 is left open for the loss below.
            if (i < 19)
                f.recorder.episodeRecovered(id);
        }
        s = *f.recorder.find(id)->session;
        QCOMPARE(s.episodes.size(), 20);
        // The reconnect from second 10 was the oldest of 21 and is gone; the first one left began
        // at second 100.
        QCOMPARE(s.episodes.first().atS, 100);

        // A loss during the open reconnect: the classified end closes it as lost.
        f.recorder.setLossContext(id, idle);
        f.recorder.endSession(id, SessionEnd::lost);
        f.recorder.setLossContext(id, idle); // pending sessions still take it
        f.recorder.classify(id, EndVerdict{SessionCause::engineExit, SeenWhen::live});
        s = *f.recorder.find(id)->session;
        QCOMPARE(s.episodes.last().result, std::optional(ReconnectResult::lost));
        // The lifetime ends where the open reconnect began, at second 100 + 19 = 119, and not at
        // the end of the session: the tunnel was already failing from then on.
        QCOMPARE(s.lifetimeS, std::optional<qint64>(119));
        QCOMPARE(s.lossContext, std::optional(idle));
        f.recorder.setLossContext(id, LossContext{}); // classified: no more
        QCOMPARE(f.recorder.find(id)->session->lossContext, std::optional(idle));
    }

    void aUserEndStopsAnOpenReconnect()
    {
        RecorderFixture f;
        const RunId id = f.connected();
        f.recorder.addEpisode(id, {7, ReconnectTrigger::networkChange, std::nullopt});
        f.recorder.endSession(id, SessionEnd::user);
        f.recorder.classify(id, EndVerdict{SessionCause::app, SeenWhen::live});
        // An end by the user closes the open reconnect as stopped, so it does not count as a
        // failed one.
        QCOMPARE(f.recorder.find(id)->session->episodes.last().result, std::optional(ReconnectResult::stopped));
    }

    void fifteenRunsAreKept()
    {
        RecorderFixture f;
        const RunId first = f.connected(); // its session is still open
        // With the first run these 14 make 15, which still fits. The next one pushes out the
        // oldest, and its open session does not protect it.
        for (int i = 0; i < 14; ++i)
            f.recorder.startRun(QStringLiteral("FR"), false, std::nullopt, {}, std::nullopt, 0);
        QVERIFY(f.recorder.find(first));
        f.recorder.startRun(QStringLiteral("FR"), false, std::nullopt, {}, std::nullopt, 0);
        QCOMPARE(f.recorder.runs().size(), 15);
        QVERIFY(!f.recorder.find(first));
        // A result can arrive after its run was dropped. It must not bring the run back or add a
        // new one.
        f.recorder.finishRun(first, result(f.clock, {candidate("DE", 1)}, true)); // dropped: nothing
        QCOMPARE(f.recorder.runs().size(), 15);
        QVERIFY(!f.recorder.find(first));
    }

    void openRunLooksAtTheNewestOnly()
    {
        RecorderFixture f;
        const RunId id = f.connected();
        QCOMPARE(f.recorder.openRun()->id, id);
        f.recorder.startRun(QStringLiteral("FR"), false, std::nullopt, {}, std::nullopt, 0);
        // The older run still has an open session, but the newest has none yet. The search does
        // not go past the newest, so the answer is empty.
        QVERIFY(!f.recorder.openRun());
    }

    void theUploadListLeavesOutUnfinishedAndOwnRuns()
    {
        RecorderFixture f;
        const RunId fleet = f.connected();
        // The third argument names the profile, and that is what marks the run as the user's own;
        // the word "custom" is filed as its country.
        const RunId own = f.recorder.startRun(QStringLiteral("custom"), false, QStringLiteral("p1"), {}, std::nullopt, 0);
        f.recorder.finishRun(own, result(f.clock, {candidate("custom", 1)}, true));
        f.recorder.startRun(QStringLiteral("FR"), false, std::nullopt, {}, std::nullopt, 0);
        const Json list = f.recorder.uploadList();
        QCOMPARE(list.size(), size_t(1));
        QCOMPARE(list[0]["country"].get<std::string>(), "DE");
        // The upload leaves out the id, while the recorder's own JSON keeps it. That one lists all
        // three runs newest first, so the fleet run, started first, is at index 2.
        QVERIFY(!list[0].contains("id"));
        QCOMPARE(f.recorder.toJson()["keep"].get<int>(), 15);
        QCOMPARE(f.recorder.toJson()["runs"][2]["id"].get<std::string>(), fleet.text.toStdString());
    }

    void loadRepairsWhatAnEarlierStartLeftOpen_data()
    {
        QTest::addColumn<bool>("tunnelStillUp");
        QTest::addColumn<bool>("newestOpen");
        QTest::newRow("tunnel still up") << true << true;
        QTest::newRow("tunnel gone") << false << false;
    }
    void loadRepairsWhatAnEarlierStartLeftOpen()
    {
        QFETCH(bool, tunnelStillUp);
        QFETCH(bool, newestOpen);
        QTemporaryDir dir;
        FakeClock clock;
        const QString path = dir.filePath(QStringLiteral("metrics.json"));
        // Three states to repair: a run without a result, an older run with an open session, and
        // the newest run with an open session, which alone can belong to a tunnel that is still
        // up.
        RunId newest, older, unfinished;
        {
            MetricsRecorder before(QStringLiteral("win"), std::make_shared<MetricsFileStore>(path, FileWriteOptions{&clock}), clock);
            unfinished = before.startRun(QStringLiteral("FR"), false, std::nullopt, {}, std::nullopt, 0);
            older = before.startRun(QStringLiteral("DE"), false, std::nullopt, {}, std::nullopt, 0);
            before.finishRun(older, result(clock, {candidate("DE", 1)}, true));
            newest = before.startRun(QStringLiteral("DE"), false, std::nullopt, {}, std::nullopt, 0);
            before.finishRun(newest, result(clock, {candidate("DE", 2)}, true));
            clock.advance(40s);
            // The session began 2 s after the start, so 38 s before now is its start time. The 40
            // s are past the throttle, so this update does reach the file.
            before.updateTraffic(newest, snapshot(clock.now() - 38s, 7, 7));
            // The write must be finished before the recorder goes out of scope, or the second one
            // could read an older list.
            runTask(before.saved().task());
        }
        // A real restart: a new recorder over the same file.
        clock.advance(1h);
        LogCapture logs;
        MetricsRecorder after(QStringLiteral("win"), std::make_shared<MetricsFileStore>(path, FileWriteOptions{&clock}), clock);
        // With the tunnel up, the newest session stays open and one is closed; without it, both
        // are closed.
        runTask(after.load(tunnelStillUp));
        QVERIFY(logs.contains(QStringLiteral("metrics: 3 runs loaded, %1 open sessions closed").arg(newestOpen ? 1 : 2)));
        QCOMPARE(after.openRun().has_value(), newestOpen);
        if (newestOpen)
            QCOMPARE(after.openRun()->id, newest);
        const auto old = *after.find(older);
        QCOMPARE(old.session->end, std::optional(SessionEnd::appClosed));
        // The session ends when it was last seen, not at the time of loading, so the hour in
        // between does not add to its length.
        QCOMPARE(old.session->endedAt, std::optional(old.session->lastSeenAt));
        QCOMPARE(old.session->causeState, std::optional(CauseState::pending));
        const auto cut = *after.find(unfinished);
        QCOMPARE(cut.result, std::optional<QString>("interrupted"));
        // When the run really stopped is not known, so it ends at its own start and has a length
        // of 0.
        QCOMPARE(cut.finishedAt, std::optional(cut.startedAt));
        QCOMPARE(cut.toJson()["run_ms"].get<int>(), 0);
        QCOMPARE(after.find(newest)->session->bytesIn, 7);

        // Not adopted after all: the controller closes what stayed open.
        logs.clear();
        after.closeOpenSessions();
        // When loading already closed both sessions there is nothing left to close, and no line is
        // logged.
        QCOMPARE(logs.contains(QStringLiteral("metrics: 1 open sessions closed (tunnel not adopted)")), newestOpen);
        QVERIFY(!after.openRun());
        // Both rows end the same: two sessions wait for a cause. The interrupted run had no
        // session and is not among them.
        QCOMPARE(after.pendingRuns().size(), 2);
    }

    void aFailedSaveIsLoggedAndTheListStays()
    {
        struct FailingStore final : MetricsStore {
            QCoro::Task<QList<ConnectRun>> load() override { co_return QList<ConnectRun>(); }
            QCoro::Task<> save(QList<ConnectRun>) override
            {
                throw FileSystemError(QStringLiteral("disk full"), QStringLiteral("metrics.json"), ENOSPC);
                // Never reached, but it makes the function a coroutine. The exception is therefore
                // kept in the task and appears when the recorder waits for it, not at the call
                // itself.
                co_return;
            }
        };
        FakeClock clock;
        MetricsRecorder recorder(QStringLiteral("win"), std::make_shared<FailingStore>(), clock);
        LogCapture logs;
        recorder.startRun(QStringLiteral("DE"), false, std::nullopt, {}, std::nullopt, 0);
        // Waiting for the saves must also end when one fails; the error goes to the log and does
        // not reach the caller.
        runTask(recorder.saved().task());
        QVERIFY(logs.messages(QStringLiteral("app.metrics")).first().startsWith("metrics not saved: "));
        QCOMPARE(recorder.runs().size(), 1);
        // Clearing works on the list in memory and does not depend on a save that succeeds.
        recorder.clear();
        QVERIFY(recorder.runs().isEmpty());
    }
};

// Starts the tests on a core application, without a GUI. The recorder's saves and the change
// signals need no more than that.
QTEST_GUILESS_MAIN(TstMetricsRecorder)
#include "tst_metrics_recorder.moc"
