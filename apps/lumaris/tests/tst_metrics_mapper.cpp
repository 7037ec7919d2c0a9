// The metrics mapper and the samplers: tag buckets, the history a new queue
// leaves unsent, sampled attempts, quick runs, causes with their "again"
// state, loss gaps, own-profile runs, the memory sample and the daily count
// of own profiles.

#include "metrics/metrics_mapper.h"
#include "metrics/metrics_recorder.h"
#include "metrics/samplers.h"
#include "metrics/telemetry_queue.h"

#include "core/preferences.h"

#include <fake_clock.h>
#include <test_support.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::runTask;

namespace {

// An upload that never answers, so that what the mapper queued stays to be read.
struct NoApi {
    int sends = 0;
    Promise<api::MetricsAnswer> never;
    // The returned function keeps a pointer to this object, so the object must outlive the queue
    // that is given the function. The fixture below declares api before queue, and members are
    // destroyed in reverse order, which keeps to that.
    TelemetryQueue::MetricsSender sender()
    {
        return [this](Json) -> QCoro::Task<api::MetricsAnswer> {
            // Raised before the wait begins, so an upload counts as started even though its answer
            // never comes.
            ++sends;
            const auto answer = never.future();
            co_return co_await answer;
        };
    }
};

// No round trip time or uptime is set here, so a test that expects entries for those must set them
// itself. Country and server are independent: changing one leaves the other at its default.
AttemptRecord attempt(const QString &outcome, const QString &country = QStringLiteral("DE"),
                      const QString &server = QStringLiteral("udp://10.0.0.1:1194"))
{
    AttemptRecord a;
    a.server = server;
    a.hash = QStringLiteral("h");
    a.outcome = outcome;
    a.country = country;
    a.totalMs = 1500;
    return a;
}

// The order of the members matters: clock, preferences and api are handed to the members after
// them, and the mapper is built from the queue. The mapper is not attached here, so a test can
// first put runs into the recorder and then call attach.
struct MapperFixture {
    FakeClock clock;
    MemoryPreferences preferences;
    NoApi api;
    TelemetryQueue queue{[] { return true; }, api.sender(), std::make_shared<TelemetryMemoryStore>(), clock};
    MetricsRecorder recorder{QStringLiteral("win"), std::make_shared<MetricsMemoryStore>(), clock};
    MetricsMapper mapper{queue, preferences, clock};
    int next = 0;

    // The queue is loaded from an empty memory store before a test touches it, and it still counts
    // as fresh afterwards.
    MapperFixture() { runTask(queue.load()); }

    ConnectRun run(const QString &country, QList<AttemptRecord> attempts, const QString &result = QStringLiteral("connected"))
    {
        ConnectRun r;
        // A decimal counter padded with zeros to 16 digits, so the first run gets
        // 0000000000000001. Distinct ids keep the runs of one fixture apart; a test that hands in
        // a changed copy keeps the id and so means the same run.
        r.id = RunId{QStringLiteral("%1").arg(++next, 16, 10, QLatin1Char('0'))};
        r.country = country;
        r.startedAt = clock.now();
        r.appVersion = QStringLiteral("0.1.12");
        r.os = QStringLiteral("win");
        r.result = result;
        // Five seconds ahead of the fake clock, since building a run does not move the time.
        r.finishedAt = clock.now() + 5s;
        r.attempts = attempts;
        return r;
    }
    // A session that connected 3 s into the run and ended `lifetime` later.
    static ConnectRun withSession(ConnectRun r, Duration lifetime, SessionEnd end, std::optional<SessionCause> cause = {})
    {
        SessionRecord s;
        s.server = r.attempts.isEmpty() ? QStringLiteral("udp://10.0.0.1:1194") : r.attempts.last().server;
        // The 3 s reappear as the time to connect in the tests below, whatever the attempts say
        // about their own duration.
        s.startedAt = r.startedAt + 3s;
        s.lastSeenAt = s.startedAt + lifetime;
        // The end lies ahead of the fake clock: a run made at time 0 with a lifetime of 60 s ends
        // at 63 s. Tests that wait for something after the end must add this difference.
        s.endedAt = s.lastSeenAt;
        s.end = end;
        // Without a cause the session has ended but is not classified yet. With one, it counts as
        // done and seen live, and end2 is derived from the cause. For a session that is still
        // running, the caller clears endedAt, end and causeState afterwards.
        s.causeState = CauseState::pending;
        if (cause) {
            s.causeState = CauseState::done;
            s.cause = cause;
            s.end2 = causeEndOf(*cause);
            s.seen = SeenWhen::live;
        }
        r.session = s;
        return r;
    }
    // Counts with equal tags add up in one entry, while measured values such as round trip times
    // get an entry each. The size of this list is therefore a number of samples for measurements,
    // but not a number of events for counts.
    QList<std::shared_ptr<TelemetryEntry>> entries(const QString &name) const
    {
        QList<std::shared_ptr<TelemetryEntry>> found;
        for (const auto &e : queue.entries())
            if (e->name == name)
                found << e;
        return found;
    }
    // The value of the one entry with this name and these tags; -1 without one.
    double value(const QString &name, const MetricTags &tags) const
    {
        // The tags must match as a whole, so one missing or extra tag gives -1. That makes a wrong
        // tag show up as a failed comparison, and lets a test check that something was not
        // reported.
        for (const auto &e : queue.entries())
            if (e->name == name && e->tags == tags)
                return e->value;
        return -1;
    }
    QStringList tagValues(const QString &name, const QString &tag) const
    {
        QStringList values;
        for (const auto &e : entries(name))
            values << e->tags.value(tag);
        return values;
    }
};

} // namespace

// Each private slot is run by Qt Test as a test of its own, and a slot ending in _data supplies
// the rows for its namesake. The tests build their own fixtures, so no queue or clock state passes
// from one to the next.
class TstMetricsMapper : public QObject {
    Q_OBJECT
private slots:
    void buckets()
    {
        using namespace lumaris::app::buckets;
        QCOMPARE(protocolOf("udp://10.0.0.1:1194"), QStringLiteral("udp"));
        QCOMPARE(portOf("udp://10.0.0.1:1194"), QStringLiteral("1194"));
        QCOMPARE(protocolOf("tcp://10.0.0.1:8443"), QStringLiteral("tcp"));
        // A port outside the known ones is folded into "other", which keeps the number of tag
        // values small. An address without a scheme gives "unknown" as protocol, and one without a
        // port also gives "other".
        QCOMPARE(portOf("tcp://10.0.0.1:8443"), QStringLiteral("other"));
        QCOMPARE(protocolOf("10.0.0.1:443"), QStringLiteral("unknown"));
        QCOMPARE(portOf("10.0.0.1"), QStringLiteral("other"));
        QCOMPARE(outcomeBucket("authFailed"), std::optional<QString>("handshakeFailed"));
        QCOMPARE(outcomeBucket("dnsFailed"), std::optional<QString>("noTraffic"));
        QCOMPARE(outcomeBucket("badProfile"), std::optional<QString>("other"));
        // An outcome the mapper does not know still gets counted under "other", whereas a
        // cancelled attempt has no bucket at all and yields nullopt.
        QCOMPARE(outcomeBucket("fromTheFuture"), std::optional<QString>("other"));
        QCOMPARE(outcomeBucket("cancelled"), std::nullopt);
        QCOMPARE(lifetimeRange(59), 0);
        QCOMPARE(lifetimeRange(180), 2);
        QCOMPARE(lifetimeRange(4000), 5);
        QCOMPARE(connectsBucket(0), QStringLiteral("0"));
        // The checks sit on the edges: 5 still belongs to 1-5, 21 is already 21+, and for profiles
        // 5 is in 2-5 while 6 starts the last bucket.
        QCOMPARE(connectsBucket(5), QStringLiteral("1-5"));
        QCOMPARE(connectsBucket(21), QStringLiteral("21+"));
        QCOMPARE(profileCountBucket(1), QStringLiteral("1"));
        QCOMPARE(profileCountBucket(5), QStringLiteral("2-5"));
        QCOMPARE(profileCountBucket(6), QStringLiteral("6+"));
    }

    void aNewQueueLeavesTheHistoryUnsent()
    {
        MapperFixture f;
        f.recorder.replace(f.withSession(f.run("DE", {attempt("working")}), 60s, SessionEnd::lost, SessionCause::other), false);
        f.recorder.replace(f.run("FR", {attempt("unreachable", "FR")}, QStringLiteral("exhausted")), false);
        f.recorder.replace(f.withSession(f.run("custom", {attempt("working", "custom")}), 60s, SessionEnd::user), false);
        // The newest run comes first in the list, so this is the "custom" one. Giving it a profile
        // turns it into an own-profile run, which puts both kinds of run into the history before
        // the mapper is attached.
        ConnectRun own = f.recorder.runs().first();
        own.profile = QStringLiteral("p1");
        f.recorder.replace(own, false);
        QVERIFY(f.queue.isFresh());
        f.mapper.attach(f.recorder);
        QVERIFY(f.queue.entries().empty());
        // Attaching to a fresh queue notes a starting point for own-profile metrics in the
        // preferences.
        QVERIFY(f.preferences.getString(QStringLiteral("custom_metrics_since")));
        // The old loss ended at 63 s, so a gap timer for it would have fired 601 s later, at 664
        // s. Advancing to 700 s goes past that.
        f.clock.advance(700s); // no gap timer was left to report the old loss either
        QVERIFY(f.queue.entries().empty());

        // A run finished from now on is reported, once.
        f.recorder.replace(f.run("de", {attempt("unreachable"), attempt("working")}), false);
        // The run was filed under "de"; the tag is in upper case, so both spellings land in one
        // count.
        QCOMPARE(f.value("connect_run", {{"country", "DE"}, {"result", "connected"}}), 1.0);
        QCOMPARE(f.value("servers_tried", {{"result", "connected"}}), 2.0);
        // Going over all runs again must not raise the count, so the mapper has to know which runs
        // it already reported.
        f.mapper.emitAll();
        QCOMPARE(f.value("connect_run", {{"country", "DE"}, {"result", "connected"}}), 1.0);
        QVERIFY(f.api.sends > 0);
    }

    void attemptsAreSampled()
    {
        MapperFixture f;
        f.mapper.attach(f.recorder);
        // 8 in one country, then 30 more in a second.
        QList<AttemptRecord> attempts;
        for (int i = 0; i < 8; ++i)
            attempts << attempt("unreachable", "US");
        // After the first 3 of each country, US offers 5 later attempts and JP 27. The limit of 20
        // is shared by the whole run, not given to each country, so 12 of the 38 attempts stay
        // without timing entries.
        for (int i = 0; i < 30; ++i)
            attempts << attempt("unreachable", "JP");
        for (auto &a : attempts)
            a.rttMs = 137;
        f.recorder.replace(f.run("US", attempts, QStringLiteral("exhausted")), false);
        // The plain count is not sampled: it holds all 38 attempts, in a single entry.
        QCOMPARE(f.value("attempt", {{"outcome", "unreachable"}, {"proto", "udp"}}), 38.0);
        const QStringList batches = f.tagValues("server_attempt_rtt", "batch");
        // US: 3 first and 5 later; JP: 3 first and the remaining 15 of the 20 later ones.
        QCOMPARE(batches.count("first"), 6);
        QCOMPARE(batches.count("later"), 20);
        // The attempt times follow the same choice as the round trip times: 6 first and 20 later
        // make 26.
        QCOMPARE(f.entries("attempt_time").size(), 26);
        // Measured values are made coarser before they are queued: 137 ms is reported as 125.
        for (const auto &e : f.entries("server_attempt_rtt"))
            QCOMPARE(e->value, 125.0);
        QVERIFY(f.tagValues("server_attempt_rtt", "country").contains("US"));
    }

    void aNoNetworkAttemptIsOnlyCounted()
    {
        MapperFixture f;
        f.mapper.attach(f.recorder);
        AttemptRecord none = attempt("noNetwork");
        // A round trip time is set on purpose here: when no entry appears, the outcome must be the
        // reason and not a missing value.
        none.rttMs = 40;
        AttemptRecord zeroRtt = attempt("unreachable", "DE", QStringLiteral("tcp://10.0.0.2:443"));
        // Zero means that nothing was measured, so it gives no entry either. The uptime beside it
        // is reported, cut down from 99.7 to 99.
        zeroRtt.rttMs = 0;
        zeroRtt.uptime = 99.7;
        // The three attempts without a network come first and share the country of the fourth. If
        // they were counted, they would fill the first batch of 3 and push the fourth into
        // "later".
        QList<AttemptRecord> attempts{none, none, none, zeroRtt};
        f.recorder.replace(f.run("DE", attempts, QStringLiteral("exhausted")), false);
        QCOMPARE(f.value("attempt", {{"outcome", "noNetwork"}, {"proto", "udp"}}), 3.0);
        QCOMPARE(f.entries("attempt_port").size(), 1);
        QCOMPARE(f.value("attempt_port", {{"outcome", "unreachable"}, {"proto", "tcp"}, {"port", "443"}}), 1.0);
        QCOMPARE(f.entries("server_attempt_rtt").size(), 0);
        // The country's count did not rise: the fourth attempt is still in the first batch.
        QCOMPARE(f.tagValues("server_attempt_uptime", "batch"), QStringList({"first"}));
        QCOMPARE(f.entries("server_attempt_uptime").first()->value, 99.0);
    }

    void aQuickRunCountsItsCountries()
    {
        MapperFixture f;
        f.mapper.attach(f.recorder);
        ConnectRun r = f.run("DE", {attempt("unreachable", "NL"), attempt("unreachable", "NL"),
                                    attempt("unreachable", "NL"), attempt("working", "DE")});
        r.quickOrder = QStringLiteral("q7");
        // The rank is the place in this list counted from 1: NL is 1 and DE, which connected, is
        // 2. The run itself takes the rank of the country that won.
        r.quickCountries = {QStringLiteral("NL"), QStringLiteral("DE")};
        r.quickPerCountry = 3;
        r = f.withSession(r, 10s, SessionEnd::user);
        // Clearing these three fields leaves a session that is still running, so the run is
        // reported as connected without an end.
        r.session->endedAt.reset();
        r.session->end.reset();
        r.session->causeState.reset();
        f.recorder.replace(r, false);
        QCOMPARE(f.value("quick_run", {{"order", "q7"}, {"result", "connected"}, {"rank", "2"}}), 1.0);
        QCOMPARE(f.value("quick_country", {{"order", "q7"}, {"rank", "1"}, {"country", "NL"}, {"result", "failed"}}), 1.0);
        QCOMPARE(f.value("quick_country", {{"order", "q7"}, {"rank", "2"}, {"country", "DE"}, {"result", "connected"}}), 1.0);
        QCOMPARE(f.value("quick_servers_tried", {{"order", "q7"}, {"result", "connected"}}), 4.0);
        QCOMPARE(f.value("quick_time_to_connect", {{"order", "q7"}}), 3.0);
        // A quick run has events of its own and is kept out of the count for runs with a chosen
        // country.
        QVERIFY(f.entries("connect_run").isEmpty());
    }

    void sessionsAndCauses()
    {
        MapperFixture f;
        f.mapper.attach(f.recorder);
        ConnectRun r = f.withSession(f.run("JP", {attempt("working", "JP")}), 500s, SessionEnd::lost);
        r.session->bytesIn = 900'000;
        r.session->bytesOut = 100'000;
        r.session->peakInBps = 5000;
        // The first reconnect recovered, the second is still open when the session is lost. The
        // open one has no result yet and gets it from the way the session ends.
        r.session->episodes = {ReconnectEpisode{100, ReconnectTrigger::pingRestart, ReconnectResult::recovered},
                               ReconnectEpisode{400, ReconnectTrigger::tlsError, std::nullopt}};
        f.recorder.replace(r, false);
        QCOMPARE(f.value("session_end", {{"end", "lost"}}), 1.0);
        QCOMPARE(f.value("session_duration", {{"end", "lost"}}), 500.0);
        QCOMPARE(f.value("session_peak", {{"direction", "in"}}), 5000.0);
        // Only the peak for incoming traffic was set, and a peak of zero gives no entry.
        QCOMPARE(f.value("session_peak", {{"direction", "out"}}), -1.0); // no peak out
        QVERIFY(f.entries("session_cause").isEmpty()); // not classified yet

        r.session->causeState = CauseState::done;
        r.session->cause = SessionCause::engineDied;
        r.session->end2 = CauseEnd::lost;
        r.session->seen = SeenWhen::late;
        // Set to 400, the second at which the open reconnect began, although the session ended at
        // 500. The two figures show which event uses which: session_duration reports 500,
        // lost_after 400.
        r.session->lifetimeS = 400;
        // The same run is handed in a second time, now classified. This brings the events that had
        // to wait for the cause.
        f.recorder.replace(r, false);
        QCOMPARE(f.value("session_cause", {{"end", "lost"}, {"cause", "engineDied"}, {"dest", "JP"}, {"proto", "udp"}, {"seen", "late"}}),
                 1.0);
        QCOMPARE(f.value("tunnel_reconnect", {{"trigger", "tlsError"}, {"result", "lost"}, {"proto", "udp"}}), 1.0);
        QCOMPARE(f.value("lost_after", {{"kind", "lost"}, {"dest_size", "big"}, {"idle", "unknown"}, {"again", "first"}}), 400.0);
        // No loss context was recorded for this session, so the parts of it are reported as
        // "unknown" and not left out.
        QCOMPARE(f.value("lost_context", {{"cause", "engineDied"}, {"screen", "unknown"}, {"power", "unknown"}, {"net", "unknown"}}),
                 1.0);
    }

    void againComparesWithTheLastLossOfItsKind_data()
    {
        QTest::addColumn<int>("earlierLifetime");
        QTest::addColumn<int>("hoursBetween");
        QTest::addColumn<int>("lifetime");
        QTest::addColumn<QString>("again");
        QTest::newRow("same range") << 100 << 23 << 170 << "sameRange";
        QTest::newRow("other range") << 100 << 23 << 200 << "otherRange";
        QTest::newRow("more than a day before") << 100 << 25 << 170 << "first";
    }
    void againComparesWithTheLastLossOfItsKind()
    {
        QFETCH(int, earlierLifetime);
        QFETCH(int, hoursBetween);
        QFETCH(int, lifetime);
        QFETCH(QString, again);
        MapperFixture f;
        f.mapper.attach(f.recorder);
        f.recorder.replace(f.withSession(f.run("US", {attempt("working", "US")}), std::chrono::seconds(earlierLifetime),
                                         SessionEnd::lost, SessionCause::engineExit),
                           false);
        // The shift by the two lifetimes makes the ends, not the starts, lie the given hours
        // apart. In the first row the clock moves 23 h less 70 s; the first session ends at 103 s
        // and the second at 23 h + 103 s.
        f.clock.advance(std::chrono::hours(hoursBetween) + std::chrono::seconds(earlierLifetime - lifetime));
        // The two losses have different causes, yet they are compared, because both count as
        // "lost".
        f.recorder.replace(f.withSession(f.run("US", {attempt("working", "US")}), std::chrono::seconds(lifetime),
                                         SessionEnd::lost, SessionCause::other),
                           false);
        // The earlier loss has its own entry in front, so the last one belongs to the loss under
        // test.
        QCOMPARE(f.tagValues("lost_after", "again").last(), again);
    }

    void theGapAfterALoss()
    {
        MapperFixture f;
        f.mapper.attach(f.recorder);
        const ConnectRun lost = f.withSession(f.run("DE", {attempt("working")}), 60s, SessionEnd::lost, SessionCause::other);
        f.recorder.replace(lost, false);
        QVERIFY(f.entries("lost_gap").isEmpty());
        QCOMPARE(f.mapper.pendingGapTimers(), size_t(1));
        // A new session 42.8 s after the loss.
        ConnectRun again = f.run("DE", {attempt("working")});
        // The 3 s that withSession adds bring the session start to 42.8 s after the loss; the gap
        // is then cut to whole seconds, 42.
        again.startedAt = *lost.session->endedAt + 39800ms;
        again = f.withSession(again, 10s, SessionEnd::user);
        again.session->endedAt.reset();
        again.session->end.reset();
        again.session->causeState.reset();
        f.recorder.replace(again, false);
        QCOMPARE(f.value("lost_gap", {{"how", "tap"}}), 42.0);
        // The new session has answered the question, so the timer must go; otherwise the same loss
        // would be reported again as a gap without a return.
        QCOMPARE(f.mapper.pendingGapTimers(), size_t(0));

        // Without a new session the gap is reported 601 s after the loss.
        MapperFixture g;
        g.mapper.attach(g.recorder);
        g.recorder.replace(g.withSession(g.run("DE", {attempt("working")}), 60s, SessionEnd::lost, SessionCause::other), false);
        const Instant lossEnd = *g.recorder.runs().first().session->endedAt;
        // The loss ends 63 s ahead of the clock, so this advances 663 s and stops one second
        // before the timer is due. The value reported then is 600, not 601.
        g.clock.advance(lossEnd + 600s - g.clock.now());
        QVERIFY(g.entries("lost_gap").isEmpty());
        g.clock.advance(1s);
        QCOMPARE(g.value("lost_gap", {{"how", "none"}}), 600.0);
    }

    void ownProfileRunsGetTheirOwnEvents()
    {
        MapperFixture f;
        f.mapper.attach(f.recorder);
        ConnectRun r = f.withSession(f.run("custom", {attempt("working", "custom")}), 70s, SessionEnd::user, SessionCause::app);
        r.profile = QStringLiteral("p1");
        f.recorder.replace(r, false);
        QCOMPARE(f.value("custom_run", {{"result", "connected"}}), 1.0);
        QCOMPARE(f.value("custom_attempt", {{"outcome", "working"}, {"proto", "udp"}}), 1.0);
        QCOMPARE(f.value("custom_time_to_connect", {{"proto", "udp"}}), 3.0);
        QCOMPARE(f.value("custom_session_duration", {{"end", "user"}}), 70.0);
        // The session has a cause and an end, so a run without a profile would give these events;
        // the profile alone keeps them away.
        for (const char *fleetOnly : {"connect_run", "attempt", "session_end", "session_cause"})
            QVERIFY2(f.entries(fleetOnly).isEmpty(), fleetOnly);
    }

    void theMemorySample()
    {
        MapperFixture f;
        bool connected = false;
        double mb = 0;
        StateSampler sampler(f.queue, [&] { return connected; }, [&] { return mb; }, f.clock);
        sampler.start();
        // The state flips six times starting from disconnected, which makes three changes to
        // connected. The changes back are not counted.
        for (int i = 0; i < 6; ++i) {
            connected = !connected;
            sampler.onChange();
        }
        sampler.onChange(); // no change: not counted
        QCOMPARE(sampler.connects(), 3);
        f.clock.advance(600s); // no reading: no sample
        QVERIFY(f.entries("memory").isEmpty());
        mb = 87.6;
        // The state is read through the callback when the sample is taken, so it needs no call to
        // onChange. The reading of 87.6 is rounded to the nearest whole number, 88.
        connected = true;
        f.clock.advance(600s);
        QCOMPARE(f.value("memory", {{"state", "connected"}, {"connects", "1-5"}}), 88.0);
        QVERIFY(residentMemoryMb() > 0);
    }

    void theOwnProfilesAreCountedOnceAUtcDay()
    {
        MapperFixture f;
        // Moves the wall clock to one minute before midnight UTC, so that a short advance crosses
        // into the next day.
        f.clock.stepWall(*parseIso8601("2026-11-02T23:59:00Z") - f.clock.now());
        bool consent = false;
        ProfileCountSampler sampler(f.queue, [] { return 3; }, f.preferences, [&] { return consent; }, f.clock);
        sampler.start();
        QVERIFY(f.entries("custom_profiles").isEmpty());
        // Without consent the day must not be stored either, or consent given later that day would
        // bring no sample until the next.
        QVERIFY(!f.preferences.getString("custom_profiles_sampled_day"));
        consent = true;
        QVERIFY(sampler.sample());
        QVERIFY(!sampler.sample());
        f.clock.advance(31min); // 00:30 UTC: a new day
        QVERIFY(sampler.sample());
        // Two samples on two days carry the same tag, so they add up in one entry.
        QCOMPARE(f.value("custom_profiles", {{"count", "2-5"}}), 2.0);
        QCOMPARE(f.preferences.getString("custom_profiles_sampled_day"), std::optional<QString>("2026-11-03"));
        // The clock set back a day: nothing until the stored day is past.
        f.clock.stepWall(-24h);
        QVERIFY(!sampler.sample());
        f.clock.stepWall(24h);
        QVERIFY(!sampler.sample());
        // The time goes from 00:30 on the 3rd to 01:30 on the 4th. The hourly timer fires many
        // times on the way, but the count rises by just one.
        f.clock.advance(25h); // the hourly sample of the next day
        QCOMPARE(f.value("custom_profiles", {{"count", "2-5"}}), 3.0);
    }
};

// The mapper tests need no window, so a core application is enough. The moc file is included
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstMetricsMapper)
#include "tst_metrics_mapper.moc"
