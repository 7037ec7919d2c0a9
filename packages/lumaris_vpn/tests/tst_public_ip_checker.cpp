// The public-IP checker: success, the retry ladder on a manual clock, the
// baseline's age, invalidation, one check at a time, and a real echo.

#include "fakes/echo_services.h"

#include <lumaris_vpn/public_ip_checker.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QSignalSpy>
#include <QTest>

using namespace lumaris;
using namespace lumaris::vpn;
using namespace lumaris::vpn::testing;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

namespace {

// Answers every request from a script without touching the network; a held
// answer waits until released.
struct EchoScript {
    // The address ends in a line feed, yet the tests expect the IP without it, so the checker has
    // to trim what it reads.
    QByteArray body = "203.0.113.7\n";
    int status = 200;
    bool fail = false;
    int requests = 0;
    // Empty means answer at once. Tests fill it before the first refresh() so that the check stops
    // inside its first request.
    std::optional<Promise<void>> hold;
};

// The script is taken by value: the coroutine's frame then shares ownership and can resume after a
// wait even when the checker is gone. The request is ignored, so every endpoint gives the same
// answer.
QCoro::Task<HttpResponse> answer(std::shared_ptr<EchoScript> s, HttpRequest)
{
    // Counted before the wait, so a request that is still held already shows in the total.
    ++s->requests;
    if (s->hold)
        co_await s->hold->future();
    if (s->fail)
        throw HttpError(HttpFailure::connectFailed, QStringLiteral("Connection refused"), false);
    HttpResponse r;
    r.status = s->status;
    r.body = s->body;
    co_return r;
}

// Two literal and two hostname endpoints: a check in which everything fails makes four requests,
// the number the retry test counts on.
IpCheckEndpoints scripted(const std::shared_ptr<EchoScript> &s)
{
    IpCheckEndpoints e;
    e.literal = {QStringLiteral("https://192.0.2.1/cdn-cgi/trace"), QStringLiteral("https://192.0.2.2/cdn-cgi/trace")};
    e.hostname = {QStringLiteral("https://echo1.example/"), QStringLiteral("https://echo2.example/")};
    // The lambda passes its shared pointer on as an argument and is no coroutine itself, so a
    // suspended answer does not depend on the lambda's captures. The cancel token is unused: a
    // held answer ends only through the promise.
    e.sender = [s](HttpRequest r, std::optional<CancelToken>) { return answer(s, std::move(r)); };
    return e;
}

} // namespace

class TstPublicIpChecker : public QObject {
    Q_OBJECT
private slots:
    void successRecordsAndNotifies()
    {
        FakeClock clock;
        auto script = std::make_shared<EchoScript>();
        PublicIpChecker checker(scripted(script), clock);
        QSignalSpy changed(&checker, &PublicIpChecker::changed);
        QList<bool> checkingSeen;
        // Records the state at the moment of each signal. One check has to give true and then
        // false, so listeners see both its start and its end.
        connect(&checker, &PublicIpChecker::changed, this, [&]() { checkingSeen << checker.checking(); });
        LogCapture log;
        runTask(checker.refresh().task());
        QCOMPARE(checker.ip(), std::optional<QString>(QStringLiteral("203.0.113.7")));
        // The fake clock stands still unless a test moves it, which makes an exact comparison
        // possible.
        QCOMPARE(checker.checkedAt(), std::optional<Instant>(clock.now()));
        QCOMPARE(checkingSeen, (QList<bool>{true, false}));
        QVERIFY(log.contains(QStringLiteral("public ip 203.0.113.7")));
        QCOMPARE(log.records().front().loggerName, QStringLiteral("app.ip"));
        // A successful check leaves no retry armed.
        QCOMPARE(clock.pendingTimers(), size_t(0));

        log.clear();
        runTask(checker.refresh().task()); // same IP: no new line
        QVERIFY(!log.contains(QStringLiteral("public ip 203.0.113.7")));
        QCOMPARE(QString::fromStdString(checker.toJson().dump()),
                 QStringLiteral("{\"ip\":\"203.0.113.7\",\"checked_at\":\"%1\",\"checking\":false}")
                     .arg(toIso8601(clock.now())));
    }

    void retryLadderAndReset()
    {
        FakeClock clock;
        auto script = std::make_shared<EchoScript>();
        script->fail = true;
        PublicIpChecker checker(scripted(script), clock);
        LogCapture log;
        // Lowered so that the "retry in" lines are captured. The level belongs to the log root and
        // not to this test, so it is put back to info at the end.
        LogRoot::setLevel(LogLevel::fine);
        runTask(checker.refresh().task());
        QVERIFY(log.contains(QStringLiteral("public ip unknown: https://192.0.2.1/cdn-cgi/trace: Connection refused; "
                                            "https://192.0.2.2/cdn-cgi/trace: Connection refused; "
                                            "https://echo1.example/: Connection refused; "
                                            "https://echo2.example/: Connection refused")));
        // Each failure waits longer: 15 s, 30 s, 60 s, then 300 s for good.
        const QList<int> ladder{15, 30, 60, 300, 300};
        // Each pass expects the announced wait, finds no request 1 ms before it ends, and four at
        // the end. The log is cleared before the clock moves, so the next pass can match only the
        // line written by the retry just made.
        for (int i = 0; i < ladder.size(); ++i) {
            QVERIFY(log.contains(QStringLiteral("public ip retry in %1s").arg(ladder[i])));
            log.clear();
            const int before = script->requests;
            clock.advance(std::chrono::seconds(ladder[i]) - 1ms);
            QCOMPARE(script->requests, before);
            clock.advance(1ms);
            QCOMPARE(script->requests, before + 4);
        }
        // The first check plus five retries.
        QCOMPARE(checker.failures(), 6);
        script->fail = false;
        // The sixth failure armed another 300 s wait. Its retry now succeeds, which clears the
        // count and leaves no timer.
        clock.advance(300s);
        QCOMPARE(checker.failures(), 0);
        QCOMPARE(clock.pendingTimers(), size_t(0));
        script->fail = true;
        log.clear();
        runTask(checker.refresh().task());
        // The ladder starts again from its first step after a success; it does not go on at 300 s.
        QVERIFY(log.contains(QStringLiteral("public ip retry in 15s")));
        LogRoot::setLevel(LogLevel::info);
    }

    void baselineAgeAndInvalidate()
    {
        FakeClock clock;
        auto script = std::make_shared<EchoScript>();
        PublicIpChecker checker(scripted(script), clock);
        QVERIFY(!checker.baseline());
        runTask(checker.refresh().task());
        // The limit is inclusive: at exactly 600 s the IP still serves as a baseline, one second
        // later it does not.
        clock.advance(600s);
        QCOMPARE(checker.baseline(), std::optional<QString>(QStringLiteral("203.0.113.7")));
        clock.advance(1s);
        QVERIFY(!checker.baseline());

        runTask(checker.refresh().task());
        QVERIFY(checker.baseline());
        checker.invalidate();
        QVERIFY(!checker.baseline());
        // Invalidating removes the time of the check but keeps the address, so the IP can still be
        // shown although it no longer counts as a baseline.
        QCOMPARE(QString::fromStdString(checker.toJson().dump()),
                 QStringLiteral("{\"ip\":\"203.0.113.7\",\"checked_at\":null,\"checking\":false}"));

        QSignalSpy changed(&checker, &PublicIpChecker::changed);
        // Having nothing to take is a no-op: no signal, and the earlier address is not
        // overwritten.
        checker.takeBaseline(std::nullopt);
        QCOMPARE(changed.size(), 0);
        checker.takeBaseline(QStringLiteral("198.51.100.1"));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(checker.baseline(), std::optional<QString>(QStringLiteral("198.51.100.1")));

        // The age is real time: a change of the date does not age the IP, a
        // sleep does (the machine may wake up on another network).
        clock.stepWall(1h);
        // 299 s awake plus 302 s asleep make 601 s, just past the limit. If the one-hour step of
        // the wall clock counted, the baseline would be gone at the first check already.
        clock.advance(299s);
        QVERIFY(checker.baseline());
        clock.suspend(302s);
        QVERIFY(!checker.baseline());
    }

    void invalidateDropsPendingRetry()
    {
        FakeClock clock;
        auto script = std::make_shared<EchoScript>();
        script->fail = true;
        PublicIpChecker checker(scripted(script), clock);
        runTask(checker.refresh().task());
        // The failed check left its 15 s retry waiting.
        QCOMPARE(clock.pendingTimers(), size_t(1));
        checker.invalidate(); // a tunnel came up: no checks of its own now
        QCOMPARE(clock.pendingTimers(), size_t(0));
        const int before = script->requests;
        // Far longer than the 15 s step, so a retry that had survived would show up as new
        // requests.
        clock.advance(600s);
        QCOMPARE(script->requests, before);
    }

    void oneCheckAtATime()
    {
        FakeClock clock;
        auto script = std::make_shared<EchoScript>();
        script->hold.emplace();
        PublicIpChecker checker(scripted(script), clock);
        // The second call joins the check in progress: the count stays at 1, and both futures
        // become ready from the one answer.
        auto first = checker.refresh();
        auto second = checker.refresh();
        QVERIFY(checker.checking());
        QCOMPARE(script->requests, 1);
        // Fulfilling the promise runs the waiting coroutines before it returns, so the results can
        // be tested without spinning an event loop.
        script->hold->trySetValue();
        QVERIFY(first.isReady() && second.isReady());
        QVERIFY(!checker.checking());
        QCOMPARE(script->requests, 1);
    }

    void droppedWhileChecking()
    {
        FakeClock clock;
        auto script = std::make_shared<EchoScript>();
        script->hold.emplace();
        // Held by pointer so that it can be destroyed while its request is still waiting. The
        // future outlives it and must still become ready, or a caller awaiting it would hang.
        auto checker = std::make_unique<PublicIpChecker>(scripted(script), clock);
        auto f = checker->refresh();
        checker.reset();
        script->hold->trySetValue(); // the late answer touches nothing
        QVERIFY(f.isReady());
    }

    void realEcho()
    {
        TestPki pki;
        QVERIFY2(pki.isValid(), qPrintable(pki.error()));
        EchoService echo(pki, "ip=198.51.100.23\n");
        // Without a sender or a fake clock this goes over real HTTPS on the loopback address. The
        // CA file lets the client accept the certificate of the test's own PKI.
        IpCheckEndpoints e;
        e.caFile = pki.caFile();
        // Nothing listens on the first port, so the address can only come from the second
        // endpoint. This also covers the "ip=" form of the answer, where the scripted tests use a
        // bare address.
        e.literal = {QStringLiteral("https://127.0.0.1:%1/cdn-cgi/trace").arg(closedPort()),
                     QStringLiteral("https://127.0.0.1:%1/cdn-cgi/trace").arg(echo.port())};
        PublicIpChecker checker(e);
        runTask(checker.refresh().task());
        QCOMPARE(checker.ip(), std::optional<QString>(QStringLiteral("198.51.100.23")));
    }
};

QTEST_GUILESS_MAIN(TstPublicIpChecker)
#include "tst_public_ip_checker.moc"
