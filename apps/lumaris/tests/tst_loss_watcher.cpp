// The loss watcher and the uplink baseline: reconnect episodes from link
// states, triggers and idle links, the loss context (kept from the reconnect
// a loss came in, with the uplink's state), the kept verdicts, and the
// baseline's comparison of uplinks.

#include "metrics/loss_watcher.h"
#include "metrics/metrics_recorder.h"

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
using lumaris::vpn::TunnelState;
using lumaris::vpn::testing::FakeEngine;

// QtTest keeps column values in QVariant, which needs these enums registered. The macro has to
// stand at global scope, hence its place before the unnamed namespace.
Q_DECLARE_METATYPE(lumaris::app::ReconnectTrigger)
Q_DECLARE_METATYPE(lumaris::app::IdleState)
Q_DECLARE_METATYPE(lumaris::app::NetState)

namespace {

// The uplink the route table would give, changeable by the test.
struct UplinkSource {
    // Empty means that the route table was read and gave no uplink, which is not the same as a
    // failed read.
    std::optional<Uplink> uplink;
    bool fails = false;
    // Counted before the failure check, so reads that throw are included.
    int reads = 0;
    UplinkBaseline::UplinkReader reader()
    {
        // The reader keeps a pointer to this source, so the source must outlive the baseline that
        // holds the reader and must not be moved.
        return [this]() -> QCoro::Task<std::optional<Uplink>> {
            ++reads;
            if (fails)
                throw std::runtime_error("no route table");
            co_return uplink;
        };
    }
};

// The index also gives the name: 2 makes eth2. Together with the address it forms the baseline's
// key, such as 2|192.168.1.20.
Uplink uplink(int index, const char *address)
{
    return Uplink{index, 10, QStringLiteral("eth%1").arg(index), QHostAddress(QString::fromLatin1(address))};
}

// A connected run with its session, wired to a watcher on a fake clock. Members are built in the
// order declared and each takes references to earlier ones, so that order has to be kept.
struct LossWatcherFixture {
    FakeClock clock;
    MetricsRecorder recorder{QStringLiteral("win"), std::make_shared<MetricsMemoryStore>(), clock};
    SessionEndClassifier classifier{recorder, EnginePlatform::windows, SessionEndClassifier::kCollectWindow, clock};
    UplinkSource source;
    UplinkBaseline baseline{source.reader(), clock};
    // The watcher asks the baseline through this function each time it needs the uplink's state,
    // so a test may change the source between calls.
    LossWatcher watcher{classifier, recorder, [this] { return baseline.netState(); }, clock};
    FakeEngine engine{clock};
    RunId id;
    Instant connectedAt;

    LossWatcherFixture()
    {
        id = recorder.startRun(QStringLiteral("DE"), false, std::nullopt, {}, std::nullopt, 0);
        connectedAt = clock.now();
        // A copy is edited and handed back through replace; changing the copy alone would not
        // reach the recorder.
        ConnectRun run = *recorder.find(id);
        run.result = QStringLiteral("connected");
        SessionRecord s;
        s.server = QStringLiteral("udp://10.0.0.1:1194");
        s.startedAt = connectedAt;
        s.lastSeenAt = connectedAt;
        run.session = s;
        recorder.replace(run, false);
    }
    vpn::TunnelSnapshot snapshot(TunnelState state, std::optional<QString> reason = std::nullopt,
                                 EngineStage stage = EngineStage::reconnecting)
    {
        vpn::TunnelSnapshot s;
        s.state = state;
        // The connection time stays that of the fixture's start, so seconds in the results count
        // from there, however far the clock has moved.
        s.connectedAt = connectedAt;
        s.lastStage = stage;
        vpn::StageInfo info;
        info.reason = reason;
        s.lastEvent = vpn::EngineStateEvent{stage, QString(), info};
        return s;
    }
    // Reads the recorder anew at each call, so it shows what the watcher has written since.
    SessionRecord session() { return *recorder.find(id)->session; }
    // Runs a few rounds of the event loop so that coroutines waiting on posted events can finish
    // without moving the fake clock.
    void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
};

vpn::TrafficSample sample(MonotonicTime tick, qint64 in, qint64 out)
{
    vpn::TrafficSample s;
    s.tick = tick;
    s.bytesIn = in;
    s.bytesOut = out;
    return s;
}

} // namespace

class TstLossWatcher : public QObject {
    Q_OBJECT
private slots:
    void triggers_data()
    {
        QTest::addColumn<QString>("reason");
        // The stage travels as an int and is cast back in the test, so EngineStage needs no
        // metatype declaration.
        QTest::addColumn<int>("stage");
        QTest::addColumn<ReconnectTrigger>("trigger");
        const int reconnecting = int(EngineStage::reconnecting);
        // The reason is cut at the comma, trimmed and compared without regard to case, which
        // leaves ping-restart.
        QTest::newRow("capitals and more after a comma") << " PING-RESTART ,timeout 60" << reconnecting << ReconnectTrigger::pingRestart;
        QTest::newRow("empty") << "" << reconnecting << ReconnectTrigger::unknown;
        // The stage is looked at before the reason, so a reason with a meaning of its own does not
        // count here.
        QTest::newRow("no network wins") << "tls-error" << int(EngineStage::noNetwork) << ReconnectTrigger::noNetwork;
        QTest::newRow("pushed reset") << "server-pushed-connection-reset" << reconnecting << ReconnectTrigger::connectionReset;
        QTest::newRow("connection failed") << "connection-failed" << reconnecting << ReconnectTrigger::serverPoll;
        QTest::newRow("network change") << "network-change" << reconnecting << ReconnectTrigger::networkChange;
        // A reason that is given but not known becomes other, while an empty one stays unknown.
        QTest::newRow("anything else") << "sigusr1" << reconnecting << ReconnectTrigger::other;
    }
    void triggers()
    {
        QFETCH(QString, reason);
        QFETCH(int, stage);
        QFETCH(ReconnectTrigger, trigger);
        QCOMPARE(reconnectTriggerOf(reason, EngineStage(stage)), trigger);
    }

    void idle_data()
    {
        QTest::addColumn<QList<int>>("seconds"); // sample times before now
        QTest::addColumn<QList<int>>("totals");  // bytes in + out at each
        QTest::addColumn<IdleState>("idle");
        // One sample has no difference to measure.
        QTest::newRow("one sample") << QList<int>{10} << QList<int>{100} << IdleState::unknown;
        // The samples lie 30 - 1 = 29 s apart, too short to judge, however many bytes passed.
        QTest::newRow("29 s apart") << QList<int>{30, 1} << QList<int>{0, 100000} << IdleState::unknown;
        // 66535 - 1000 = 65535 bytes is still idle; one byte more, in the next row, reaches 65536
        // and is not.
        QTest::newRow("65535 bytes in 40 s") << QList<int>{50, 10} << QList<int>{1000, 66535} << IdleState::yes;
        QTest::newRow("65536 bytes in 40 s") << QList<int>{50, 10} << QList<int>{1000, 66536} << IdleState::no;
        // The fall from 50000 to 0 is taken as nothing instead of a negative amount, so only the
        // 60000 after it counts.
        QTest::newRow("counters that fall add nothing") << QList<int>{55, 40, 5} << QList<int>{50000, 0, 60000} << IdleState::yes;
        // The sample from 90 s ago is left out, and with it the jump to 100000. What remains is 1
        // byte between 50 s and 10 s ago.
        QTest::newRow("older than a minute left out") << QList<int>{90, 50, 10} << QList<int>{0, 100000, 100001}
                                                      << IdleState::yes;
    }
    void idle()
    {
        QFETCH(QList<int>, seconds);
        QFETCH(QList<int>, totals);
        QFETCH(IdleState, idle);
        // 1000 s on the monotonic clock, so the oldest sample, 90 s earlier, still has a positive
        // time.
        const MonotonicTime now = MonotonicTime::fromMicros(1'000'000'000);
        QList<vpn::TrafficSample> samples;
        for (qsizetype i = 0; i < seconds.size(); ++i)
            samples << sample(now - std::chrono::seconds(seconds[i]), totals[i], 0);
        QCOMPARE(idleStateOf(samples, now), idle);
    }

    void reconnectsBecomeEpisodes()
    {
        LossWatcherFixture f;
        // Time passes before the first report, so the connection time and the time of that report
        // can be told apart.
        f.clock.advance(30s);
        // The first report of a run starts from the tunnel's connection time.
        f.watcher.onLinkState(f.id, f.snapshot(TunnelState::up), std::nullopt);
        QCOMPARE(f.watcher.previousObservedAt(), std::optional(f.clock.bootNow() - 30s));
        f.clock.advance(12s);
        f.watcher.onLinkState(f.id, f.snapshot(TunnelState::reconnecting, QStringLiteral("ping-restart")), TunnelState::up);
        // A second report while already reconnecting opens no further episode, so the check below
        // still finds one.
        f.watcher.onLinkState(f.id, f.snapshot(TunnelState::reconnecting), TunnelState::reconnecting);
        // 42 is 30 s + 12 s since the connection, and the trigger is that of the first report.
        QCOMPARE(f.session().episodes,
                 QList<ReconnectEpisode>({ReconnectEpisode{42, ReconnectTrigger::pingRestart, std::nullopt}}));
        // The loss context arrives through a coroutine, so it is not looked for before the event
        // loop has run.
        f.settle();
        QVERIFY(f.session().lossContext);
        // Coming back up closes the episode and drops the context, which belonged to a loss that
        // did not happen.
        f.watcher.onLinkState(f.id, f.snapshot(TunnelState::up), TunnelState::reconnecting);
        QCOMPARE(f.session().episodes.last().result, std::optional(ReconnectResult::recovered));
        QVERIFY(!f.session().lossContext);
        // Reconnecting into a loss leaves the episode open for the classification.
        f.watcher.onLinkState(f.id, f.snapshot(TunnelState::reconnecting, QStringLiteral("tls-error")), TunnelState::up);
        f.watcher.onLinkState(f.id, f.snapshot(TunnelState::lost), TunnelState::reconnecting);
        QVERIFY(f.session().openEpisode());
    }

    void aLossInAReconnectKeepsTheContextOfItsStart()
    {
        LossWatcherFixture f;
        f.source.uplink = uplink(2, "192.168.1.20");
        // The baseline has to be read while the link is up and before the uplink changes; without
        // it the comparison would give unknown.
        f.baseline.update(true, true);
        f.settle();
        QCOMPARE(f.baseline.key(), std::optional<QString>("2|192.168.1.20"));
        f.clock.advance(60s);
        // The reconnect begins on an idle link with the uplink as it was.
        vpn::TunnelSnapshot reconnecting = f.snapshot(TunnelState::reconnecting, QStringLiteral("ping-restart"));
        // The totals go from 20 to 40 bytes in 40 s, far below the limit, so the link counts as
        // idle.
        reconnecting.samples = {sample(f.clock.monotonicNow() - 40s, 10, 10), sample(f.clock.monotonicNow(), 20, 20)};
        f.watcher.onLinkState(f.id, reconnecting, TunnelState::up);
        f.settle();
        const LossContext atStart{ScreenState::unknown, PowerState::unknown, NetState::same, IdleState::yes};
        QCOMPARE(f.session().lossContext, std::optional(atStart));

        // Then the uplink moves and traffic had flowed: the loss keeps what was found at the start.
        f.source.uplink = uplink(3, "10.1.1.5");
        f.clock.advance(20s);
        vpn::TunnelSnapshot lost = f.snapshot(TunnelState::lost, std::nullopt, EngineStage::disconnected);
        lost.samples = {sample(f.clock.monotonicNow() - 40s, 0, 0), sample(f.clock.monotonicNow(), 900000, 0)};
        f.watcher.onLinkState(f.id, lost, TunnelState::reconnecting);
        f.recorder.endSession(f.id, SessionEnd::lost);
        const auto verdict = f.watcher.followLoss(f.id, lost, f.engine);
        // The verdict comes only after some time on the fake clock, so the clock is moved in steps
        // of 100 ms until it is ready.
        while (!verdict.isReady())
            f.clock.advance(100ms);
        QCOMPARE(f.session().lossContext, std::optional(atStart));
        // Following the loss closes the episode that the reconnect had left open.
        QCOMPARE(f.session().episodes.last().result, std::optional(ReconnectResult::lost));
        // The lifetime ends where the reconnect began, at 60 s, and not at the loss 20 s later.
        QCOMPARE(f.session().lifetimeS, std::optional<qint64>(60));
    }

    void aLossRecordsTheIdleLinkAndTheChangedUplink()
    {
        LossWatcherFixture f;
        f.source.uplink = uplink(2, "192.168.1.20");
        f.baseline.update(true, true);
        f.settle();
        // The interface stays the same and only the address changes, which is enough for a changed
        // uplink.
        f.source.uplink = uplink(2, "192.168.1.77");
        vpn::TunnelSnapshot lost = f.snapshot(TunnelState::lost, std::nullopt, EngineStage::disconnected);
        // No reconnect came before this loss, so the context is taken from these samples: 70000
        // bytes in 35 s is above the limit. Here they are all outgoing, so both directions count.
        lost.samples = {sample(f.clock.monotonicNow() - 35s, 0, 0), sample(f.clock.monotonicNow(), 0, 70000)};
        f.recorder.endSession(f.id, SessionEnd::lost);
        const auto verdict = f.watcher.followLoss(f.id, lost, f.engine);
        while (!verdict.isReady())
            f.clock.advance(100ms);
        QCOMPARE(f.session().lossContext,
                 std::optional(LossContext{ScreenState::unknown, PowerState::unknown, NetState::changed, IdleState::no}));
        QCOMPARE(verdict.value()->cause, SessionCause::other);
    }

    void verdictsAreKeptForTwentyRuns()
    {
        LossWatcherFixture f;
        QCOMPARE(f.watcher.lastCauseJson(), std::nullopt);
        QSignalSpy passedOn(&f.watcher, &LossHooks::verdicts);
        // Signals are emitted straight from the classifier, so no loss has to be played through.
        // Runs 0 to 20 are one more than are kept, which pushes out run 0.
        for (int i = 0; i < 21; ++i)
            emit f.classifier.verdicts(RunId{QString::number(i)}, EndVerdict{SessionCause::engineExit, SeenWhen::live});
        QCOMPARE(passedOn.count(), 21);
        QCOMPARE(f.watcher.causeOf(RunId{QStringLiteral("0")}), std::nullopt);
        QCOMPARE(f.watcher.causeOf(RunId{QStringLiteral("1")}), std::optional(SessionCause::engineExit));
        // A run already kept is replaced in its place: "1" stays the oldest.
        emit f.classifier.verdicts(RunId{QStringLiteral("1")}, EndVerdict{SessionCause::helperGone, SeenWhen::late});
        // One more run needs room. Had the repeated verdict moved "1" to the end, "2" would be
        // dropped here instead.
        emit f.classifier.verdicts(RunId{QStringLiteral("21")}, EndVerdict{SessionCause::app, SeenWhen::live});
        QCOMPARE(f.watcher.causeOf(RunId{QStringLiteral("1")}), std::nullopt);
        QCOMPARE(f.watcher.causeOf(RunId{QStringLiteral("2")}), std::optional(SessionCause::engineExit));
        // The JSON describes the verdict that came last, that of run 21.
        QCOMPARE(f.watcher.lastCauseJson()->dump(), R"({"end":"user","cause":"app","seen":"live"})");
    }

    void theBaselineComparesUplinks_data()
    {
        QTest::addColumn<QString>("before"); // "" never up, "none" no uplink, else index|address
        QTest::addColumn<QString>("after");
        QTest::addColumn<NetState>("net");
        // The present uplink can be read, but without a baseline there is nothing to compare it
        // with.
        QTest::newRow("never up") << "" << "2|192.168.1.20" << NetState::unknown;
        QTest::newRow("same") << "2|192.168.1.20" << "2|192.168.1.20" << NetState::same;
        QTest::newRow("other interface") << "2|192.168.1.20" << "3|192.168.1.20" << NetState::changed;
        QTest::newRow("other address") << "2|192.168.1.20" << "2|192.168.1.21" << NetState::changed;
        // Finding no uplink is a result that can be compared, unlike a baseline that was never
        // read.
        QTest::newRow("no uplink either time") << "none" << "none" << NetState::same;
        // The reader's exception does not get out of netState; it turns into unknown.
        QTest::newRow("read fails") << "2|192.168.1.20" << "fails" << NetState::unknown;
    }
    void theBaselineComparesUplinks()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(NetState, net);
        const auto parse = [](const QString &text) -> std::optional<Uplink> {
            if (text == "none")
                return std::nullopt;
            return Uplink{text.section('|', 0, 0).toInt(), 0, QString(), QHostAddress(text.section('|', 1))};
        };
        LossWatcherFixture f;
        if (!before.isEmpty()) {
            f.source.uplink = parse(before);
            f.baseline.update(true, true);
            f.settle();
        }
        // Set only after the baseline was read, so the failure hits the later read alone.
        f.source.fails = after == "fails";
        if (!f.source.fails)
            f.source.uplink = parse(after);
        QCOMPARE(runTask(f.baseline.netState()), net);
    }

    void theBaselineIsReadAtMostOnceAMinuteAndForgottenWithTheMonitor()
    {
        LossWatcherFixture f;
        f.source.uplink = uplink(2, "192.168.1.20");
        f.baseline.update(true, false); // not up: nothing read
        QCOMPARE(f.source.reads, 0);
        f.baseline.update(true, true);
        f.settle();
        // One second short of a minute: this update finds the baseline recent enough and does not
        // read.
        f.clock.advance(59s);
        f.baseline.update(true, true);
        f.settle();
        QCOMPARE(f.source.reads, 1);
        // Now 60 s have passed since the first read, so the limit itself already allows the next
        // one.
        f.clock.advance(1s);
        f.baseline.update(true, true);
        f.settle();
        QCOMPARE(f.source.reads, 2);
        // With the monitor off the key is dropped, so a later comparison cannot use an uplink from
        // before.
        f.baseline.update(false, false);
        QCOMPARE(f.baseline.key(), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TstLossWatcher)
#include "tst_loss_watcher.moc"
