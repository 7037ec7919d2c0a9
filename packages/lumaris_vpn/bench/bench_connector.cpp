// What a connect run costs of its own, apart from the network and the waits
// its rules prescribe, and whether its memory stays flat while it walks a
// thousand servers. A program to run by hand, not a test:
//
//   bench_connector [runs]
//
// Part 1 (real clock): an engine that reports CONNECTED at once, a UDP
// answer to the probe and HTTPS echo services on loopback, each answering
// from a thread of its own as a remote service would; the run's own
// overhead is its wall time minus the probe and the exit checks. Beside
// each run, in the same conditions, the two requests the exit checks make,
// sent by hand: what the checks cannot do without.
// Part 2 (fake clock): 1,000 servers that all fail, with real probes; the
// resident memory is read as the candidates are handed out.

#include "fakes/fake_engine.h"
#include "fakes/run_fixtures.h"

#include <lumaris_base/http_client.h>
#include <lumaris_base/process_memory.h>
#include <lumaris_vpn/connector_run.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <deque>

using namespace lumaris;
using namespace lumaris::vpn;
using namespace lumaris::vpn::testing;

namespace {

const QString kBaseline = QStringLiteral("198.51.100.7");
const QString kExit = QStringLiteral("203.0.113.50");
constexpr double kOwnBudgetMs = 50.0;
constexpr double kExitChecksGoalMs = 10.0;

double ms(qint64 ns) { return double(ns) / 1e6; }

// The resident memory now (VmRSS) or at its peak (VmHWM) in kB; -1 when unknown.
long statusKb(bool peak)
{
    const auto memory = readProcessMemory();
    if (!memory)
        return -1;
    return long((peak ? memory->peakResidentBytes : memory->residentBytes) / 1024);
}

// About 6 KB, like a fleet profile with its inline CA.
QString fleetProfile(quint16 port)
{
    QString ca = QStringLiteral("<ca>\n-----BEGIN CERTIFICATE-----\n");
    for (int i = 0; i < 90; ++i)
        ca += QString(64, QLatin1Char('A' + i % 26)) + QLatin1Char('\n');
    ca += QStringLiteral("-----END CERTIFICATE-----\n</ca>\n");
    return loopbackProfile(port, QStringLiteral("udp"), ca);
}

// The run's wall time, and the parts of it spent waiting on the network: the
// candidate fetch (the probe batch, and the baseline measurement that runs
// beside it) and the exit checks.
struct Overhead {
    double totalMs = 0;
    double probeMs = 0;
    double fetchMs = 0; // fetching -> attempting: the probe batch and the baseline wait
    double verifyMs = 0;
    double ownMs() const { return totalMs - fetchMs - verifyMs; }
};

Overhead connectOnce(EchoWorld &echo, ProbeAnswerer &answerer, bool measureBaseline)
{
    FakeEngine engine(systemClock());
    FakeStart instant;
    instant.steps = {FakeStep::stage(0ms, EngineStage::connecting, QStringLiteral("CONNECTING")),
                     FakeStep::log(0ms, QStringLiteral(">STATE:1767225600,CONNECTED,SUCCESS,10.8.0.2,127.0.0.1,1194,,")),
                     FakeStep::stage(0ms, EngineStage::connected, QStringLiteral("CONNECTED SUCCESS"))};
    engine.setDefaultStart(instant);
    echo.showIp(kBaseline);
    Subscription tunnel = onStageEvents(engine, [&](const EngineStateEvent &e) {
        if (e.stage == EngineStage::connected)
            echo.showIp(kExit);
    });
    AttemptRunner runner(engine, ServerProbe(), EngineOptions());
    ConnectorRun run(runner, echo.endpoints());
    auto supply = std::make_shared<std::deque<ServerCandidate>>();
    ServerCandidate c = loopbackCandidate(QStringLiteral("bench"), answerer.port());
    c.profile = fleetProfile(answerer.port());
    supply->push_back(c);

    QElapsedTimer clock;
    qint64 fetchingAt = 0;
    qint64 attemptingAt = 0;
    qint64 verifyingAt = 0;
    qint64 connectedAt = 0;
    clock.start();
    const RunResult r = lumaris::testing::runTask(run.run(
        {}, CancelToken(), QStringLiteral("DE"), measureBaseline ? std::nullopt : std::optional(kBaseline),
        [supply]() { return takeFrom(supply); },
        [&](const RunProgress &p) {
            if (p.phase == ConnectorPhase::fetching && !fetchingAt)
                fetchingAt = clock.nsecsElapsed();
            if (p.phase == ConnectorPhase::attempting && !attemptingAt)
                attemptingAt = clock.nsecsElapsed();
            if (p.phase == ConnectorPhase::verifying)
                verifyingAt = clock.nsecsElapsed();
            if (p.phase == ConnectorPhase::connected)
                connectedAt = clock.nsecsElapsed();
        }));
    Overhead o;
    o.totalMs = ms(clock.nsecsElapsed());
    if (r.phase != ConnectorPhase::connected || !r.attempt || !r.attempt->probe) {
        std::fprintf(stderr, "run did not connect: %s\n", qPrintable(enumName(r.phase)));
        return o;
    }
    o.probeMs = double(r.attempt->probe->elapsed.count()) / 1000.0;
    o.fetchMs = ms(attemptingAt - fetchingAt);
    o.verifyMs = ms(connectedAt - verifyingAt);
    return o;
}

// The two requests of the exit checks (one literal, one host-name endpoint)
// at once, each with a fresh client, as the checks send them; ms.
double bareRequestsMs(const EchoWorld &echo)
{
    const IpCheckEndpoints endpoints = echo.endpoints();
    auto one = [&endpoints](QString url) -> QCoro::Task<> {
        HttpRequest request;
        request.url = QUrl(url);
        request.timeout = 8s;
        request.caFile = endpoints.caFile;
        request.pinnedAddresses = endpoints.pinnedAddresses;
        HttpClient client;
        co_await client.send(std::move(request));
    };
    QElapsedTimer clock;
    clock.start();
    auto literal = SharedFuture<void>::fromTask(one(endpoints.literal.value(0)));
    auto hostname = SharedFuture<void>::fromTask(one(endpoints.hostname.value(0)));
    lumaris::testing::runTask([](SharedFuture<void> a, SharedFuture<void> b) -> QCoro::Task<> {
        co_await a;
        co_await b;
    }(literal, hostname));
    return ms(clock.nsecsElapsed());
}

double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void overheadPart(int runs)
{
    TestPki pki;
    if (!pki.isValid()) {
        std::fprintf(stderr, "no test CA: %s\n", qPrintable(pki.error()));
        return;
    }
    EchoWorld echo(pki, true);
    ProbeAnswerer answerer;
    for (bool measure : {false, true}) {
        connectOnce(echo, answerer, measure); // warm-up
        bareRequestsMs(echo);
        std::vector<Overhead> all;
        std::vector<double> total, fetch, probe, verify, own, bare;
        for (int i = 0; i < runs; ++i) {
            const Overhead o = connectOnce(echo, answerer, measure);
            all.push_back(o);
            total.push_back(o.totalMs);
            fetch.push_back(o.fetchMs);
            probe.push_back(o.probeMs);
            verify.push_back(o.verifyMs);
            own.push_back(o.ownMs());
            bare.push_back(bareRequestsMs(echo));
        }
        const double worstOwn = *std::max_element(own.begin(), own.end());
        std::printf("connect run (%s, %d runs, no prescribed wait on this path), medians: total %.2f ms = fetch %.2f ms "
                    "(probe %.2f ms%s) + exit checks %.2f ms + own %.2f ms; own worst %.2f ms, budget %.0f ms: %s\n",
                    measure ? "baseline measured" : "baseline given", runs, medianOf(total), medianOf(fetch),
                    medianOf(probe), measure ? ", baseline check beside it" : "", medianOf(verify), medianOf(own),
                    worstOwn, kOwnBudgetMs, worstOwn < kOwnBudgetMs ? "ok" : "OVER");
        const double checks = medianOf(verify), reference = medianOf(bare);
        std::printf("  exit checks %.2f ms against their two requests sent by hand %.2f ms: ratio %.2f, %+.2f ms "
                    "(goal: exit checks at most %.0f ms: %s)\n",
                    checks, reference, reference > 0 ? checks / reference : 0, checks - reference, kExitChecksGoalMs,
                    checks <= kExitChecksGoalMs ? "met" : "NOT met");
    }
}

void memoryPart(int servers)
{
    lumaris::testing::FakeClock clock;
    FakeEngine engine(clock);
    engine.setDefaultStart(stagesOf({EngineStage::connecting, EngineStage::disconnected}, 10ms));
    ProbeAnswerer answerer;
    AttemptRunner runner(engine, ServerProbe(clock), EngineOptions(), clock);
    IpCheckEndpoints none; // the baseline is given and no tunnel comes up: nothing is asked
    ConnectorRun run(runner, none);

    int handedOut = 0;
    std::vector<std::pair<int, long>> rss;
    const long before = statusKb(false);
    const quint16 port = answerer.port();
    auto source = [&]() -> QCoro::Task<std::optional<ServerCandidate>> {
        if (handedOut == servers)
            co_return std::nullopt;
        ++handedOut;
        if (handedOut % 100 == 0 || handedOut == 10)
            rss.emplace_back(handedOut, statusKb(false));
        ServerCandidate c = loopbackCandidate(QStringLiteral("srv-%1").arg(handedOut), port);
        c.profile = fleetProfile(port);
        co_return c;
    };
    QElapsedTimer wall;
    wall.start();
    const Instant began = clock.now();
    const RunResult r = driveTask(clock,
                                  run.run({}, CancelToken(), QStringLiteral("DE"), kBaseline, source, nullptr), 250ms, 1);
    std::printf("walk of %d servers: result %s, %zu attempts recorded, %lld ms wall, %lld s on the run's clock\n",
                handedOut, qPrintable(enumName(r.phase)), r.attempts.size(), wall.elapsed(),
                (long long)std::chrono::duration_cast<std::chrono::seconds>(clock.now() - began).count());
    std::printf("resident memory before the run %ld kB; while handing out:", before);
    for (const auto &[n, kb] : rss)
        std::printf(" %d=%ld kB", n, kb);
    std::printf("\npeak resident memory (VmHWM) %ld kB\n", statusKb(true));
    if (rss.size() >= 2)
        std::printf("growth from %d to %d servers: %.2f kB per server\n", rss.front().first, rss.back().first,
                    double(rss.back().second - rss.front().second) / double(rss.back().first - rss.front().first));
    size_t recordBytes = 0;
    for (const auto &a : r.attempts)
        recordBytes += size_t(a.toString().size());
    std::printf("the run's attempt records (kept by contract, bounded each): %zu, about %zu bytes as JSON\n",
                r.attempts.size(), recordBytes);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Nothing keeps log records for a listener that never comes.
    LogRoot::addListener([](const LogRecord &) {}, false);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    overheadPart(runs);
    memoryPart(1000);
    return 0;
}
