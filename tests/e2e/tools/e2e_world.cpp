// e2e_world: the main-road world of the end-to-end test as a program.
//
//   e2e_world demo [--hold <seconds>]   one country connect, step by step
//   e2e_world bench [--runs <n>]        a full country connect against a bare
//                                       openvpn client with the same profile
//
// Needs root (network namespaces). Everything it builds is removed when it
// ends, also on Ctrl-C.

#include <lumaris_base/process_memory.h>
#include <lumaris_e2e/app_side.h>
#include <lumaris_e2e/main_road_world.h>

#include <lumaris_api/api_client.h>
#include <lumaris_api/hpke_transport.h>
#include <lumaris_vpn/ip_check.h>
#include <lumaris_vpn/server_probe.h>
#include <standin_server.h>

#include <test_support.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>

using namespace lumaris;
using namespace lumaris::helper::e2e;
using lumaris::testing::runTask;
using lumaris::vpn::IpCheckMode;
using lumaris::vpn::IpCheckResult;
using lumaris::vpn::runIpCheck;

namespace {

// Set by the SIGINT and SIGTERM handlers in main and polled by waitForText, serve and the run loop
// of bench. A handler may do very little, and writing a volatile sig_atomic_t is one of the few
// things the language allows it.
volatile std::sig_atomic_t g_stop = 0;

void say(const QString &text)
{
    // stdout is block-buffered when it goes to a pipe or a file, so without the flush the timed
    // lines would show up late and in lumps.
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

// The resident memory of this process in KiB.
long residentKib()
{
    const auto memory = readProcessMemory();
    // -1 stands for "could not be read". It is below any real size, so the std::max in bench drops
    // it as soon as one reading succeeds.
    return memory ? long(memory->residentBytes / 1024) : -1;
}

// Takes its own copy because it sorts. An even count gives the mean of the two middle values: 1,
// 2, 3, 10 gives 2.5. An empty list gives 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Goes through nanoseconds to keep the fraction; elapsed() would cut it to whole milliseconds.
double msSince(const QElapsedTimer &t) { return double(t.nsecsElapsed()) / 1e6; }

// Waits until the file holds the text; false when time runs out.
bool waitForText(const QString &path, const QByteArray &text, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    // The file is opened anew in each round, so it may appear only after the wait has begun, and
    // text appended later is still found. The half-millisecond sleep between rounds limits how
    // late the text is noticed, which matters because bench times the bare client through this
    // wait.
    while (t.elapsed() < timeoutMs && !g_stop) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text))
            return true;
        QThread::usleep(500);
    }
    // Also the answer after a stop signal, so a caller can't tell a timeout from Ctrl-C by the
    // result alone.
    return false;
}

// Keeps the world's services answering for a while.
void serve(int ms)
{
    QElapsedTimer t;
    t.start();
    // Runs the event loop instead of sleeping, because services of the world live in this very
    // process and would fall silent otherwise. The stop flag is looked at between rounds, so a
    // long hold ends early on Ctrl-C.
    while (t.elapsed() < ms && !g_stop)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

// The app side's view of one connect: what the screens would show, with times.
struct Watch {
    // A reference: the AppSide has to outlive the Watch.
    AppSide &app;
    bool verbose;
    // Started by the constructor, so its zero is the tap. Build the Watch directly before the
    // connect; anything done in between is counted as connect time.
    QElapsedTimer clock;
    // Only the first event of each kind is kept. With several attempts, this time therefore
    // belongs to the first engine start, not to the attempt that succeeded.
    std::optional<double> firstStageMs;
    std::optional<double> connectedStageMs;
    // When each run phase was first reported, in ms since the tap.
    QHash<QString, double> runPhaseMs;
    vpn::Subscription stages;
    QMetaObject::Connection changes;
    // The last progress line seen, so that a change signal that alters nothing visible prints
    // nothing.
    QString lastLine;

    Watch(AppSide &a, bool v) : app(a), verbose(v)
    {
        // Before both subscriptions, as their handlers read the clock.
        clock.start();
        stages = vpn::onStageEvents(app.engine, [this](const vpn::EngineStateEvent &e) {
            if (!firstStageMs)
                firstStageMs = msSince(clock);
            if (e.stage == vpn::EngineStage::connected && !connectedStageMs)
                connectedStageMs = msSince(clock);
            if (verbose)
                say(QStringLiteral("  %1 ms  engine %2").arg(msSince(clock), 7, 'f', 1).arg(e.detail));
        });
        // The controller as context object ends the connection when the controller goes, but the
        // lambda also captures this Watch, which Qt knows nothing of. That half is covered by the
        // destructor.
        changes = QObject::connect(app.controller.get(), &app::VpnController::changed, app.controller.get(), [this] {
            const auto &p = app.controller->lastProgress();
            // The changed signal can come several times within one phase; the contains check keeps
            // the first time.
            if (p && !runPhaseMs.contains(vpn::enumName(p->phase)))
                runPhaseMs.insert(vpn::enumName(p->phase), msSince(clock));
            if (!verbose)
                return;
            const QString line = QStringLiteral("phase %1, run %2%3")
                                     .arg(app.controller->phaseName(), p ? vpn::enumName(p->phase) : QStringLiteral("-"),
                                          p && p->server ? QStringLiteral(" ") + p->server->proto + QStringLiteral("://")
                                                               + p->server->endpoint
                                                         : QString());
            if (line != lastLine)
                say(QStringLiteral("  %1 ms  %2").arg(msSince(clock), 7, 'f', 1).arg(line));
            lastLine = line;
        });
    }
    // The controller lives on after the connect and is used again for the disconnect. A connection
    // left in place would call into a destroyed Watch.
    ~Watch() { QObject::disconnect(changes); }
};

// The settle wait that the run made before its engine start: 1.5 s after
// the last teardown (the run's own opening stop, or the last disconnect).
double settleWaitMs(AppSide &app, MonotonicTime tap, double tapToStartMs)
{
    const auto teardown = app.engine.lastTeardown();
    if (!teardown)
        return 0;
    // Puts the engine start, known only relative to the tap, on the same monotonic clock as the
    // teardown. Microseconds keep the fraction of a millisecond.
    const MonotonicTime start = tap + std::chrono::microseconds(qint64(tapToStartMs * 1000));
    // Only waiting after the tap counts. Teardown 100 ms after the tap and start at 1650 ms: from
    // 100 to 1600, so 1500 ms. Teardown 1000 ms before the tap: from 0 to 500, so 500 ms. Teardown
    // 2000 ms before the tap: the end lies before the beginning, so 0.
    const MonotonicTime from = std::max(*teardown, tap);
    const MonotonicTime to = std::min(*teardown + 1500ms, start);
    return to > from ? double(wholeMillis(to - from)) : 0;
}

void printAttempts(const vpn::RunResult &result)
{
    // The verdict part is printed only for attempts that got as far as verification. A DNS result
    // that is not there is shown as "failed".
    for (const auto &a : result.attempts) {
        say(QStringLiteral("  attempt %1://%2 (%3): %4%5")
                .arg(a.candidate.proto, a.candidate.endpoint, a.candidate.city.value_or(QString()), vpn::enumName(a.outcome),
                     a.verify ? QStringLiteral(", verdict %1, exit %2 (baseline %3), dns %4")
                                    .arg(vpn::enumName(a.verify->verdict), a.exitIp.value_or(QStringLiteral("none")),
                                         a.baselineIp.value_or(QStringLiteral("none")),
                                         a.dnsOk.value_or(false) ? QStringLiteral("ok") : QStringLiteral("failed"))
                              : QString()));
    }
}

// Returns the exit code of the program: 0 after a verified connect and a disconnect, 1 when the
// connect did not get there.
int demo(MainRoadWorld &world, AppSide &app, int holdSeconds)
{
    say(QStringLiteral("world: client ns %1, server ns %2, internet ns %3")
            .arg(world.netns().clientNs(), world.netns().serverNs(), world.internetNs()));
    for (const ExitServer &s : world.servers())
        say(QStringLiteral("  openvpn server %1 (%2), tunnel %3/24, exit %4").arg(s.endpointText(), s.city, s.subnet, s.exitIp));
    say(QStringLiteral("  stand-in API %1 (fleet %2), helper on 127.0.0.1:%3")
            .arg(world.apiBaseUrl(), world.fleetFile())
            .arg(world.helper()->port()));
    say(QStringLiteral("  the client's own public address: %1").arg(QString::fromLatin1(MainRoadWorld::kClientPublicIp)));
    say(QStringLiteral("connect %1 through the VPN controller:").arg(QString::fromLatin1(MainRoadWorld::kCountry)));
    std::optional<vpn::RunResult> result;
    {
        // The inner block ends the Watch with the connect, so the hold and the disconnect below
        // print no progress lines.
        Watch watch(app, true);
        result = runTask(app.connectCountry());
    }
    // Two kinds of failure: no result at all means the run was not started, and a result in
    // another phase carries its reason in detail.
    if (!result || result->phase != vpn::ConnectorPhase::connected) {
        say(QStringLiteral("connect FAILED: %1\n").arg(result ? result->detail.value_or(QString()) : QStringLiteral("not started"))
            + world.helper()->log().right(3000));
        return 1;
    }
    printAttempts(*result);
    say(QStringLiteral("connected: verified exit %1").arg(app.controller->verifiedExitIp().value_or(QStringLiteral("none"))));
    if (holdSeconds > 0) {
        say(QStringLiteral("holding the tunnel for %1 s; look around with: ip netns exec %2 ip route")
                .arg(holdSeconds)
                .arg(world.netns().clientNs()));
        // Not a plain sleep: the tunnel is only of use during the hold while this process keeps
        // handling events.
        serve(holdSeconds * 1000);
    }
    runTask(app.controller->disconnect());
    say(QStringLiteral("disconnected: phase %1").arg(app.controller->phaseName()));
    return 0;
}

// Where the time of one country connect went, in ms.
struct Steps {
    // The steps follow one another without gaps, so start, stop, fetch, helper, openvpn, handoff,
    // verify and tail, plus the settle wait, add up to total. api and probe lie inside fetch and
    // must not be added again.
    double start = 0;    // tap to "baseline": the controller's start of the run (its metrics record)
    double stop = 0;     // "baseline" to "fetching": the run's opening engine stop
    double api = 0;      // the next-server call (sealed, to the stand-in API)
    double probe = 0;    // the server probe
    double fetch = 0;    // "fetching" to "attempting": the call, the probe and the queue around them
    double helper = 0;   // "attempting" to the engine's first stage: the helper request to openvpn's start
    double openvpn = 0;  // the first stage to CONNECTED
    double handoff = 0;  // CONNECTED to "verifying": the engine's report reaching the run
    double verify = 0;   // "verifying" to "connected": the exit checks through the tunnel
    double tail = 0;     // "connected" to the controller's answer
    double total = 0;
};

// Compared with the country connect after the settle wait is taken out, not with the raw time from
// the tap.
constexpr double kGoalOverBareMs = 60;

// Each round times a bare client and then a country connect, one after the other in the same
// world. Expects at least one run, which main ensures.
int bench(MainRoadWorld &world, AppSide &app, int runs)
{
    const QString profileFile = QDir(world.netns().dir()).filePath(QStringLiteral("bare.ovpn"));
    {
        // The block closes the file, so the whole profile is on disk before openvpn reads it.
        QFile f(profileFile);
        f.open(QIODevice::WriteOnly);
        f.write(world.server(0).profile.toUtf8());
    }
    // The home screen has measured the public IP before any tap.
    runTask([](SharedFuture<void> check) -> QCoro::Task<> { co_await check; }(app.publicIp.refresh()));
    // Loaded ahead of the loop, so that this work is not charged to the first run.
    runTask(app.supply.load());
    std::vector<double> bare, road, settle, net;
    std::vector<Steps> steps;
    long rss = -1;
    say(QStringLiteral("step profile per run, ms: start = tap to baseline (the controller.s run start), stop = baseline to fetching "
                       "(the run.s opening engine stop), api = "
                       "next-server call, probe, fetch = fetching to attempting, helper = attempting to openvpn's "
                       "first stage, openvpn = first stage to CONNECTED, handoff = CONNECTED to verifying, verify = exit "
                       "checks, tail = verified to the controller's answer"));
    for (int i = 0; i < runs && !g_stop; ++i) {
        // A log for each run: in a shared one, waitForText could find the completion line of the
        // run before and report a connect that has not happened yet.
        const QString log = QDir(world.netns().dir()).filePath(QStringLiteral("bare-%1.log").arg(i));
        QProcess openvpn;
        QElapsedTimer t;
        t.start();
        // This process already lives in the client namespace, as the helper does.
        openvpn.start(QStringLiteral("/usr/sbin/openvpn"), {"--config", profileFile, "--log", log});
        const bool up = waitForText(log, "Initialization Sequence Completed", 30000);
        // Read before terminate, so the shutdown of the client is not part of the time.
        const double bareMs = msSince(t);
        openvpn.terminate();
        openvpn.waitForFinished(10000);
        if (!up) {
            say(QStringLiteral("bare openvpn did not connect"));
            return 1;
        }
        bare.push_back(bareMs);
        // The waits above block this thread. What queued up meanwhile is handled here, before the
        // clock of the country connect starts.
        serve(1600);

        std::optional<vpn::RunResult> result;
        double roadMs = 0, toStart = 0;
        Steps step;
        // settleWaitMs adds times from the Watch's clock to this point, so the two must start
        // right next to each other.
        const MonotonicTime tap = systemClock().monotonicNow();
        {
            Watch watch(app, false);
            result = runTask(app.controller->connectCountry(app.controller->targetFor(QString::fromLatin1(MainRoadWorld::kCountry))));
            roadMs = msSince(watch.clock);
            toStart = watch.firstStageMs.value_or(0);
            // A phase that was never reported reads as 0. The step ending there then turns
            // negative and the next one grows by as much, while the sum stays the same.
            const auto at = [&watch](const char *phase) { return watch.runPhaseMs.value(QString::fromLatin1(phase)); };
            step.start = at("baseline");
            step.stop = at("fetching") - at("baseline");
            step.fetch = at("attempting") - at("fetching");
            // Still contains the settle wait, which is subtracted further down once it is known.
            step.helper = toStart - at("attempting");
            step.openvpn = watch.connectedStageMs.value_or(0) - toStart;
            step.handoff = at("verifying") - watch.connectedStageMs.value_or(0);
            step.verify = at("connected") - at("verifying");
            step.tail = roadMs - at("connected");
            step.total = roadMs;
        }
        if (!result || result->phase != vpn::ConnectorPhase::connected) {
            say(QStringLiteral("the road did not connect: %1\n").arg(result ? result->detail.value_or(QString()) : QString())
                + world.helper()->log().right(3000));
            return 1;
        }
        // The count is in microseconds; the division makes it milliseconds.
        step.api = double(app.supply.lastCall().value_or(Duration::zero()).count()) / 1000.0;
        if (result->attempt && result->attempt->probe)
            step.probe = double(result->attempt->probe->elapsed.count()) / 1000.0;
        // Taken before the disconnect, as the figure is meant for a standing tunnel. The highest
        // reading of the runs is kept.
        rss = std::max(rss, residentKib());
        // Has to come before the disconnect below: the calculation needs the teardown that
        // preceded this engine start, not a later one.
        const double wait = settleWaitMs(app, tap, toStart);
        // The settle wait sits between "attempting" and the helper request.
        step.helper -= wait;
        road.push_back(roadMs);
        settle.push_back(wait);
        net.push_back(roadMs - wait);
        steps.push_back(step);
        say(QStringLiteral("run %1: bare %2 ms, country connect %3 ms (settle wait %4 ms, %5 attempts, via %6)")
                .arg(i + 1)
                .arg(bareMs, 0, 'f', 1)
                .arg(roadMs, 0, 'f', 1)
                .arg(wait, 0, 'f', 1)
                .arg(result->attempts.size())
                .arg(result->attempt->candidate.proto + QStringLiteral("://") + result->attempt->candidate.endpoint));
        QStringList checks;
        for (const auto &c : result->attempt->ipChecks)
            checks << (c.via ? QStringLiteral("%1 %2 ms").arg(c.via->section(QLatin1Char('/'), 2, 2)).arg(c.ms)
                             : QStringLiteral("none %1 ms: %2").arg(c.ms).arg(c.errors.join(QStringLiteral("; "))));
        // Each arg call fills the lowest number left, so the calls follow the numbers and not the
        // order in the text: start is printed first but is %11 and comes last. A new step takes
        // the next number and goes to the end of the calls.
        say(QStringLiteral("  steps: start %11 | stop %1 | fetch %2 (api %3, probe %4) | helper %5 | openvpn %6 | handoff %9 | "
                           "verify %7 (%8) | tail %10")
                .arg(step.stop, 0, 'f', 1)
                .arg(step.fetch, 0, 'f', 1)
                .arg(step.api, 0, 'f', 1)
                .arg(step.probe, 0, 'f', 1)
                .arg(step.helper, 0, 'f', 1)
                .arg(step.openvpn, 0, 'f', 1)
                .arg(step.verify, 0, 'f', 1)
                .arg(checks.join(QStringLiteral(", ")))
                .arg(step.handoff, 0, 'f', 1)
                .arg(step.tail, 0, 'f', 1)
                .arg(step.start, 0, 'f', 1));
        runTask(app.controller->disconnect());
        // Longer than the settle time of 1.5 s, so this disconnect is already too old to cause a
        // wait in the next run. What remains there comes from the run's own opening stop.
        serve(1600);
    }
    // Takes the median of one step over the runs. Each step may have its median in a different
    // run, so the printed rows need not add up to the median of the whole.
    const auto medianOf = [&steps](double Steps::*field) {
        std::vector<double> values;
        for (const Steps &s : steps)
            values.push_back(s.*field);
        return median(values);
    };
    // The net time is formed per run before the median is taken. Totals 2000, 2100, 2600 with
    // waits 1500, 1400, 1500 give 500, 700, 1100 and so 700; subtracting the medians would give
    // 600.
    const double b = median(bare), r = median(road), n = median(net);
    say(QString());
    // The number of bare runs done, not the number asked for, as Ctrl-C can end the loop early.
    say(QStringLiteral("median of %1 runs").arg(bare.size()));
    say(QStringLiteral("  bare openvpn client to CONNECTED (same profile): %1 ms").arg(b, 0, 'f', 1));
    say(QStringLiteral("  country connect, tap to verified:                %1 ms").arg(r, 0, 'f', 1));
    say(QStringLiteral("  step profile (median of each step):"));
    say(QStringLiteral("    tap to baseline (the controller's run start):  %1 ms").arg(medianOf(&Steps::start), 0, 'f', 1));
    say(QStringLiteral("    baseline to fetching (opening engine stop):    %1 ms").arg(medianOf(&Steps::stop), 0, 'f', 1));
    say(QStringLiteral("    fetching to attempting:                        %1 ms (api call %2 ms, probe %3 ms)")
            .arg(medianOf(&Steps::fetch), 0, 'f', 1)
            .arg(medianOf(&Steps::api), 0, 'f', 1)
            .arg(medianOf(&Steps::probe), 0, 'f', 1));
    say(QStringLiteral("    helper request to openvpn's start:             %1 ms").arg(medianOf(&Steps::helper), 0, 'f', 1));
    say(QStringLiteral("    openvpn to CONNECTED:                          %1 ms (bare openvpn, all of it: %2 ms)")
            .arg(medianOf(&Steps::openvpn), 0, 'f', 1)
            .arg(b, 0, 'f', 1));
    say(QStringLiteral("    CONNECTED to verifying (the run hears of it):  %1 ms").arg(medianOf(&Steps::handoff), 0, 'f', 1));
    say(QStringLiteral("    verification (exit checks):                    %1 ms").arg(medianOf(&Steps::verify), 0, 'f', 1));
    say(QStringLiteral("    verified to the controller's answer:           %1 ms").arg(medianOf(&Steps::tail), 0, 'f', 1));
    say(QStringLiteral("  prescribed waits subtracted:"));
    say(QStringLiteral("    settle wait, 1.5 s after the last teardown:     %1 ms").arg(median(settle), 0, 'f', 1));
    // Fixed text, not a measurement: only the settle wait is subtracted from the net time.
    say(QStringLiteral("    verification pause, 0.7 s after a failed check: 0 ms (the first checks answer)"));
    say(QStringLiteral("  country connect without them:                    %1 ms").arg(n, 0, 'f', 1));
    say(QStringLiteral("  difference to bare:                              %1 ms (goal: at most %2 ms: %3)")
            .arg(n - b, 0, 'f', 1)
            .arg(kGoalOverBareMs, 0, 'f', 0)
            .arg(n - b <= kGoalOverBareMs ? QStringLiteral("met") : QStringLiteral("NOT met")));
    // The check avoids a division by zero when the bare median is 0.
    say(QStringLiteral("  ratio:                                           %1").arg(b > 0 ? n / b : 0, 0, 'f', 2));
    // rss is in KiB, so the limit is 120 * 1024 = 122880, and exactly that much no longer meets
    // the goal.
    say(QStringLiteral("  app side resident memory while connected:        %1 MiB (this process; it also serves the "
                       "world's echo and DNS services; goal under 120 MiB: %2)")
            .arg(double(rss) / 1024, 0, 'f', 1)
            .arg(rss < 120 * 1024 ? QStringLiteral("met") : QStringLiteral("NOT met")));
    return 0;
}

} // namespace

// Exit codes: 2 for wrong usage or a machine that can't hold the world, 1 when the setup or the
// connect fails, 0 otherwise.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    // An absent option gives the fallback. An option without a number gives 0, since a missing
    // argument reads as an empty string: "--hold" alone means no hold, and "--runs" alone is
    // raised to one run below.
    auto option = [&](const QString &name, int fallback) {
        const int i = int(args.indexOf(name));
        return i >= 0 ? args.value(i + 1).toInt() : fallback;
    };
    if (mode != QStringLiteral("demo") && mode != QStringLiteral("bench")) {
        std::fprintf(stderr, "usage: e2e_world demo [--hold <seconds>] | bench [--runs <n>]\n");
        return 2;
    }
    if (const QString why = whyNoMainRoadWorld(); !why.isEmpty()) {
        std::fprintf(stderr, "e2e_world: %s\n", qPrintable(why));
        return 2;
    }
    // The handlers only set the flag, so the signal does not end the process on the spot. The
    // loops run out, main returns, and the destructors get to take the world down. Installed
    // before the world is built, so that setup is covered too.
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });

    MainRoadWorld world;
    if (!world.ok()) {
        std::fprintf(stderr, "e2e_world: %s\n", qPrintable(world.error()));
        return 1;
    }
    // The helper is started only once the API is up, because the second call is skipped when the
    // first fails.
    if (!world.startApi() || !world.startHelper()) {
        std::fprintf(stderr, "e2e_world: %s\n", qPrintable(world.error()));
        return 1;
    }
    ClientSide client(world.netns());
    if (!client.ok()) {
        std::fprintf(stderr, "e2e_world: %s\n", qPrintable(client.error()));
        return 1;
    }
    // Declared before side, so the folder is removed only after the AppSide that uses it is gone.
    // In the same way the client side goes before the world it was built on.
    QTemporaryDir data;
    AppSide side(world, data.path());
    return mode == QStringLiteral("demo") ? demo(world, side, option(QStringLiteral("--hold"), 0))
                                          : bench(world, side, std::max(1, option(QStringLiteral("--runs"), 5)));
}
