// The three times of the clock: the fake one through a sleep of the machine
// and a change of the date, and the real one against the system's clocks.

#include <lumaris_base/clock.h>

#include "fake_clock.h"
#include "test_support.h"

#include <QDateTime>
#include <QTest>

using namespace lumaris;
using lumaris::testing::FakeClock;
using lumaris::testing::runTask;

class TestClock : public QObject {
    Q_OBJECT
private slots:
    // Timers run on monotonic time, as Qt's do: a sleep of the machine
    // neither fires nor shortens them, while dates and boot time move on.
    void suspendMovesWallAndBootTimeOnly()
    {
        FakeClock clock;
        const Instant wall0 = clock.now();
        const MonotonicTime mono0 = clock.monotonicNow();
        const BootTime boot0 = clock.bootNow();
        std::vector<Instant> oneShot;
        std::vector<Duration> periodic; // monotonic time of each tick
        clock.schedule(900s, [&]() { oneShot.push_back(clock.now()); });
        auto ticks = clock.schedulePeriodic(300s, [&]() { periodic.push_back(clock.monotonicNow() - mono0); });

        clock.advance(100s);
        clock.suspend(1h);
        QCOMPARE(clock.now() - wall0, Duration(1h + 100s));
        QCOMPARE(clock.bootNow() - boot0, Duration(1h + 100s));
        QCOMPARE(clock.monotonicNow() - mono0, Duration(100s));
        QVERIFY(oneShot.empty());
        QVERIFY(periodic.empty());

        clock.advance(799s);
        QVERIFY(oneShot.empty());
        QCOMPARE(periodic, (std::vector<Duration>{300s, 600s}));
        clock.advance(1s);
        QCOMPARE(oneShot, std::vector<Instant>{wall0 + 1h + 900s});
        QCOMPARE(periodic, (std::vector<Duration>{300s, 600s, 900s}));
        ticks.cancel();
        QCOMPARE(clock.pendingTimers(), size_t(0));
    }

    void dateChangeMovesWallTimeOnly()
    {
        FakeClock clock;
        const Instant wall0 = clock.now();
        const MonotonicTime mono0 = clock.monotonicNow();
        const BootTime boot0 = clock.bootNow();
        bool fired = false;
        clock.schedule(10s, [&]() { fired = true; });
        clock.stepWall(-2h);
        QCOMPARE(clock.now() - wall0, Duration(-2h));
        QCOMPARE(clock.monotonicNow(), mono0);
        QCOMPARE(clock.bootNow(), boot0);
        QVERIFY(!fired);
        clock.advance(10s);
        QVERIFY(fired);
        QCOMPARE(clock.now() - wall0, Duration(-2h + 10s));
    }

    void systemClockReadsTheSystemsClocks()
    {
        SystemClock clock;
        const qint64 wallDiffMs = clock.now().millis() - QDateTime::currentMSecsSinceEpoch();
        QVERIFY2(qAbs(wallDiffMs) < 1000, qPrintable(QString::number(wallDiffMs)));
        const MonotonicTime mono0 = clock.monotonicNow();
        const BootTime boot0 = clock.bootNow();
        // Boot time is monotonic time plus every sleep since the boot.
        QVERIFY(boot0.micros() >= mono0.micros());
        runTask(clock.sleep(20ms));
        QVERIFY(clock.monotonicNow() - mono0 >= 20ms);
        QVERIFY(clock.bootNow() - boot0 >= 20ms);
    }
};

QTEST_GUILESS_MAIN(TestClock)
#include "tst_clock.moc"
