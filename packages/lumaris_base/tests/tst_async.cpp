/*
 * Checks the coroutine helpers against a clock that stands still until a test moves it, so time
 * limits, races, cancelling and locking are tested to the millisecond without real waiting. A
 * typical case starts a coroutine, which runs at once up to its first wait, keeps the outcome in a
 * SharedFuture, steps the clock and then reads that outcome. Because the steps run the due timers
 * before they return, results can be checked on the next line. Only the system clock case at the
 * end spends real time.
 */
#include <lumaris_base/async.h>

#include "fake_clock.h"
#include "test_support.h"

#include <QTest>

using namespace lumaris;
using lumaris::testing::FakeClock;
using lumaris::testing::runTask;

namespace {

// The clock is held by reference across the wait, so it must outlive the task.
QCoro::Task<int> valueAfter(Clock &clock, Duration d, int v)
{
    co_await clock.sleep(d);
    co_return v;
}

// The message is taken by value because the coroutine still needs it after the sleep, when a
// caller's temporary would be gone.
QCoro::Task<int> failAfter(Clock &clock, Duration d, QString msg)
{
    co_await clock.sleep(d);
    throw StateError(msg);
}

} // namespace

class TestAsync : public QObject {
    Q_OBJECT
private slots:
    void sharedFutureHasManyWaiters()
    {
        Promise<int> p;
        auto f = p.future();
        std::vector<int> seen;
        // The future, the list and the tag are parameters rather than captures: parameters are
        // kept in the coroutine frame, while captures would live in the lambda object.
        auto waiter = [](SharedFuture<int> f, std::vector<int> &seen, int tag) -> QCoro::Task<> {
            seen.push_back((co_await f) * 10 + tag);
        };
        waiter(f, seen, 1);
        waiter(f, seen, 2);
        QVERIFY(seen.empty());
        // Both waiters resume inside this call, in the order they began to wait: 4 * 10 + 1 gives
        // 41, then 42.
        QVERIFY(p.trySetValue(4));
        QVERIFY(!p.trySetValue(5)); // a late result never overwrites
        QCOMPARE(seen, (std::vector<int>{41, 42}));
        // A ready future is awaited without suspending.
        QCOMPARE(runTask(f.task()), 4);
    }

    void sharedFutureCarriesErrors()
    {
        Promise<void> p;
        p.trySetError(StateError(QStringLiteral("boom")));
        QVERIFY_THROWS_EXCEPTION(StateError, runTask(p.future().task()));
    }

    void timeoutFiresOnTheClock()
    {
        FakeClock clock;
        auto f = SharedFuture<int>::fromTask(withTimeout(valueAfter(clock, 5s, 1), 2s, clock));
        // One millisecond short of the 2 s limit nothing may have happened yet; the next step
        // lands exactly on it.
        clock.advance(1999ms);
        QVERIFY(!f.isReady());
        clock.advance(1ms);
        QVERIFY(f.hasError());
        try {
            std::rethrow_exception(f.error());
        } catch (const TimeoutError &e) {
            QCOMPARE(e.toString(), QStringLiteral("TimeoutException after 0:00:02.000000"));
        }
        // The late result of the work behind it changes nothing.
        clock.advance(10s);
        // By now 12 s have passed, so the 5 s sleep of the abandoned work has run out too and left
        // no timer.
        QCOMPARE(clock.pendingTimers(), size_t(0));
    }

    // The answer a time limit gave up on may never come: once nobody holds
    // its promise any more, nothing of the wait may stay alive.
    void timedOutWaitOnAnAbandonedFutureKeepsNothing()
    {
        FakeClock clock;
        auto sentinel = std::make_shared<int>(0);
        const std::weak_ptr<int> watched = sentinel;
        {
            Promise<int> never;
            // The callback holds the only lasting reference to the sentinel once the local one is
            // reset. The weak pointer therefore expires only when the state of the future is
            // really freed, which a reference cycle with the timed-out wait would prevent.
            never.future().onReady([sentinel] {});
            sentinel.reset();
            auto f = SharedFuture<int>::fromTask(withTimeout(never.future(), 2s, clock));
            clock.advance(2s);
            QVERIFY(f.hasError());
        }
        QVERIFY(watched.expired());
    }

    void timeoutPassesResultAndCancelsItsTimer()
    {
        FakeClock clock;
        auto f = SharedFuture<int>::fromTask(withTimeout(valueAfter(clock, 1s, 7), 2s, clock));
        // The work ends at 1 s, before the limit of 2 s, so a timer still pending afterwards could
        // only be that of the limit.
        clock.advance(1s);
        QCOMPARE(f.value(), 7);
        QCOMPARE(clock.pendingTimers(), size_t(0));
    }

    void firstSuccessfulTakesTheFirstSuccess()
    {
        FakeClock clock;
        std::vector<QCoro::Task<int>> tasks;
        tasks.push_back(failAfter(clock, 1s, QStringLiteral("a")));
        tasks.push_back(valueAfter(clock, 3s, 2));
        // The winner is third in the list but ends at 2 s, before the second task at 3 s, so
        // finish order decides and not position.
        tasks.push_back(valueAfter(clock, 2s, 3));
        auto f = SharedFuture<int>::fromTask(firstSuccessful(std::move(tasks)));
        clock.advance(1s);
        QVERIFY(!f.isReady()); // a failure alone does not end the race
        clock.advance(1s);
        QCOMPARE(f.value(), 3);
        clock.advance(5s);
        QCOMPARE(f.value(), 3);
    }

    void firstSuccessfulReportsEveryFailure()
    {
        FakeClock clock;
        std::vector<QCoro::Task<int>> tasks;
        tasks.push_back(failAfter(clock, 2s, QStringLiteral("a")));
        // The second task fails first, at 1 s against 2 s, which makes list order and finish order
        // differ for the check below.
        tasks.push_back(failAfter(clock, 1s, QStringLiteral("b")));
        auto f = SharedFuture<int>::fromTask(firstSuccessful(std::move(tasks)));
        clock.advance(2s);
        try {
            std::rethrow_exception(f.error());
        } catch (const AllFailedError &e) {
            QCOMPARE(e.errors().size(), size_t(2));
            QCOMPARE(describeError(e.errors()[0]), QStringLiteral("Bad state: a")); // task order, not finish order
            QCOMPARE(e.toString(), QStringLiteral("all 2 failed: Bad state: a; Bad state: b"));
        }
    }

    void cancelTokenEndsGuardedWaitsAndSleeps()
    {
        FakeClock clock;
        CancelToken token;
        auto guarded = SharedFuture<int>::fromTask(token.guard(valueAfter(clock, 10s, 1)));
        auto sleeping = SharedFuture<void>::fromTask(token.sleep(clock, 10s));
        clock.advance(1s);
        token.cancel();
        QVERIFY(guarded.hasError());
        QVERIFY(sleeping.hasError());
        QVERIFY_THROWS_EXCEPTION(CancelledException, guarded.value());
        // The sleep's timer is gone; a guard on a fired token fails at once.
        clock.advance(10s);
        QVERIFY_THROWS_EXCEPTION(CancelledException, runTask(token.guard(valueAfter(clock, 1s, 2))));
    }

    void finishedWaitsLeaveNothingOnTheToken()
    {
        FakeClock clock;
        CancelToken token;
        // Repeating the waits on one long-lived token would make any callback left behind by a
        // finished wait pile up and show in the final count.
        for (int i = 0; i < 50; ++i) {
            auto guarded = SharedFuture<int>::fromTask(token.guard(valueAfter(clock, 1s, i)));
            auto slept = SharedFuture<void>::fromTask(token.sleep(clock, 1s));
            clock.advance(1s);
            QCOMPARE(guarded.value(), i);
            QVERIFY(slept.isReady() && !slept.hasError());
        }
        QCOMPARE(token.whenCancelled().callbackCount(), size_t(0));
        QCOMPARE(clock.pendingTimers(), size_t(0));
    }

    void asyncMutexIsFifo()
    {
        FakeClock clock;
        AsyncMutex mutex;
        QStringList order;
        auto worker = [](AsyncMutex &m, Clock &clock, QStringList &order, QString name) -> QCoro::Task<> {
            auto lock = co_await m.lock();
            order << name + QStringLiteral("+");
            co_await clock.sleep(1s);
            order << name + QStringLiteral("-");
        };
        worker(mutex, clock, order, QStringLiteral("a"));
        worker(mutex, clock, order, QStringLiteral("b"));
        worker(mutex, clock, order, QStringLiteral("c"));
        QVERIFY(mutex.isLocked());
        // The three workers hold the lock for 1 s each, one after the other. The sleeps of b and c
        // start only during this step, so it must also run timers that are added on the way.
        clock.advance(3s);
        QCOMPARE(order, (QStringList{"a+", "a-", "b+", "b-", "c+", "c-"}));
        QVERIFY(!mutex.isLocked());
    }

    void spawnLogsWhatATaskThrows()
    {
        lumaris::testing::LogCapture logs;
        FakeClock clock;
        // Nobody awaits this task, so the log record is the only place where its error can be
        // seen.
        spawn(failAfter(clock, 1s, QStringLiteral("lost")), Logger(QStringLiteral("app.test")),
              QStringLiteral("refresh"));
        clock.advance(1s);
        QCOMPARE(logs.records().size(), size_t(1));
        const auto &r = logs.records().front();
        QCOMPARE(r.level, LogLevel::severe);
        QCOMPARE(r.message, QStringLiteral("refresh failed"));
        QCOMPARE(r.error.value(), QStringLiteral("Bad state: lost"));
    }

    void periodicTimerRepeatsUntilCancelled()
    {
        FakeClock clock;
        int fired = 0;
        auto handle = clock.schedulePeriodic(10s, [&]() { ++fired; });
        // Ticks fall due at 10, 20 and 30 s, which makes three; the fourth would come at 40 s.
        clock.advance(35s);
        QCOMPARE(fired, 3);
        handle.cancel();
        clock.advance(60s);
        QCOMPARE(fired, 3);
        QCOMPARE(clock.pendingTimers(), size_t(0));
    }

    void systemClockSleeps()
    {
        const MonotonicTime before = systemClock().monotonicNow();
        runTask(systemClock().sleep(20ms));
        QVERIFY(systemClock().monotonicNow() - before >= 20ms);
    }
};

QTEST_GUILESS_MAIN(TestAsync)
#include "tst_async.moc"
