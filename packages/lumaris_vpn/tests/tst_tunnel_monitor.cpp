// The tunnel monitor over the scripted engine: stage mapping, the sample
// ring, the final `lost`, and a stopped monitor that publishes nothing.

#include "fakes/fake_engine.h"

#include <lumaris_vpn/tunnel_monitor.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::vpn;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;
using lumaris::vpn::testing::FakeEngine;

namespace {

// Member order matters: the monitor refers to the engine and clock above it, and `sub` is
// destroyed first, so no snapshot reaches a vector that is gone. The callback captures `this`, so
// a Watched must stay where it was built.
struct Watched {
    FakeClock clock;
    FakeEngine engine{clock};
    // The instant is when the tunnel came up, 2025-12-31T23:50:00Z. It feeds `connected_at` and
    // the uptime.
    TunnelMonitor monitor{engine, Instant::fromMillis(1'767'225'000'000), clock};
    std::vector<TunnelSnapshot> seen;
    Subscription sub = onSnapshots(monitor, [this](const TunnelSnapshot &s) { seen.push_back(s); });
    // Starting comes after the subscription, so nothing published from the start on can be missed.
    Watched() { monitor.start(); }

    QStringList states() const
    {
        QStringList out;
        for (const auto &s : seen)
            out << enumName(s.state);
        return out;
    }
};

} // namespace

class TstTunnelMonitor : public QObject {
    Q_OBJECT
private slots:
    // The four groups hold 1 + 5 + 4 + 4 = 14 stages, the size of the EngineStage table. An empty
    // state stands for a stage that the monitor ignores.
    void stageMapping_data()
    {
        QTest::addColumn<int>("stage");
        QTest::addColumn<QString>("state");
        const auto row = [](EngineStage s, const char *state) {
            QTest::newRow(qPrintable(enumName(s))) << int(s) << QString::fromLatin1(state);
        };
        row(EngineStage::connected, "up");
        for (auto s : {EngineStage::reconnecting, EngineStage::connecting, EngineStage::authenticating,
                       EngineStage::configuring, EngineStage::noNetwork})
            row(s, "reconnecting");
        for (auto s : {EngineStage::disconnecting, EngineStage::disconnected, EngineStage::error, EngineStage::authFailed})
            row(s, "lost");
        for (auto s : {EngineStage::idle, EngineStage::preparing, EngineStage::denied, EngineStage::unknown})
            row(s, "");
    }
    void stageMapping()
    {
        QFETCH(int, stage);
        QFETCH(QString, state);
        const auto mapped = tunnelStateOf(EngineStage(stage));
        QCOMPARE(mapped ? enumName(*mapped) : QString(), state);

        // An ignored stage publishes nothing and logs nothing.
        Watched w;
        // Created after the monitor has started, so only what the stage itself logs is counted.
        LogCapture logs;
        w.engine.emitStage(EngineStage(stage));
        QCOMPARE(int(w.seen.size()), state.isEmpty() ? 0 : 1);
        // A monitor begins in `up`, so `connected` publishes a snapshot but changes no state, and
        // only state changes are logged.
        QCOMPARE(logs.messages(QStringLiteral("lumaris_vpn.monitor")).size(), state.isEmpty() || state == "up" ? 0 : 1);
    }

    // Three events give three snapshots but two log lines, as the first `connected` finds the
    // tunnel already up.
    void upReconnectingUp()
    {
        Watched w;
        LogCapture logs;
        w.engine.emitStage(EngineStage::connected, QStringLiteral("CONNECTED SUCCESS"));
        w.engine.emitStage(EngineStage::reconnecting, QStringLiteral("RECONNECTING ping-restart"));
        w.engine.emitStage(EngineStage::connected, QStringLiteral("CONNECTED SUCCESS"));
        QCOMPARE(w.states(), QStringList({"up", "reconnecting", "up"}));
        QCOMPARE(logs.messages(QStringLiteral("lumaris_vpn.monitor")),
                 QStringList({"tunnel up → reconnecting (RECONNECTING ping-restart)",
                              "tunnel reconnecting → up (CONNECTED SUCCESS)"}));
        QCOMPARE(w.seen.back().lastStage, std::optional(EngineStage::connected));
        QCOMPARE(w.seen.back().lastEvent->detail, QStringLiteral("CONNECTED SUCCESS"));
    }

    void lostIsFinal()
    {
        Watched w;
        LogCapture logs;
        // Traffic publishes a snapshot as well, which is where the leading "up" comes from.
        w.engine.emitTraffic(1000, 500);
        w.engine.emitStage(EngineStage::disconnected, QStringLiteral("STOPPED exited"));
        QCOMPARE(w.states(), QStringList({"up", "lost"}));
        QCOMPARE(logs.messages(QStringLiteral("lumaris_vpn.monitor")),
                 QStringList({"tunnel up → lost (STOPPED exited)"}));
        // A late "connected" and further traffic change nothing.
        w.engine.emitStage(EngineStage::connected);
        w.engine.emitTraffic(9000, 9000);
        QCOMPARE(int(w.seen.size()), 2);
        QCOMPARE(w.monitor.snapshot().state, TunnelState::lost);
        // The counters freeze together with the state: still 1000, not the 9000 that came after
        // the loss.
        QCOMPARE(w.monitor.snapshot().bytesIn, 1000);
    }

    void sampleRing()
    {
        Watched w;
        // One sample more than the ring holds: the first, with 1000 bytes, drops out, so the
        // oldest left is 2000 and the newest 61 * 1000 = 61000.
        for (int i = 1; i <= 61; ++i) {
            // A gap of one second makes the speeds equal the byte steps, 1000 in and 100 out.
            w.clock.advance(1s);
            w.engine.emitTraffic(i * 1000, i * 100);
        }
        const TunnelSnapshot &s = w.monitor.snapshot();
        QCOMPARE(int(s.samples.size()), 60);
        QCOMPARE(s.samples.first().bytesIn, 2000);
        QCOMPARE(s.bytesIn, 61000);
        // A snapshot handed out earlier keeps its own samples.
        QCOMPARE(int(w.seen[9].samples.size()), 10);
        const Json j = s.toJson();
        // `samples` is written as a count, and only the newest sample appears in full. No stage
        // was emitted, so there is no `last_stage`.
        QCOMPARE(QString::fromStdString(j.dump()),
                 QStringLiteral("{\"state\":\"up\",\"connected_at\":\"2025-12-31T23:50:00.000Z\",\"bytes_in\":61000,"
                                "\"bytes_out\":6100,\"samples\":60,\"last\":{\"bytes_in\":61000,\"bytes_out\":6100,"
                                "\"speed_in\":1000,\"speed_out\":100}}"));
        QCOMPARE(s.uptime(w.clock.now()), Duration(w.clock.now() - Instant::fromMillis(1'767'225'000'000)));
    }

    // The monitor reports `up` before it has seen a single stage event, and the JSON leaves out
    // the unknown stage instead of writing null.
    void trafficBeforeAnyStage()
    {
        Watched w;
        w.engine.emitTraffic(42, 7);
        QCOMPARE(w.states(), QStringList({"up"}));
        const Json j = w.seen[0].toJson();
        QVERIFY(j.contains("last"));
        QVERIFY(!j.contains("last_stage"));
        QCOMPARE(j["bytes_out"].get<int>(), 7);
    }

    void stoppedMonitorPublishesNothing()
    {
        Watched w;
        bool closed = false;
        QObject::connect(&w.monitor, &TunnelMonitor::snapshotsClosed, [&]() { closed = true; });
        w.monitor.start(); // a second start subscribes nothing twice
        w.engine.emitStage(EngineStage::reconnecting);
        // A doubled subscription would have published this one stage twice.
        QCOMPARE(int(w.seen.size()), 1);
        runTask(w.monitor.stop());
        QVERIFY(closed);
        QVERIFY(w.monitor.isClosed());
        w.engine.emitStage(EngineStage::connected);
        w.engine.emitTraffic(1, 1);
        QCOMPARE(int(w.seen.size()), 1);
        // After stop() the last snapshot can still be read, and it keeps the state from before the
        // stop.
        QCOMPARE(w.monitor.snapshot().state, TunnelState::reconnecting);
    }
};

QTEST_GUILESS_MAIN(TstTunnelMonitor)
#include "tst_tunnel_monitor.moc"
