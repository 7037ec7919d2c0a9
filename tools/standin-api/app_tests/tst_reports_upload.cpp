// Telemetry batches and usage reports against a stand-in API on loopback,
// through the real API client: nothing reaches the API before consent;
// afterwards the batch and the report arrive, are answered and read back,
// and the API's refusals and its "off" mode are honoured.

#include "../tests/fakes/standin_world.h"

#include <core/preferences.h>
#include <metrics/metrics_recorder.h>
#include <metrics/telemetry_queue.h>
#include <metrics/usage_ledger.h>
#include <metrics/usage_reporter.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::api;
using namespace lumaris::app;
using namespace lumaris::standin;
using namespace lumaris::standin::testing;
using lumaris::testing::FakeClock;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

namespace {

struct World {
    StandinWorld standin{1};
    ApiClient client{BaseServerList(standin.urls), standin.transport()};
    FakeClock clock;
    bool consent = false;

    // Requests that reached the endpoint, answered or not.
    int received(const char *path) const
    {
        const Json paths = standin.servers[0]->stats()["paths"];
        return paths.contains(path) ? paths[path].get<int>() : 0;
    }
    void fault(const char *json) { standin.servers[0]->setFaults(Faults::fromJson(Json::parse(json))); }
};

} // namespace

class TstReportsUpload : public QObject {
    Q_OBJECT
private slots:
    void telemetryLeavesOnlyWithConsent()
    {
        World w;
        TelemetryQueue queue([&] { return w.consent; },
                             [&](Json events) { return w.client.sendMetrics(std::move(events)); },
                             std::make_shared<TelemetryMemoryStore>(), w.clock);
        runTask(queue.load());
        queue.count(QStringLiteral("link"), {{QStringLiteral("kind"), QStringLiteral("import")}});
        runTask(queue.send());
        QVERIFY(queue.entries().empty());
        QCOMPARE(w.received("/v1/metrics"), 0);

        w.consent = true;
        queue.count(QStringLiteral("link"), {{QStringLiteral("kind"), QStringLiteral("import")}});
        queue.record(QStringLiteral("api_duration"), {{QStringLiteral("endpoint"), QStringLiteral("config")}}, 0.4);
        // The API is busy: the batch stays for the next turn.
        w.fault(R"({"inner_status":429,"path":"/v1/metrics","times":1})");
        runTask(queue.send());
        QCOMPARE(queue.entries().size(), size_t(2));
        QCOMPARE(w.received("/v1/metrics"), 1);
        w.clock.advance(180s);
        runTask(queue.send());
        QCOMPARE(w.received("/v1/metrics"), 2);
        QVERIFY(queue.entries().empty());
    }

    void usageIsReportedOnlyWithConsent()
    {
        World w;
        MemoryPreferences preferences;
        MetricsRecorder recorder(QStringLiteral("win"), std::make_shared<MetricsMemoryStore>(), w.clock);
        auto store = std::make_shared<UsageMemoryStore>();
        runTask(store->save(Json{{"v", 1}}));
        UsageLedger ledger(store, w.clock, QTimeZone::utc());
        runTask(ledger.load());
        ledger.attach(recorder);
        UsageReporter reporter([&] { return w.consent; }, w.clock.now() - 24h, ledger,
                               [&](UsageReport report) { return w.client.sendUsage(std::move(report)); }, preferences,
                               w.clock, [] { return 0; });

        // A session, then a start without consent: nothing is sent.
        const RunId id = recorder.startRun(QStringLiteral("DE"), false, std::nullopt, {}, std::nullopt, 0);
        ConnectRun run = *recorder.find(id);
        run.result = QStringLiteral("connected");
        SessionRecord s;
        s.server = QStringLiteral("udp://10.0.0.1:1194");
        s.startedAt = w.clock.now();
        s.lastSeenAt = w.clock.now();
        run.session = s;
        recorder.replace(run, false);
        reporter.start();
        QTest::qWait(100);
        QCOMPARE(w.received("/v1/usage"), 0);
        QVERIFY(reporter.hasPending());

        // With consent the next trigger reports, and the answer is kept.
        w.consent = true;
        w.clock.advance(600s);
        QVERIFY(waitUntil([&] { return reporter.answer().has_value(); }));
        QCOMPARE(w.received("/v1/usage"), 1);
        QCOMPARE(reporter.answer()->mode, QStringLiteral("metered"));
        QCOMPARE(reporter.answer()->today->connects, 1);
        QVERIFY(!reporter.hasPending());

        // The API turns the meter off: the session's end is not reported.
        w.fault(R"({"inner_status":200,"inner_body":{"mode":"off"},"path":"/v1/usage"})");
        vpn::TunnelSnapshot traffic;
        traffic.bytesIn = 4096;
        recorder.updateTraffic(id, traffic);
        w.clock.advance(600s);
        QVERIFY(waitUntil([&] { return reporter.paused(); }));
        QCOMPARE(w.received("/v1/usage"), 2);
        recorder.endSession(id, SessionEnd::user);
        w.clock.advance(600s);
        QTest::qWait(100);
        QCOMPARE(w.received("/v1/usage"), 2);
    }
};

QTEST_GUILESS_MAIN(TstReportsUpload)
#include "tst_reports_upload.moc"
