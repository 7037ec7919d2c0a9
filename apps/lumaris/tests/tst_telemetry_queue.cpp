// The telemetry queue on a fake clock: its limits, the values it refuses,
// the debounced file, the upload's spacing and failure handling, what a
// restart reads back, and the consent gate.

#include "metrics/telemetry_queue.h"

#include <lumaris_api/api_errors.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

namespace {

// Stands in for the telemetry file: it holds the last saved document in memory and counts the
// writes. A test may fill object before the queue loads, which then looks like a file left by an
// earlier run.
class CountingTelemetryStore final : public TelemetryStore {
public:
    std::optional<Json> object;
    int saves = 0;
    // std::as_const passes a const value, so the document is copied out rather than moved and a
    // test can still inspect it afterwards.
    QCoro::Task<std::optional<Json>> load() override { co_return std::as_const(object); }
    QCoro::Task<> save(Json o) override
    {
        ++saves;
        object = std::move(o);
        co_return;
    }
};

// The API's side of the upload: records each batch and answers as told.
struct Api {
    QList<Json> batches;
    // 0: answer; 429, 400 ...: that 4xx; 503: a server failure.
    int status = 0;
    // The lambda keeps a pointer to this Api, so the Api must outlive the queue that holds the
    // sender and must not be moved. The batch is noted before the status is looked at, so a failed
    // upload appears in batches as well.
    TelemetryQueue::MetricsSender sender()
    {
        return [this](Json events) -> QCoro::Task<api::MetricsAnswer> {
            batches << events;
            // The server range has to be tested first: 503 is also at least 400 and would
            // otherwise be thrown as a 4xx refusal.
            if (status >= 500)
                throw api::ApiStatusException(status, QStringLiteral("unavailable"));
            if (status >= 400)
                throw api::ApiHttpException(status, QStringLiteral("refused"));
            co_return api::MetricsAnswer{qint64(events.size()), 0};
        };
    }
};

// A queue with all it depends on, in declaration order: the queue comes last because its
// initialiser uses the consent flag, the API, the store and the clock, and it is destroyed before
// them. The consent lambda reads the field at each call, so a test can flip it midway.
struct TelemetryFixture {
    FakeClock clock;
    bool consent = true;
    Api api;
    std::shared_ptr<CountingTelemetryStore> store = std::make_shared<CountingTelemetryStore>();
    TelemetryQueue queue{[this] { return consent; }, api.sender(), store, clock};

    // Loading finishes before the test body runs; the store is still empty at this point, so the
    // queue begins as on a first run.
    TelemetryFixture() { runTask(queue.load()); }
    // Finds the nth entry with exactly this name and these tags. The short-circuit makes nth fall
    // only on a match: with nth = 1 the first match lowers it to 0 and the second is returned. The
    // -1 for "none" cannot be mistaken for a recorded value, since the queue refuses negative
    // ones.
    double valueOf(const QString &name, const MetricTags &tags = {}, int nth = 0) const
    {
        for (const auto &e : queue.entries())
            if (e->name == name && e->tags == tags && nth-- == 0)
                return e->value;
        return -1;
    }
    int countOf(const QString &name) const
    {
        return int(std::count_if(queue.entries().begin(), queue.entries().end(),
                                 [&](const auto &e) { return e->name == name; }));
    }
};

const MetricTags kCap{{QStringLiteral("reason"), QStringLiteral("per_metric_cap")}};

} // namespace

class TstTelemetryQueue : public QObject {
    Q_OBJECT
private slots:
    void keyOfAMetric()
    {
        // The tags go in as proto, outcome and come out sorted by name, so the key does not depend
        // on the order in which a caller lists them.
        QCOMPARE(metricKey(QStringLiteral("attempt"), {{"proto", "udp"}, {"outcome", "working"}}),
                 QStringLiteral("attempt|outcome=working,proto=udp"));
        QCOMPARE(metricKey(QStringLiteral("engine"), {}), QStringLiteral("engine|"));
    }

    // The 101st value is not queued but counted under "dropped". The next one raises that same
    // entry to 2 instead of adding a second entry, so the loss itself takes little room.
    void aHundredValuesOfANameAtMost()
    {
        TelemetryFixture f;
        for (int i = 0; i < 100; ++i)
            f.queue.record(QStringLiteral("attempt_time"), {}, i);
        f.queue.record(QStringLiteral("attempt_time"), {}, 1);
        QCOMPARE(f.countOf(QStringLiteral("attempt_time")), 100);
        QCOMPARE(f.valueOf(QStringLiteral("dropped"), kCap), 1.0);
        f.queue.record(QStringLiteral("attempt_time"), {}, 1);
        QCOMPARE(f.valueOf(QStringLiteral("dropped"), kCap), 2.0);
    }

    // A counter entry takes counts up to 100, then a new entry with the same name and tags begins:
    // 150 single counts give 100 and 50, read here with nth 0 and 1.
    void countersMergeUpToAHundred()
    {
        TelemetryFixture f;
        const MetricTags tags{{"outcome", "working"}, {"proto", "udp"}};
        for (int i = 0; i < 150; ++i)
            f.queue.count(QStringLiteral("attempt"), tags);
        QCOMPARE(f.valueOf(QStringLiteral("attempt"), tags, 0), 100.0);
        QCOMPARE(f.valueOf(QStringLiteral("attempt"), tags, 1), 50.0);
        // One large step is bound by the same limit: of 250, the first entry holds 100.
        f.queue.count(QStringLiteral("base_probe"), {}, 250);
        QCOMPARE(f.valueOf(QStringLiteral("base_probe")), 100.0);
        // Zero and negative steps leave no entry at all, not even one with the value 0.
        f.queue.count(QStringLiteral("link"), {}, 0);
        f.queue.count(QStringLiteral("link"), {}, -3);
        QCOMPARE(f.countOf(QStringLiteral("link")), 0);
    }

    void aFullQueueDropsAndTheFileKeepsFiveHundred()
    {
        TelemetryFixture f;
        // Each name is different, so nothing merges and 500 counts really make 500 entries.
        for (int i = 0; i < 500; ++i)
            f.queue.count(QStringLiteral("c%1").arg(i), {});
        f.queue.record(QStringLiteral("late"), {}, 1);
        f.queue.count(QStringLiteral("late"), {});
        // The 501st entry is the "dropped" counter, which is let in although the queue is full; it
        // stands at 2 for the refused value and the refused count. The file has its own limit, so
        // one of the 501 entries is left out when saving.
        QCOMPARE(f.queue.entries().size(), size_t(501));
        QCOMPARE(f.valueOf(QStringLiteral("dropped"), {{"reason", "queue_full"}}), 2.0);
        runTask(f.queue.save());
        QCOMPARE((*f.store->object)["entries"].size(), size_t(500));
    }

    void valuesThatAreNoNumbersAreRefused_data()
    {
        // JSON has no way to write NaN or an infinity, so such a value must be stopped before it
        // reaches a batch or the file. A negative number could be written but is refused just the
        // same.
        QTest::addColumn<double>("value");
        QTest::newRow("negative") << -1.0;
        QTest::newRow("not a number") << std::nan("");
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity();
        QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity();
    }
    void valuesThatAreNoNumbersAreRefused()
    {
        QFETCH(double, value);
        TelemetryFixture f;
        f.queue.record(QStringLiteral("api_duration"), {}, value);
        QVERIFY(f.queue.entries().empty()); // not even a "dropped" count
        // A finite value goes through, and its batch holds nothing but numbers.
        f.queue.record(QStringLiteral("api_duration"), {}, 0.25);
        runTask(f.queue.send());
        QCOMPARE(f.api.batches.size(), 1);
        // 0.25 is exact in binary, so the whole text can be compared. The batch carries only name,
        // tags and value; the time and the counter mark seen in the file are not sent.
        QCOMPARE(f.api.batches[0].dump(), R"([{"m":"api_duration","l":{},"x":0.25}])");
    }

    void theFileIsWrittenAfterTwoQuietSeconds()
    {
        // The second count comes at 1.5 s and restarts the two-second wait, so the write is due at
        // 3.5 s. At 3.4 s there is still no save, and 100 ms later there is exactly one, holding
        // both counts.
        TelemetryFixture f;
        f.queue.count(QStringLiteral("link"), {});
        f.clock.advance(1500ms);
        f.queue.count(QStringLiteral("link"), {});
        f.clock.advance(1900ms);
        QCOMPARE(f.store->saves, 0);
        f.clock.advance(100ms);
        QCOMPARE(f.store->saves, 1);
        const Json &entry = (*f.store->object)["entries"][0];
        QCOMPARE(entry["x"].get<double>(), 2.0);
        QCOMPARE(entry["c"].get<bool>(), true);
        // A merged counter keeps the time of its first count: 3.5 s before now is the moment the
        // test began.
        QCOMPARE(entry["at"].get<qint64>(), (f.clock.now() - 3500ms).millis());
    }

    void sendsAreSpacedAndFailuresHandled_data()
    {
        QTest::addColumn<int>("status");
        // Whether the batch stays queued: a rate limit and a server failure keep it for another
        // attempt, while a refusal with 400 removes it just as success does.
        QTest::addColumn<bool>("kept");
        QTest::newRow("answer") << 0 << false;
        QTest::newRow("rate limited") << 429 << true;
        QTest::newRow("refused") << 400 << false;
        QTest::newRow("server failure") << 503 << true;
    }
    void sendsAreSpacedAndFailuresHandled()
    {
        QFETCH(int, status);
        QFETCH(bool, kept);
        TelemetryFixture f;
        // Three names with 40 values each stay below the limit of 100 per name, so all 120 are
        // queued. The values run from 0 to 119 in order, which later shows which entries a batch
        // began with.
        for (int i = 0; i < 120; ++i)
            f.queue.record(QStringLiteral("v%1").arg(i % 3), {}, i);
        f.api.status = status;
        runTask(f.queue.send());
        QCOMPARE(f.api.batches.size(), 1);
        QCOMPARE(f.api.batches[0].size(), size_t(100));
        QCOMPARE(f.queue.entries().size(), size_t(kept ? 120 : 20));
        // Within 180 s of the last attempt nothing goes, failed or not.
        f.api.status = 0;
        f.clock.advance(179s);
        runTask(f.queue.send());
        QCOMPARE(f.api.batches.size(), 1);
        f.clock.advance(1s);
        runTask(f.queue.send());
        QCOMPARE(f.api.batches.size(), 2);
        // A kept batch starts again with value 0. Otherwise 0 to 99 have left the queue and the
        // second batch starts with 100.
        QCOMPARE(f.api.batches[1][0]["x"].get<double>(), kept ? 0.0 : 100.0);
    }

    // Once a counter has been part of a batch its value must stay as it was sent, so later counts
    // go into a new entry.
    void aSentCounterIsNotCountedInto()
    {
        TelemetryFixture f;
        f.queue.count(QStringLiteral("link"), {});
        runTask(f.queue.send());
        f.queue.count(QStringLiteral("link"), {});
        QCOMPARE(f.queue.entries().size(), size_t(1));
        QCOMPARE(f.valueOf(QStringLiteral("link")), 1.0);
        // A counter that went out in a batch the API did not take stays, and
        // later counts start a new entry beside it.
        f.api.status = 429;
        // Without this step the send would fall inside the 180 s spacing and do nothing; the entry
        // would never have gone out and the next count would simply merge into it.
        f.clock.advance(180s);
        runTask(f.queue.send());
        f.queue.count(QStringLiteral("link"), {});
        QCOMPARE(f.countOf(QStringLiteral("link")), 2);
    }

    void entriesOlderThanAWeekArePrunedOnce()
    {
        TelemetryFixture f;
        for (int i = 0; i < 3; ++i)
            f.queue.record(QStringLiteral("old"), {}, i);
        // The three entries are now one second past the week. They are pruned by the send below,
        // and "dropped" rises by 1 for the pruning as a whole, not by 3.
        f.clock.advance(24h * 7 + 1s);
        f.queue.record(QStringLiteral("new"), {}, 1);
        // The 429 keeps the batch queued, so the "dropped" entry can still be read after the send;
        // a success would have removed it.
        f.api.status = 429;
        runTask(f.queue.send());
        QCOMPARE(f.countOf(QStringLiteral("old")), 0);
        QCOMPARE(f.valueOf(QStringLiteral("dropped"), {{"reason", "too_old"}}), 1.0);
    }

    void aRestartReadsWhatIsStillUseful()
    {
        FakeClock clock;
        const qint64 now = clock.now().millis();
        auto store = std::make_shared<CountingTelemetryStore>();
        Json entries = Json::array();
        // The one good entry. Those after it each fail in their own way: eight days old, a tag
        // value that is a number, a null value, a time far beyond a 64-bit integer, and a plain
        // string. A bad entry is skipped alone and does not cost the good one.
        entries.push_back(Json{{"m", "link"}, {"l", {{"kind", "import"}}}, {"x", 3.0}, {"at", now - 1000}, {"c", true}});
        entries.push_back(Json{{"m", "old"}, {"l", Json::object()}, {"x", 1.0}, {"at", now - 8LL * 24 * 3600 * 1000}});
        entries.push_back(Json{{"m", "bad tags"}, {"l", {{"kind", 3}}}, {"x", 1.0}, {"at", now}});
        entries.push_back(Json{{"m", "no value"}, {"l", Json::object()}, {"x", nullptr}, {"at", now}});
        entries.push_back(Json{{"m", "far future"}, {"l", Json::object()}, {"x", 1.0}, {"at", 1e30}});
        entries.push_back("not an entry");
        Json reported = Json::array();
        for (int i = 0; i < 250; ++i)
            reported.push_back("run:" + std::to_string(i));
        reported.push_back(7);
        store->object = Json{{"v", 1}, {"entries", entries}, {"reported", reported}};
        bool consent = true;
        Api api;
        TelemetryQueue queue([&] { return consent; }, api.sender(), store, clock);
        // Constructing the queue does not read the store; only load() does.
        QVERIFY(!queue.loaded());
        runTask(queue.load());
        QVERIFY(queue.loaded());
        QCOMPARE(queue.entries().size(), size_t(1));
        QCOMPARE(queue.entries()[0]->name, QStringLiteral("link"));
        // The newest 200 keys are the ones kept: the oldest would be
        // reported again long after their runs left.
        QCOMPARE(queue.reportedKeys().size(), 200);
        // 250 run keys and the number 7 make 251, so the oldest 51, run:0 to run:50, fall away.
        // The number is kept as the text "7".
        QCOMPARE(queue.reportedKeys().first(), QStringLiteral("run:51"));
        QCOMPARE(queue.reportedKeys().last(), QStringLiteral("7"));
        // markReported answers whether the key is new: run:249 is still known, while run:0 was cut
        // off on loading and counts as new again.
        QVERIFY(!queue.markReported(QStringLiteral("run:249")));
        QVERIFY(queue.markReported(QStringLiteral("run:0")));
        QVERIFY(!queue.isFresh());
        // A counter read back is not counted into.
        queue.count(QStringLiteral("link"), {{"kind", "import"}});
        QCOMPARE(queue.entries().size(), size_t(2));
    }

    void anUnreadableFileStartsEmpty()
    {
        QTemporaryDir dir;
        FakeClock clock;
        const QString path = dir.filePath(QStringLiteral("telemetry.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // JSON cut off in the middle, as an interrupted write could leave it. Loading must not
        // throw; the queue then counts as fresh, as if there had been no file.
        file.write("[1, 2");
        file.close();
        LogCapture logs;
        Api api;
        TelemetryQueue queue([] { return true; }, api.sender(), std::make_shared<TelemetryFileStore>(path, FileWriteOptions{&clock}), clock);
        runTask(queue.load());
        QVERIFY(queue.isFresh());
        QVERIFY(logs.messages(QStringLiteral("app.telemetry")).first().startsWith("telemetry file unreadable, starting empty: "));
    }

    void reportedKeysKeepTheNewest200()
    {
        TelemetryFixture f;
        QVERIFY(f.queue.isFresh());
        QStringList keys;
        for (int i = 0; i < 150; ++i)
            keys << QStringLiteral("run:%1").arg(i);
        f.queue.markAllReported(keys);
        f.queue.markAllReported(keys); // known keys are not added twice
        QCOMPARE(f.queue.reportedKeys().size(), 150);
        // 60 more keys make 210, so the ten oldest, run:0 to run:9, leave and run:10 comes first.
        for (int i = 150; i < 210; ++i)
            f.queue.markReported(QStringLiteral("run:%1").arg(i));
        QCOMPARE(f.queue.reportedKeys().size(), 200);
        QCOMPARE(f.queue.reportedKeys().first(), QStringLiteral("run:10"));
        QVERIFY(!f.queue.isFresh());
    }

    // Consent is asked at each call rather than once: without it count and record add nothing and
    // send uploads nothing, but what was queued earlier stays.
    void nothingWithoutConsent()
    {
        TelemetryFixture f;
        f.queue.count(QStringLiteral("link"), {});
        f.consent = false;
        f.queue.count(QStringLiteral("link"), {});
        f.queue.record(QStringLiteral("api_duration"), {}, 1);
        QCOMPARE(f.queue.entries().size(), size_t(1));
        QCOMPARE(f.valueOf(QStringLiteral("link")), 1.0);
        runTask(f.queue.send());
        QVERIFY(f.api.batches.isEmpty());
        // The queued entry waits for consent.
        f.consent = true;
        // The clock has not moved, so the send held back for lack of consent did not start the 180
        // s spacing.
        runTask(f.queue.send());
        QCOMPARE(f.api.batches.size(), 1);
    }

    void thePeriodicSend()
    {
        TelemetryFixture f;
        f.queue.startPeriodicSend();
        f.queue.count(QStringLiteral("link"), {});
        // The first periodic send comes after 300 s: nothing at 299 s, one batch a second later.
        f.clock.advance(299s);
        QVERIFY(f.api.batches.isEmpty());
        f.clock.advance(1s);
        QCOMPARE(f.api.batches.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TstTelemetryQueue)
#include "tst_telemetry_queue.moc"
