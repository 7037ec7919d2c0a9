// The usage ledger on a fake clock in chosen time zones: spans split at
// local midnight (also where midnight does not exist, where it comes twice
// and on a 25-hour day),
// a session over three days, a suspended machine, the clock set back, the
// first start, runs that leave the recorder and come back, the window and
// the days to report.

#include "metrics/metrics_recorder.h"
#include "metrics/usage_ledger.h"

#include <fake_clock.h>
#include <test_support.h>

#include <QSignalSpy>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

namespace {

// A local wall time in the zone ("2026-09-05T23:30:00").
Instant local(const char *text, const QTimeZone &zone)
{
    const QDateTime parsed = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
    return Instant::fromDateTime(QDateTime(parsed.date(), parsed.time(), zone));
}

struct Ledger {
    QTimeZone zone;
    FakeClock clock;
    std::shared_ptr<UsageMemoryStore> store = std::make_shared<UsageMemoryStore>();
    MetricsRecorder recorder{QStringLiteral("win"), std::make_shared<MetricsMemoryStore>(), clock};
    std::unique_ptr<UsageLedger> ledger;
    int next = 0;

    // Starts at `now` (local); `withFile`: an earlier start left a ledger;
    // `startNow`: the ledger starts at once (else the test calls start).
    Ledger(const char *zoneName, const char *now, bool withFile = true, bool startNow = true)
        : zone(QByteArray(zoneName)), clock(local(now, QTimeZone(QByteArray(zoneName))))
    {
        if (withFile)
            runTask(store->save(Json{{"v", 1}}));
        if (startNow)
            start();
    }
    // A new ledger over the same store and recorder: the app restarted.
    void start()
    {
        ledger = std::make_unique<UsageLedger>(store, clock, zone);
        runTask(ledger->load());
        ledger->attach(recorder);
    }
    // A run whose session started at `from` and is open now, with its bytes.
    RunId open(Instant from, qint64 bytes = 0)
    {
        ConnectRun run;
        run.id = RunId{QStringLiteral("%1").arg(++next, 16, 10, QLatin1Char('0'))};
        run.country = QStringLiteral("DE");
        run.startedAt = from - 3s;
        run.result = QStringLiteral("connected");
        SessionRecord s;
        s.server = QStringLiteral("udp://10.0.0.1:1194");
        s.startedAt = from;
        s.lastSeenAt = clock.now();
        s.bytesIn = bytes;
        run.session = s;
        recorder.replace(run, false);
        return run.id;
    }
    // The tunnel reports: the session was seen now with these bytes.
    void seen(const RunId &id, qint64 bytes)
    {
        vpn::TunnelSnapshot snapshot;
        snapshot.bytesIn = bytes;
        recorder.updateTraffic(id, snapshot);
    }
    qint64 ms(const char *day) const { return bucket(day).ms; }
    qint64 bytes(const char *day) const { return bucket(day).bytes; }
    UsageBucket bucket(const char *day) const
    {
        for (const auto &b : ledger->days())
            if (b.day == QLatin1String(day))
                return b;
        return UsageBucket{};
    }
    QStringList dayTexts() const
    {
        QStringList texts;
        for (const auto &b : ledger->days())
            texts << b.day;
        return texts;
    }
};

constexpr qint64 kMinute = 60'000;

} // namespace

class TstUsageLedger : public QObject {
    Q_OBJECT
private slots:
    void aSessionOverMidnightIsSplit()
    {
        Ledger l("Europe/Berlin", "2026-11-10T00:45:00");
        l.open(local("2026-11-09T23:30:00", l.zone), 9000);
        QCOMPARE(l.dayTexts(), QStringList({"2026-11-10", "2026-11-09"}));
        QCOMPARE(l.ms("2026-11-09"), 30 * kMinute);
        QCOMPARE(l.ms("2026-11-10"), 45 * kMinute);
        QCOMPARE(l.bucket("2026-11-09").connects, 1);
        QCOMPARE(l.bucket("2026-11-10").connects, 0);
        QCOMPARE(l.bytes("2026-11-09") + l.bytes("2026-11-10"), 9000);
    }

    void bytesAreSharedByTime()
    {
        // The mark stands at 23:55 with 4,000,000 bytes; at 00:10 the session has 5,000,001.
        Ledger l("Europe/Berlin", "2026-11-10T00:10:00", false, false);
        const Instant mark = local("2026-11-09T23:55:00", l.zone);
        Json file{{"v", 1},
                  {"days", Json::array()},
                  {"sessions", {{"0000000000000001", {{"at", toIso8601(mark).toStdString()}, {"bytes", 4000000}}}}}};
        runTask(l.store->save(file));
        l.open(local("2026-11-09T23:00:00", l.zone), 5000001);
        l.start();
        QVERIFY(!l.ledger->firstStart());
        QCOMPARE(l.ms("2026-11-09"), 5 * kMinute);
        QCOMPARE(l.ms("2026-11-10"), 10 * kMinute);
        QCOMPARE(l.bytes("2026-11-09"), 333333);
        QCOMPARE(l.bytes("2026-11-10"), 666668);
        QCOMPARE(l.ledger->marks().at("0000000000000001"), (UsageSessionMark{l.clock.now(), 5000001, false}));
    }

    void whereMidnightDoesNotExistTheDayBeginsLater()
    {
        // In Santiago the clocks go from 2026-09-05 23:59:59 to 2026-09-06 01:00.
        Ledger l("America/Santiago", "2026-09-06T01:30:00");
        l.open(local("2026-09-05T23:30:00", l.zone));
        QCOMPARE(l.ms("2026-09-05"), 30 * kMinute);
        QCOMPARE(l.ms("2026-09-06"), 30 * kMinute);
    }

    void whereMidnightComesTwiceTheDayBeginsAtTheFirst()
    {
        // In Havana the clocks go from 2026-11-01 00:59:59 back to 00:00: the
        // new day begins at the first midnight (04:00 UTC), not the second.
        Ledger l("America/Havana", "2026-11-01T01:00:00"); // 06:00 UTC
        QCOMPARE(l.clock.now(), Instant::fromDateTime(QDateTime(QDate(2026, 11, 1), QTime(6, 0), Qt::UTC)));
        l.open(Instant::fromDateTime(QDateTime(QDate(2026, 11, 1), QTime(3, 30), Qt::UTC))); // 23:30 the day before
        QCOMPARE(l.ms("2026-10-31"), 30 * kMinute);
        QCOMPARE(l.ms("2026-11-01"), 120 * kMinute);
    }

    void aDayOf25Hours()
    {
        // Berlin leaves summer time on 2026-10-25: that day has 25 hours.
        Ledger l("Europe/Berlin", "2026-10-26T00:30:00");
        l.open(local("2026-10-24T23:00:00", l.zone));
        QCOMPARE(l.ms("2026-10-24"), 60 * kMinute);
        QCOMPARE(l.ms("2026-10-25"), 25 * 60 * kMinute);
        QCOMPARE(l.ms("2026-10-26"), 30 * kMinute);
        QCOMPARE(l.ledger->reportDays().at(1).seconds, 90000);
    }

    void aSessionOverThreeDays()
    {
        Ledger l("Europe/Berlin", "2026-11-09T22:00:00");
        const RunId id = l.open(l.clock.now());
        for (int hour = 0; hour < 28; ++hour) {
            l.clock.advance(1h);
            l.seen(id, (hour + 1) * 1000);
        }
        // 02:00 on the 11th: 2 h, 24 h and 2 h, bytes by the same shares.
        QCOMPARE(l.dayTexts(), QStringList({"2026-11-11", "2026-11-10", "2026-11-09"}));
        QCOMPARE(l.ms("2026-11-09"), 120 * kMinute);
        QCOMPARE(l.ms("2026-11-10"), 24 * 60 * kMinute);
        QCOMPARE(l.ms("2026-11-11"), 120 * kMinute);
        QCOMPARE(l.bytes("2026-11-09") + l.bytes("2026-11-10") + l.bytes("2026-11-11"), 28000);
        QCOMPARE(l.bytes("2026-11-10"), 24000);
    }

    void timeAsleepIsNotConnectedTime()
    {
        Ledger l("Europe/Berlin", "2026-11-09T20:00:00");
        const RunId id = l.open(l.clock.now());
        l.clock.advance(10min);
        l.seen(id, 100);
        QCOMPARE(l.ms("2026-11-09"), 10 * kMinute);
        // The machine sleeps through the night with the session open; the
        // first report after waking sees the session "up" since yesterday.
        l.clock.suspend(9h);
        l.clock.advance(2min);
        l.seen(id, 200);
        QCOMPARE(l.ms("2026-11-09") + l.ms("2026-11-10"), 12 * kMinute);
        // Awake time still counts, on the day it falls on.
        l.clock.advance(5min);
        l.seen(id, 300);
        QCOMPARE(l.ms("2026-11-10"), 7 * kMinute);
        QCOMPARE(l.bytes("2026-11-09") + l.bytes("2026-11-10"), 300);
    }

    void theClockSetBack()
    {
        Ledger l("Europe/Berlin", "2026-11-09T20:00:00");
        const RunId id = l.open(l.clock.now());
        l.clock.advance(10min);
        l.seen(id, 100);
        // 200 s back: nothing is booked until the clock passes the mark again.
        l.clock.stepWall(-200s);
        l.clock.advance(100s);
        l.seen(id, 150);
        QCOMPARE(l.ms("2026-11-09"), 10 * kMinute);
        l.clock.advance(200s);
        l.seen(id, 160);
        QCOMPARE(l.ms("2026-11-09"), 10 * kMinute + 100'000);
        QCOMPARE(l.bytes("2026-11-09"), 110); // what came while the clock stood behind is not booked
        // 10 minutes back: the mark moves back and booking goes on from there.
        l.clock.stepWall(-10min);
        l.seen(id, 170);
        l.clock.advance(60s);
        l.seen(id, 180);
        QCOMPARE(l.ms("2026-11-09"), 11 * kMinute + 100'000);
        QCOMPARE(l.bytes("2026-11-09"), 120);
    }

    void aZeroSpanBooksItsBytes()
    {
        Ledger l("UTC", "2026-11-09T12:00:00");
        const RunId id = l.open(l.clock.now());
        l.seen(id, 500);
        QCOMPARE(l.bucket("2026-11-09"), (UsageBucket{"2026-11-09", 0, 500, 1}));
    }

    void theFirstStartTakesTheHistoryAsBooked()
    {
        Ledger l("UTC", "2026-11-09T12:00:00", false, false);
        for (int i = 0; i < 3; ++i) {
            l.open(l.clock.now() - 2h + std::chrono::minutes(i));
            l.recorder.endSession(RunId{QStringLiteral("%1").arg(i + 1, 16, 10, QLatin1Char('0'))}, SessionEnd::user);
        }
        LogCapture logs;
        l.start();
        QVERIFY(logs.contains(QStringLiteral("usage: 0 days loaded (first start with a ledger)")));
        QVERIFY(l.ledger->days().isEmpty());
        QCOMPARE(l.ledger->marks().size(), size_t(3));
        const RunId id = l.open(l.clock.now());
        l.clock.advance(5min);
        l.seen(id, 50);
        QCOMPARE(l.bucket("2026-11-09"), (UsageBucket{"2026-11-09", 5 * kMinute, 50, 1}));
        QVERIFY(!l.ledger->firstStart());
    }

    void aRunThatLeftAndCameBackIsNotBookedTwice()
    {
        Ledger l("UTC", "2026-11-09T12:00:00");
        const RunId id = l.open(l.clock.now() - 30min);
        l.recorder.endSession(id, SessionEnd::user);
        const ConnectRun booked = *l.recorder.find(id);
        QCOMPARE(l.bucket("2026-11-09").connects, 1);
        // Fifteen newer runs push it out of the recorder...
        for (int i = 0; i < 15; ++i)
            l.recorder.startRun(QStringLiteral("FR"), false, std::nullopt, {}, std::nullopt, 0);
        QVERIFY(!l.recorder.find(id));
        // ... and it comes back (the file of an earlier start, restored).
        l.recorder.replace(booked, false);
        QCOMPARE(l.bucket("2026-11-09"), (UsageBucket{"2026-11-09", 30 * kMinute, 0, 1}));
        // A mark whose day left the window goes.
        l.recorder.clear();
        l.clock.advance(72h);
        l.recorder.startRun(QStringLiteral("FR"), false, std::nullopt, {}, std::nullopt, 0);
        QVERIFY(l.ledger->marks().empty());
    }

    void theWindowKeepsThreeDays()
    {
        Ledger l("UTC", "2026-12-14T10:00:00", false, false);
        Json days = Json::array();
        for (const char *day : {"2026-12-15", "2026-12-14", "2026-12-13", "2026-12-12", "2026-12-11"})
            days.push_back(Json{{"day", day}, {"ms", 100000000}, {"bytes", 5}, {"connects", 2}});
        runTask(l.store->save(Json{{"v", 1}, {"days", days}}));
        l.start();
        QCOMPARE(l.dayTexts(), QStringList({"2026-12-15", "2026-12-14", "2026-12-13"}));
        const QList<api::UsageDay> report = l.ledger->reportDays();
        QCOMPARE(report.size(), 3);
        QCOMPARE(report.first(), (api::UsageDay{"2026-12-13", 90000, 5, 2}));
        QCOMPARE(report.last().day, QStringLiteral("2026-12-15"));
    }

    void theReportGoesByUtcDates()
    {
        // Eight hours west of UTC at 20:00: the local date is a day behind,
        // so local today-2 is before the report's first UTC date.
        Ledger l("America/Los_Angeles", "2026-12-14T20:00:00", false, false);
        Json days = Json::array();
        for (const char *day : {"2026-12-14", "2026-12-13", "2026-12-12"})
            days.push_back(Json{{"day", day}, {"ms", 1000}, {"bytes", 0}, {"connects", 1}});
        runTask(l.store->save(Json{{"v", 1}, {"days", days}}));
        l.start();
        QCOMPARE(l.dayTexts(), QStringList({"2026-12-14", "2026-12-13", "2026-12-12"}));
        QStringList reported;
        for (const auto &d : l.ledger->reportDays())
            reported << d.day;
        QCOMPARE(reported, QStringList({"2026-12-13", "2026-12-14"}));
    }

    void savesAreSpacedButStartsAndEndsGoAtOnce()
    {
        Ledger l("UTC", "2026-11-09T12:00:00");
        QSignalSpy changes(l.ledger.get(), &UsageLedger::changed);
        const RunId id = l.open(l.clock.now());
        runTask(l.ledger->saved().task());
        auto stored = [&] { return *runTask(l.store->load()); };
        QCOMPARE(stored()["days"][0]["connects"].get<int>(), 1);
        QVERIFY(l.ledger->hasOpenSession());
        l.clock.advance(30s);
        l.seen(id, 10);
        QCOMPARE(stored()["days"][0]["ms"].get<int>(), 0); // within 60 s of the last save
        l.clock.advance(31s);
        l.seen(id, 20);
        QCOMPARE(stored()["days"][0]["ms"].get<int>(), 61000);
        l.clock.advance(1s);
        l.recorder.endSession(id, SessionEnd::user);
        QCOMPARE(stored()["days"][0]["ms"].get<int>(), 62000);
        QVERIFY(stored()["sessions"][id.text.toStdString()]["ended"].get<bool>());
        QVERIFY(!l.ledger->hasOpenSession());
        QVERIFY(changes.count() >= 4);
    }
};

QTEST_GUILESS_MAIN(TstUsageLedger)
#include "tst_usage_ledger.moc"
