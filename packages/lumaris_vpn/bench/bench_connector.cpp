// What a connect run costs of its own, apart from the network and the waits
// its rules prescribe, and whether its memory stays flat while it walks a
// thousand servers. A program to run by hand, not a test:
//
//   bench_connector [runs]
//
// Part 1 (real clock): an engine that reports CONNECTED at once, a UDP
// answer to the probe and HTTPS echo services on loopback; the run's own
// overhead is its wall time minus the probe and the exit checks.
// Part 2 (fake clock): 1,000 servers that all fail, with real probes; the
// resident memory is read as the candidates are handed out.

#include "fakes/fake_engine.h"
#include "fakes/run_fixtures.h"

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

void overheadPart(int runs)
{
    TestPki pki;
    if (!pki.isValid()) {
        std::fprintf(stderr, "no test CA: %s\n", qPrintable(pki.error()));
        return;
    }
    EchoWorld echo(pki);
    ProbeAnswerer answerer;
    for (bool measure : {false, true}) {
        connectOnce(echo, answerer, measure); // warm-up
        std::vector<Overhead> all;
        for (int i = 0; i < runs; ++i)
            all.push_back(connectOnce(echo, answerer, measure));
        std::sort(all.begin(), all.end(), [](const Overhead &a, const Overhead &b) { return a.ownMs() < b.ownMs(); });
        const Overhead &median = all[all.size() / 2];
        const Overhead &worst = all.back();
        std::printf("connect run (%s, %d runs, no prescribed wait on this path): total %.2f ms = fetch %.2f ms "
                    "(probe %.2f ms%s) + exit checks %.2f ms + own %.2f ms (median); own worst %.2f ms; "
                    "budget %.0f ms: %s\n",
                    measure ? "baseline measured" : "baseline given", runs, median.totalMs, median.fetchMs,
                    median.probeMs, measure ? ", baseline check beside it" : "", median.verifyMs, median.ownMs(),
                    worst.ownMs(), kOwnBudgetMs,
                    worst.ownMs() < kOwnBudgetMs ? "ok" : "OVER");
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
