// Base discovery on a manual clock with probes the test answers: the race
// (head start, at most six in flight, first "ok" wins), the states and their
// timers (600 ms show, 10 s and 30 s retries), shared searches, failover,
// and the telemetry of a search.

#include "core/preferences.h"
#include "discovery/base_discovery.h"
#include "discovery/reach_telemetry.h"

#include <lumaris_api/identity.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QtTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::testing;
using namespace std::chrono_literals;

namespace {

// Runs whole base searches in one process with no network and no real waiting. A Fixture joins a
// BaseDiscovery to a fake clock, in-memory preferences and a set of open promises, one for each
// probe launched. A test starts a search, moves the clock, answers probes by URL and then compares
// status, launched probes, logs and reports. The checks follow the answers directly, with no event
// loop between, so they rely on the search going on inside the call that answers a probe or
// advances the clock.
QUrl base(const char *name) { return api::parseBaseUrl(QStringLiteral("https://%1.lumaris.test").arg(QLatin1String(name))); }

// Probes that wait until the test answers them.
struct Probes {
    // Null until the Fixture sets it. The probe reads it at launch and answer() reads it again, so
    // it must be set before the first search.
    FakeClock *clock = nullptr;
    // Every launch in order, and nothing is removed: a later search over the same two servers
    // takes the size from 2 to 4. Tests use the size as a launch counter.
    QList<QUrl> launched;
    // Keyed by URL, so it holds one open probe per server. A second launch of a URL still waiting
    // here would replace the first promise.
    QHash<QUrl, Promise<ProbeResult>> pending;
    QHash<QUrl, Instant> started;

    // The returned function keeps a pointer to this object, which must therefore outlive the
    // discovery and stay in place. Each call notes the launch, stores a promise and suspends until
    // answer() resolves it.
    BaseProbe probe()
    {
        return [this](QUrl url) -> QCoro::Task<ProbeResult> {
            launched << url;
            started.insert(url, clock->now());
            Promise<ProbeResult> p;
            pending.insert(url, p);
            const auto answer = p.future();
            co_return co_await answer;
        };
    }
    // Time taken comes from the fake clock, so advance it before answering: a probe launched at 0
    // and answered after 1400 ms reports 1400 ms.
    void answer(const QUrl &url, ProbeOutcome outcome, std::optional<Duration> clockOffset = std::nullopt)
    {
        ProbeResult r;
        r.host = url;
        r.outcome = outcome;
        r.elapsed = clock->now() - started.value(url);
        r.clockOffset = clockOffset;
        // The entry leaves the table before the promise resolves, because resolving can resume the
        // search, which may launch further probes and add to the same table.
        pending.take(url).trySetValue(r);
    }
    int inFlight() const { return int(pending.size()); }
};

struct RecordingSink final : api::TelemetrySink {
    QStringList lines;
    void count(const QString &name, const QMap<QString, QString> &tags, int amount) override
    {
        // QMap iterates in key order, so the joined tags are alphabetical whatever order the
        // caller inserted them in. The expected lines depend on this.
        QStringList t;
        for (auto it = tags.cbegin(); it != tags.cend(); ++it)
            t << it.key() + QLatin1Char('=') + it.value();
        lines << QStringLiteral("%1{%2} %3").arg(name, t.join(QLatin1Char(','))).arg(amount);
    }
    void record(const QString &name, const QMap<QString, QString> &tags, double value) override
    {
        // Only the "result" tag is kept for measured values; any other tag passed here would not
        // show up in a comparison.
        lines << QStringLiteral("%1{result=%2} %3").arg(name, tags.value(QStringLiteral("result"))).arg(value);
    }
};

struct Fixture {
    FakeClock clock;
    MemoryPreferences preferences;
    Probes probes;
    QList<QList<QUrl>> handedOver;
    QList<SearchReport> reports;
    // Declared last so that it is destroyed first, while the clock, preferences and probes it was
    // given still exist.
    std::unique_ptr<BaseDiscovery> discovery;

    explicit Fixture(QList<QUrl> candidates)
    {
        probes.clock = &clock;
        // The callbacks and the probe function point into this Fixture, so it must not be moved or
        // copied once built.
        discovery = std::make_unique<BaseDiscovery>(
            candidates, preferences, [this](const QList<QUrl> &hosts) { handedOver << hosts; },
            [this](const SearchReport &r) { reports << r; }, probes.probe(), clock, 7u);
    }
    // The search starts during this call, so launched probes can be checked right after it. Tests
    // that don't need the answer drop the future, and the search still goes on.
    SharedFuture<bool> ensure() { return SharedFuture<bool>::fromTask(discovery->ensureBase()); }
};

QList<QUrl> bases(int n)
{
    // The table has eight names, so n must be from 0 to 8.
    static const char *names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    QList<QUrl> out;
    for (int i = 0; i < n; ++i)
        out << base(names[i]);
    return out;
}

} // namespace

class TestBaseDiscovery : public QObject {
    Q_OBJECT

private slots:
    void emptyListIsExhaustedAtOnce()
    {
        Fixture f({});
        LogCapture log;
        const auto found = f.ensure();
        QVERIFY(found.isReady());
        QCOMPARE(found.value(), false);
        QCOMPARE(f.discovery->status(), BaseStatus::exhausted);
        // The braces hold the count per outcome, empty here because no probe ran.
        QVERIFY(log.contains(QStringLiteral("no base server: {}")));
    }

    // Six probes at once; the seventh when one of them fails; the first ok
    // wins while slower ones still run.
    void sevenCandidatesRace()
    {
        const QList<QUrl> all = bases(7);
        Fixture f(all);
        LogCapture log;
        const auto found = f.ensure();
        QCOMPARE(f.probes.launched.size(), 6);
        QCOMPARE(f.discovery->status(), BaseStatus::searching);
        f.clock.advance(100ms);
        // A failure frees one of the six places, and the seventh probe is launched before answer()
        // returns, with no clock step.
        f.probes.answer(f.probes.launched[0], ProbeOutcome::refused);
        QCOMPARE(f.probes.launched.size(), 7);
        // Compared as sets, because the launch order is shuffled and need not match the candidate
        // list. For the same reason the test picks servers by their place in the launched list.
        QCOMPARE(QSet<QUrl>(f.probes.launched.begin(), f.probes.launched.end()), QSet<QUrl>(all.begin(), all.end()));
        f.clock.advance(150ms);
        const QUrl winner = f.probes.launched[3];
        f.probes.answer(winner, ProbeOutcome::ok);
        QVERIFY(found.isReady() && found.value());
        QCOMPARE(f.discovery->status(), BaseStatus::found);
        QCOMPARE(f.discovery->current(), std::optional<QUrl>(winner));
        QCOMPARE(f.handedOver, QList<QList<QUrl>>{{winner}});
        QCOMPARE(f.preferences.getString(QStringLiteral("base.last")), std::optional<QString>(winner.toString()));
        // The 250 ms run from the start of the search: 100 ms before the refusal plus 150 ms after
        // it.
        QVERIFY(log.contains(QStringLiteral("base server %1 (start, 250 ms)").arg(winner.toString())));
        // Late results change nothing.
        f.probes.answer(f.probes.launched[1], ProbeOutcome::ok);
        QCOMPARE(f.reports.size(), 1);
        // The report holds the refused probe and the winner. The five still open when the winner
        // answered are left out, though candidateCount covers all seven.
        QCOMPARE(f.reports[0].result.probes.size(), 2);
        QCOMPARE(f.reports[0].result.candidateCount, 7);
        QCOMPARE(f.reports[0].sticky, false);
    }

    void headStart()
    {
        const QList<QUrl> all = bases(3);
        {
            // Last time's server answers within 1.5 s: nobody else is asked.
            Fixture f(all);
            // Stored after the discovery was built and before the search, which shows that the
            // preference is read when a search starts, not in the constructor.
            runTask(f.preferences.setString(QStringLiteral("base.last"), all[1].toString()));
            LogCapture log;
            const auto found = f.ensure();
            QCOMPARE(f.probes.launched, QList<QUrl>{all[1]});
            f.clock.advance(1400ms);
            f.probes.answer(all[1], ProbeOutcome::ok);
            QVERIFY(found.value());
            QCOMPARE(f.probes.launched.size(), 1);
            QVERIFY(f.reports[0].sticky);
            QVERIFY(log.contains(QStringLiteral("base server %1 (start, 1400 ms, last time's)").arg(all[1].toString())));
            // Going past the 1.5 s mark after the win must not wake the other two candidates.
            f.clock.advance(5s);
            QCOMPARE(f.probes.launched.size(), 1);
        }
        {
            // It fails at once: the others start at once.
            Fixture f(all);
            runTask(f.preferences.setString(QStringLiteral("base.last"), all[1].toString()));
            f.ensure();
            f.probes.answer(all[1], ProbeOutcome::timeout);
            // All three are launched although the clock has not moved: a failure ends the head
            // start early.
            QCOMPARE(f.probes.launched.size(), 3);
        }
        {
            // It is slow: the others start after 1.5 s.
            Fixture f(all);
            runTask(f.preferences.setString(QStringLiteral("base.last"), all[1].toString()));
            f.ensure();
            f.clock.advance(1499ms);
            QCOMPARE(f.probes.launched.size(), 1);
            // 1499 ms plus 1 ms reaches exactly 1.5 s, and the limit itself counts. The slow probe
            // stays open and races on with the others.
            f.clock.advance(1ms);
            QCOMPARE(f.probes.launched.size(), 3);
        }
        for (const QString &stored : {QStringLiteral("https://gone.lumaris.test"), QStringLiteral("not a url")}) {
            // A server no longer listed, or garbage: no head start.
            Fixture f(all);
            runTask(f.preferences.setString(QStringLiteral("base.last"), stored));
            f.ensure();
            QCOMPARE(f.probes.launched.size(), 3);
        }
    }

    void searchesAreShared()
    {
        Fixture f(bases(2));
        const auto first = f.ensure();
        const auto second = f.ensure();
        // A reported failure while a search is running joins that search instead of starting
        // another, so the launch count stays at 2.
        const auto third = SharedFuture<bool>::fromTask(f.discovery->baseFailed({}));
        QCOMPARE(f.probes.launched.size(), 2);
        f.probes.answer(f.probes.launched[0], ProbeOutcome::ok);
        QVERIFY(first.value() && second.value() && third.value());
        QCOMPARE(f.reports.size(), 1);
    }

    void showAfter600ms()
    {
        Fixture f(bases(1));
        f.ensure();
        QCOMPARE(f.discovery->visible(), false);
        f.clock.advance(599ms);
        QCOMPARE(f.discovery->visible(), false);
        // The limit is inclusive: hidden at 599 ms, visible at 600 ms while the one probe is still
        // open.
        f.clock.advance(1ms);
        QCOMPARE(f.discovery->visible(), true);
        f.probes.answer(f.probes.launched[0], ProbeOutcome::ok);
        QCOMPARE(f.discovery->visible(), false);
    }

    // After a search that found nothing: a demand within 10 s answers false,
    // one after 10 s searches again, and so does the 30 s timer.
    void exhaustedRetries()
    {
        const QList<QUrl> all = bases(2);
        Fixture f(all);
        LogCapture log;
        f.ensure();
        f.probes.answer(all[0], ProbeOutcome::dnsNotFound);
        f.probes.answer(all[1], ProbeOutcome::timeout);
        QCOMPARE(f.discovery->status(), BaseStatus::exhausted);
        QCOMPARE(f.discovery->failures(), 1);
        // The order of the outcomes in the log line is not fixed, so both orders are accepted.
        QVERIFY(log.contains(QStringLiteral("no base server: {dnsNotFound: 1, timeout: 1}"))
                || log.contains(QStringLiteral("no base server: {timeout: 1, dnsNotFound: 1}")));

        f.clock.advance(5s);
        f.clock.stepWall(1h); // the date moves on; the 10 s have not passed
        // Only 5 s have passed on the clock that counts, so the answer is false at once and no
        // probe is launched, even with the wall clock an hour ahead.
        const auto early = SharedFuture<bool>::fromTask(f.discovery->baseFailed({all[0]}));
        QVERIFY(early.isReady() && !early.value());
        QCOMPARE(f.probes.launched.size(), 2);

        // 5 s plus 5 s makes exactly 10 s, which is already enough for a new search.
        f.clock.advance(5s);
        const auto later = f.ensure();
        // The trigger is automatic although a caller asked for this search, because it follows one
        // that found nothing.
        QCOMPARE(f.discovery->trigger(), std::optional<BaseTrigger>(BaseTrigger::automatic));
        QVERIFY(f.discovery->isRetrying());
        // A retry is visible from its start, without the 600 ms wait of a first search.
        QCOMPARE(f.discovery->visible(), true);
        QCOMPARE(f.probes.launched.size(), 4);
        f.probes.answer(all[0], ProbeOutcome::refused);
        f.probes.answer(all[1], ProbeOutcome::refused);
        QVERIFY(!later.value());
        QCOMPARE(f.discovery->failures(), 2);

        // The 30 s count from the end of the second search: nothing at 29 s, and one second later
        // two more probes bring the count to 6 with no call from the test.
        f.clock.advance(29s);
        QCOMPARE(f.probes.launched.size(), 4);
        f.clock.advance(1s);
        QCOMPARE(f.probes.launched.size(), 6);
        QCOMPARE(f.discovery->trigger(), std::optional<BaseTrigger>(BaseTrigger::automatic));
        f.probes.answer(all[1], ProbeOutcome::ok);
        QCOMPARE(f.discovery->status(), BaseStatus::found);
        QCOMPARE(f.discovery->failures(), 0);
        // Found: the retry timer is gone.
        f.clock.advance(60s);
        QCOMPARE(f.probes.launched.size(), 6);
    }

    void failover()
    {
        const QList<QUrl> all = bases(2);
        Fixture f(all);
        runTask(f.preferences.setString(QStringLiteral("base.last"), all[0].toString()));
        f.ensure();
        f.probes.answer(all[0], ProbeOutcome::ok);
        QCOMPARE(f.discovery->current(), std::optional<QUrl>(all[0]));
        // Created after the first search, so its "base server" line is not captured and the check
        // for an empty log below covers only the next call.
        LogCapture log;

        // A call that began on other hosts does not blame the current base.
        const auto notBlamed = SharedFuture<bool>::fromTask(f.discovery->baseFailed({all[1]}));
        QVERIFY(notBlamed.isReady() && notBlamed.value());
        QCOMPARE(f.probes.launched.size(), 1);
        QVERIFY(log.records().empty());

        // The current base failed: a new search, shown at once, without last
        // time's head start (the failed server races shuffled with the rest).
        const auto again = SharedFuture<bool>::fromTask(f.discovery->baseFailed({all[0], all[1]}));
        QVERIFY(log.contains(QStringLiteral("base server %1 failed; searching again").arg(all[0].toString())));
        QCOMPARE(f.discovery->trigger(), std::optional<BaseTrigger>(BaseTrigger::failover));
        QCOMPARE(f.discovery->visible(), true);
        // One probe from the first search plus both candidates now. The stored preference alone
        // would have launched only the first.
        QCOMPARE(f.probes.launched.size(), 3);
        f.probes.answer(all[1], ProbeOutcome::ok);
        QVERIFY(again.value());
        QCOMPARE(f.handedOver.last(), QList<QUrl>{all[1]});
        QCOMPARE(f.reports.last().sticky, false);
    }

    void probeErrorsAreResults()
    {
        FakeClock clock;
        MemoryPreferences preferences;
        std::optional<SearchReport> report;
        // Built without the Fixture because its probe must throw. The lambda contains no co_await
        // or co_return, so it is a plain function that throws when called, before any task exists.
        BaseDiscovery discovery(
            bases(1), preferences, {}, [&](const SearchReport &r) { report = r; },
            [](QUrl) -> QCoro::Task<ProbeResult> { throw StateError(QStringLiteral("resolver gone")); }, clock);
        // The error does not reach the caller; the search ends with false, and the probe appears
        // in the report as a networkError carrying the error's text.
        QVERIFY(!runTask(discovery.ensureBase()));
        QCOMPARE(report->result.probes.size(), 1);
        QCOMPARE(report->result.probes[0].outcome, ProbeOutcome::networkError);
        QCOMPARE(report->result.probes[0].message, QStringLiteral("Bad state: resolver gone"));
    }

    void searchTelemetry()
    {
        const QList<QUrl> all = bases(2);
        Fixture f(all);
        f.ensure();
        f.clock.advance(1250ms);
        // Only this probe carries a clock offset, 301 s behind, so exactly one base_clock_off line
        // is expected.
        f.probes.answer(all[0], ProbeOutcome::certUntrusted, std::chrono::seconds(-301));
        f.probes.answer(all[1], ProbeOutcome::ok);
        RecordingSink sink;
        reportBaseSearch(sink, f.reports[0]);
        // The 1250 ms on the fake clock are reported in seconds, as 1.25.
        QCOMPARE(sink.lines, (QStringList{"base_search{result=found,sticky=false,trigger=start} 1",
                                          "base_search_time{result=found} 1.25", "base_probe{outcome=certUntrusted} 1",
                                          "base_probe{outcome=ok} 1", "base_clock_off{} 1"}));
        countBypass(sink, BypassRoute::fallback, QStringLiteral("blocked"));
        QCOMPARE(sink.lines.last(), QStringLiteral("bypass{reason=blocked,route=fallback} 1"));
    }
};

// Runs on QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestBaseDiscovery)
#include "tst_base_discovery.moc"
