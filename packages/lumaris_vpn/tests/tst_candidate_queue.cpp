// The candidate queue: batches, probe order, groups, repeats, exhaustion and
// cancellation, with probes against loopback responders on a manual clock.

#include <lumaris_base/process_memory.h>
#include <lumaris_vpn/candidate_queue.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QFile>
#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>

#include <deque>
#include <map>

using namespace lumaris;
using namespace lumaris::vpn;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

namespace {

// Answers each probe correctly after its own delay on the manual clock
// (none: never answers).
class DelayedResponder {
public:
    // Binds to port 0, so the system picks a free loopback port and several responders can run
    // side by side. Tests read the chosen port through port().
    DelayedResponder(FakeClock &clock, std::optional<Duration> delay) : m_clock(clock), m_delay(delay)
    {
        QVERIFY(m_socket.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        // The handler runs from the Qt event loop, so a test has to let events run until
        // `received` goes up before it moves the clock. Otherwise the reply delay would start from
        // a later moment than the probe did.
        QObject::connect(&m_socket, &QUdpSocket::readyRead, &m_socket, [this]() {
            while (m_socket.hasPendingDatagrams()) {
                const auto d = m_socket.receiveDatagram();
                // Counted before the delay check, so a responder that never answers still shows
                // that a probe has reached it.
                ++received;
                if (!m_delay)
                    continue;
                // The reply is 26 bytes long. The part that ties it to one probe is bytes 1 to 8
                // of the request, copied in behind the first 14 bytes; the rest is the same for
                // every reply.
                QByteArray reply = QByteArray::fromHex("40") + QByteArray(8, 'x') + QByteArray::fromHex("01") +
                                   QByteArray(4, '\0') + d.data().mid(1, 8) + QByteArray(4, '\0');
                // The reply and the datagram are captured by value because the callback runs long
                // after this handler has returned. The handle is kept so that the destructor can
                // cancel the timer.
                m_timers.push_back(m_clock.schedule(*m_delay, [this, reply, d]() {
                    m_socket.writeDatagram(reply, d.senderAddress(), quint16(d.senderPort()));
                }));
            }
        });
    }
    ~DelayedResponder()
    {
        // The pending callbacks hold `this`, and the clock outlives the responder because tests
        // declare the clock first. Cancelling here keeps a later advance() from writing through a
        // destroyed socket.
        for (auto &t : m_timers)
            t.cancel();
    }
    int port() const { return m_socket.localPort(); }
    int received = 0;

private:
    FakeClock &m_clock;
    std::optional<Duration> m_delay;
    QUdpSocket m_socket;
    std::vector<TimerHandle> m_timers;
};

// The same port goes into the endpoint and into the profile's remote line. `extra` is appended
// after that line, which lets a test add directives or plain bulk to the profile.
ServerCandidate candidate(const QString &hash, int port = 1194, const QString &country = QStringLiteral("DE"),
                          const QString &extra = {})
{
    ServerCandidate c;
    c.hash = hash;
    c.proto = QStringLiteral("udp");
    c.endpoint = QStringLiteral("127.0.0.1:%1").arg(port);
    c.profile = QStringLiteral("client\nremote 127.0.0.1 %1\n").arg(port) + extra;
    c.country = country;
    return c;
}

// A scripted supply of candidates. Lives in a shared pointer: a source call
// that is still waiting when its queue goes must not touch freed memory.
struct Supply {
    std::deque<ServerCandidate> items;
    // Also counts the calls that end with no candidate, so a test can prove that the queue stopped
    // asking.
    int calls = 0;
    bool hang = false;
    Promise<void> never;
    // Makes candidates on demand instead of from `items` (0: off).
    int generate = 0;
    QByteArray bulk;
};

// The shared pointer is taken by value so that the coroutine frame owns a reference of its own.
// With a reference parameter, a suspended call would be left dangling once the lambda in
// sourceOf() is destroyed along with its queue.
QCoro::Task<std::optional<ServerCandidate>> nextOf(std::shared_ptr<Supply> s)
{
    ++s->calls;
    if (s->hang)
        co_await s->never.future();
    if (s->generate > 0) {
        // `calls` has already been raised for this call. With `generate` at 1000, calls 1 to 1000
        // yield gen1 to gen1000 and call 1001 reports the end.
        if (s->calls > s->generate)
            co_return std::nullopt;
        auto c = candidate(QStringLiteral("gen%1").arg(s->calls), 1194, QStringLiteral("DE"), QString::fromLatin1(s->bulk));
        co_return c;
    }
    if (s->items.empty())
        co_return std::nullopt;
    auto c = s->items.front();
    s->items.pop_front();
    co_return c;
}

CandidateSource sourceOf(const std::shared_ptr<Supply> &s)
{
    // Every call starts a fresh nextOf() task on the same Supply, so the test and the queue see
    // one shared position in the supply.
    return [s]() { return nextOf(s); };
}

QStringList hashesOf(const std::vector<QueuedCandidate> &list)
{
    QStringList out;
    for (const auto &q : list)
        out << q.candidate.hash;
    return out;
}

qint64 residentKiB()
{
    // Yields 0 when the memory figures cannot be read; otherwise bytes are cut down to whole KiB.
    const auto memory = readProcessMemory();
    return memory ? memory->residentBytes / 1024 : 0;
}

} // namespace

class TstCandidateQueue : public QObject {
    Q_OBJECT
private slots:
    // One batch of three is probed at once. The source order is slow, fast, silent, but the
    // replies are due at 200 ms and 800 ms and the silent one runs into its timeout, so the
    // expected order is fast, slow, silent.
    void handsOutInProbeCompletionOrder()
    {
        FakeClock clock;
        DelayedResponder slow(clock, 800ms), fast(clock, 200ms), silent(clock, std::nullopt);
        auto supply = std::make_shared<Supply>();
        supply->items = {candidate(QStringLiteral("slow"), slow.port()), candidate(QStringLiteral("fast"), fast.port()),
                         candidate(QStringLiteral("silent"), silent.port())};
        // The probe uses the same manual clock as the responders, so reply delays and probe
        // timeouts advance together.
        CandidateQueue queue(sourceOf(supply), nullptr, 3, true, ServerProbe(clock));
        LogCapture log;
        LogRoot::setLevel(LogLevel::fine);

        // Turning the task into a future starts it without blocking, which leaves the test free to
        // move the clock while next() is pending.
        auto first = SharedFuture<std::optional<QueuedCandidate>>::fromTask(queue.next(CancelToken()));
        // The datagrams travel in real time while the delays run on the manual clock. All three
        // probes must have arrived before the first advance, or the measured times would shift.
        QVERIFY(waitUntil([&]() { return slow.received && fast.received && silent.received; }));
        // Thirty steps of 100 ms add up to 3000 ms, just enough for the silent probe to time out.
        // The predicate that is never true forces a short real wait after each step, so that a
        // reply just sent can be received before the clock moves again.
        for (int step = 0; step < 30 && !first.isReady(); ++step) {
            clock.advance(100ms);
            waitUntil([]() { return false; }, 5);
        }
        QVERIFY(first.isReady());
        std::vector<QueuedCandidate> got{*first.value()};
        // The other two candidates come from the batch that is already probed. The loop then ends
        // because the supply has run dry.
        while (auto q = runTask(queue.next(CancelToken())))
            got.push_back(*q);
        QCOMPARE(hashesOf(got), (QStringList{"fast", "slow", "silent"}));
        QVERIFY(got[0].probe->ok && got[1].probe->ok);
        QCOMPARE(got[2].probe->failure, ProbeFailure::timeout);
        QCOMPARE(got[2].probe->elapsed, Duration(3s));
        QVERIFY(log.messages(QStringLiteral("lumaris_vpn.queue"))
                    .first()
                    .startsWith(QStringLiteral("batch of 3 ready in 3000ms: udp://127.0.0.1:")));
        QVERIFY(log.messages().first().endsWith(QStringLiteral("=true, udp://127.0.0.1:%1=false").arg(silent.port())));
        // The log level is global, so it goes back to info for the tests that follow.
        LogRoot::setLevel(LogLevel::info);
    }

    // Each row must give unprobed candidates in source order, even where probing is switched on. A
    // server set up with tls-auth or tls-crypt-v2 drops packets that are not made with its key, so
    // silence from it would say nothing about whether it is up.
    void unprobedInSourceOrder_data()
    {
        QTest::addColumn<bool>("probe");
        QTest::addColumn<QString>("extra");
        QTest::newRow("probes off") << false << QString();
        QTest::newRow("tls-auth profile") << true << QStringLiteral("tls-auth ta.key 1\n");
        QTest::newRow("inline tls-crypt-v2 profile") << true << QStringLiteral("<tls-crypt-v2>\nk\n</tls-crypt-v2>\n");
    }
    void unprobedInSourceOrder()
    {
        QFETCH(bool, probe);
        QFETCH(QString, extra);
        FakeClock clock;
        auto supply = std::make_shared<Supply>();
        // All three share port 9, so the log names them alike and only the hashes can show the
        // order.
        for (const auto &h : {"a", "b", "c"})
            supply->items.push_back(candidate(QString::fromLatin1(h), 9, QStringLiteral("DE"), extra));
        CandidateQueue queue(sourceOf(supply), nullptr, 3, probe, ServerProbe(clock));
        LogCapture log;
        LogRoot::setLevel(LogLevel::fine);
        std::vector<QueuedCandidate> got;
        while (auto q = runTask(queue.next(CancelToken())))
            got.push_back(*q);
        LogRoot::setLevel(LogLevel::info);
        QCOMPARE(hashesOf(got), (QStringList{"a", "b", "c"}));
        // The probe result must be absent here, which is different from a probe that ran and
        // failed.
        for (const auto &q : got)
            QVERIFY(!q.probe);
        QVERIFY(log.messages().first().endsWith(
            QStringLiteral("udp://127.0.0.1:9=unprobed, udp://127.0.0.1:9=unprobed, udp://127.0.0.1:9=unprobed")));
    }

    // The group function returns the country. With a batch size of 3 and the order DE, DE, FR, FR,
    // a batch filled by size alone would mix de1, de2 and fr1.
    void batchesNeverMixGroups()
    {
        auto supply = std::make_shared<Supply>();
        supply->items = {candidate("de1", 1, "DE"), candidate("de2", 2, "DE"), candidate("fr1", 3, "FR"),
                         candidate("fr2", 4, "FR")};
        CandidateQueue queue(sourceOf(supply), [](const ServerCandidate &c) { return std::optional(c.country); }, 3, false);
        QCOMPARE(runTask(queue.next(CancelToken()))->candidate.hash, QStringLiteral("de1"));
        QCOMPARE(supply->calls, 3); // the first FR server ended the batch and is held over
        // de1 has been handed out, so de2 is the one left in the batch. The held-over fr1 is not
        // counted as ready.
        QCOMPARE(queue.readyCount(), size_t(1));
        QCOMPARE(runTask(queue.next(CancelToken()))->candidate.hash, QStringLiteral("de2"));
        QCOMPARE(runTask(queue.next(CancelToken()))->candidate.hash, QStringLiteral("fr1"));
        QCOMPARE(runTask(queue.next(CancelToken()))->candidate.hash, QStringLiteral("fr2"));
        QVERIFY(!runTask(queue.next(CancelToken())));
    }

    void repeatedHashIsSkipped()
    {
        auto supply = std::make_shared<Supply>();
        // One repeat of "a" directly follows the first, the other arrives at the very end. The
        // queue therefore has to remember hashes beyond the neighbouring item, and it must log
        // both skips.
        supply->items = {candidate("a", 1), candidate("a", 1), candidate("b", 2), candidate("c", 3), candidate("a", 1)};
        CandidateQueue queue(sourceOf(supply), nullptr, 3, false);
        LogCapture log;
        LogRoot::setLevel(LogLevel::fine);
        std::vector<QueuedCandidate> got;
        while (auto q = runTask(queue.next(CancelToken())))
            got.push_back(*q);
        LogRoot::setLevel(LogLevel::info);
        QCOMPARE(hashesOf(got), (QStringList{"a", "b", "c"}));
        QVERIFY(log.contains(QStringLiteral("skip udp://127.0.0.1:1: already handed out in this run")));
        QCOMPARE(log.messages().count(QStringLiteral("skip udp://127.0.0.1:1: already handed out in this run")), 2);
    }

    void exhaustionIsFinal()
    {
        auto supply = std::make_shared<Supply>();
        CandidateQueue queue(sourceOf(supply), nullptr, 3, false);
        QVERIFY(!runTask(queue.next(CancelToken())));
        QVERIFY(!runTask(queue.next(CancelToken())));
        // The second next() must not ask the source again: its first empty answer is remembered,
        // so the count stays at 1.
        QCOMPARE(supply->calls, 1);

        auto one = std::make_shared<Supply>();
        one->items = {candidate("only")};
        CandidateQueue dry(sourceOf(one), nullptr, 3, false);
        QCOMPARE(runTask(dry.next(CancelToken()))->candidate.hash, QStringLiteral("only"));
        QVERIFY(!runTask(dry.next(CancelToken())));
        // Filling the batch of three takes one call that yields the candidate and one that finds
        // the end. The second next() then adds no third call.
        QCOMPARE(one->calls, 2);
    }

    void cancelWhileWaitingForSource()
    {
        auto supply = std::make_shared<Supply>();
        supply->hang = true;
        auto queue = std::make_unique<CandidateQueue>(sourceOf(supply), nullptr, 3, false);
        CancelToken token;
        auto f = SharedFuture<std::optional<QueuedCandidate>>::fromTask(queue->next(token));
        // The task has run up to the wait on `never` inside the source, so the cancel below
        // strikes while the queue is waiting for a candidate.
        QVERIFY(!f.isReady());
        token.cancel(QStringLiteral("user"));
        // No event loop turn lies between cancel() and this check, so the error has to reach the
        // future within the cancel() call itself.
        QVERIFY(f.hasError());
        QCOMPARE(describeError(f.error()), QStringLiteral("CancelledException: user"));
        // The queue goes first, while the source call is still suspended. Resolving `never`
        // afterwards resumes that call, which then reads a Supply kept alive by the call's own
        // pointer.
        queue.reset();
        supply->never.trySetValue(); // the late answer goes nowhere
    }

    void cancelWhileProbingStopsTheProbes()
    {
        FakeClock clock;
        DelayedResponder silent(clock, std::nullopt);
        auto supply = std::make_shared<Supply>();
        // Both candidates point at the same responder, so its counter reaching 2 means that both
        // probes are under way.
        supply->items = {candidate("a", silent.port()), candidate("b", silent.port())};
        auto queue = std::make_unique<CandidateQueue>(sourceOf(supply), nullptr, 3, true, ServerProbe(clock));
        CancelToken token;
        auto f = SharedFuture<std::optional<QueuedCandidate>>::fromTask(queue->next(token));
        QVERIFY(waitUntil([&]() { return silent.received == 2; }));
        token.cancel(QStringLiteral("user"));
        QVERIFY(f.hasError());
        // The silent responder schedules no timers, so the two pending ones belong to the two
        // probes. Cancelling the token fails the waiting next(), but the probes are owned by the
        // queue and end with it.
        QCOMPARE(clock.pendingTimers(), size_t(2)); // the probes still run ...
        queue.reset();
        QCOMPARE(clock.pendingTimers(), size_t(0)); // ... until the queue goes
    }

    void memoryDoesNotGrowWithCandidates()
    {
        // 1,000 candidates with 100 KiB profiles: keeping them would cost ~100 MB.
        auto supply = std::make_shared<Supply>();
        supply->generate = 1000;
        supply->bulk = QByteArray(100 * 1024, '#');
        CandidateQueue queue(sourceOf(supply), nullptr, 3, false);
        // Taken after the bulk text and the queue exist, so that their own memory does not count
        // as growth.
        const qint64 before = residentKiB();
        int handed = 0;
        while (auto q = runTask(queue.next(CancelToken()))) {
            ++handed;
            // Right after one candidate of a batch of three is handed out, at most two can be
            // left. More would mean that the queue reads ahead of its batch.
            QVERIFY(queue.readyCount() < 3);
        }
        const qint64 grown = residentKiB() - before;
        qInfo() << "resident growth after" << handed << "candidates:" << grown << "KiB";
        QCOMPARE(handed, 1000);
        // The limit is 20,480 KiB, about a fifth of the 100,000 KiB that the thousand profiles add
        // up to. That leaves room for allocator noise but not for kept profiles.
        QVERIFY2(grown < 20 * 1024, qPrintable(QString::number(grown)));
    }
};

// Creates a core application without a GUI, whose event loop the sockets depend on. The moc file
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstCandidateQueue)
#include "tst_candidate_queue.moc"
