// e2e_world: the main-road world of the end-to-end test as a program.
//
//   e2e_world demo [--hold <seconds>]   one country connect, step by step
//   e2e_world bench [--runs <n>]        a full country connect against a bare
//                                       openvpn client with the same profile
//
// Needs root (network namespaces). Everything it builds is removed when it
// ends, also on Ctrl-C.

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
#include <QProcess>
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

volatile std::sig_atomic_t g_stop = 0;

void say(const QString &text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

std::shared_ptr<api::HpkeTransport> standinTransport(std::shared_ptr<HttpClient> http)
{
    using namespace lumaris::standin;
    const QByteArray key = QByteArray::fromHex(kDefaultPrivateKeyHex);
    return std::make_shared<api::HpkeTransport>(
        std::make_shared<api::HttpEnvelopePoster>(std::move(http)), api::FleetKey(kDefaultKeyId, api::x25519PublicKey(key)),
        api::ClientIdentity(api::ClientPlatform::app, api::ClientOs::win, QStringLiteral("0.1.12"), QString::fromLatin1(kDefaultPskText)),
        [] { return std::optional<QString>(QStringLiteral("mg:0123456789abcdefE2E")); });
}

// The resident memory of this process in KiB.
long residentKib()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Both loops of the exit verification at once, as the connect run makes
// them: the first answer of each that differs from the baseline.
struct Verified {
    IpCheckResult literal;
    IpCheckResult hostname;
};
QCoro::Task<Verified> verifyBoth(lumaris::vpn::IpCheckEndpoints endpoints)
{
    // Tasks start at once: both checks run side by side.
    auto literal = runIpCheck(endpoints, 8s, IpCheckMode::literal);
    auto hostname = runIpCheck(endpoints, 8s, IpCheckMode::hostname);
    Verified v;
    v.literal = co_await literal;
    v.hostname = co_await hostname;
    co_return v;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double msSince(const QElapsedTimer &t) { return double(t.nsecsElapsed()) / 1e6; }

// Waits until the file holds the text; false when time runs out.
bool waitForText(const QString &path, const QByteArray &text, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs && !g_stop) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text))
            return true;
        QThread::usleep(500);
    }
    return false;
}

// Keeps the world's services answering for a while.
void serve(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms && !g_stop)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

struct Road {
    MainRoadWorld &world;
    api::ApiClient &client;
    QString session;
    AppClient &app;
    lumaris::vpn::ServerProbe probe;

    struct Times {
        double api = 0, probe = 0, tunnel = 0, verify = 0, total = 0;
        QString exitIp;
        int checks = 0;
    };

    // Tap to verified: next server from the API, probe, start through the
    // helper, CONNECTED, exit confirmed. Leaves the tunnel up.
    std::optional<Times> connect(bool verbose)
    {
        Times t;
        QElapsedTimer all;
        all.start();
        QElapsedTimer step;
        step.start();
        const auto next = runTask(client.nextServer(session, QString::fromLatin1(MainRoadWorld::kCountry), true));
        t.api = msSince(step);
        if (!next)
            return std::nullopt;
        if (verbose)
            say(QStringLiteral("  api: next server %1://%2 (%3), attempt %4 of %5")
                    .arg(api::vpnProtoName(next->server.proto), next->server.endpoint, next->server.city.value_or(QString()))
                    .arg(next->progress.attempt)
                    .arg(next->progress.total));
        step.restart();
        const QString host = next->server.endpoint.section(QLatin1Char(':'), 0, 0);
        const int port = next->server.endpoint.section(QLatin1Char(':'), 1).toInt();
        const auto probed = runTask(probe.probeServer(api::vpnProtoName(next->server.proto), host, port));
        t.probe = msSince(step);
        if (verbose)
            say(QStringLiteral("  probe: %1").arg(probed.toString()));
        step.restart();
        app.send(startRequest(next->profile, next->server.city.value_or(QStringLiteral("e2e"))));
        const auto connected = app.waitFor(
            [&](const lumaris::helper::proto::Event &e) {
                if (verbose && e.type == QStringLiteral("stage"))
                    say(QStringLiteral("  helper stage %1 %2").arg(e.stage, e.detail));
                if (verbose && e.type == QStringLiteral("result"))
                    say(QStringLiteral("  helper result ok=%1 %2").arg(e.ok ? "true" : "false", e.error));
                return e.type == QStringLiteral("stage")
                       && (e.stage == QStringLiteral("CONNECTED") || e.stage == QStringLiteral("STOPPED"));
            },
            30000);
        t.tunnel = msSince(step);
        if (!connected || connected->stage != QStringLiteral("CONNECTED"))
            return std::nullopt;
        step.restart();
        const Verified v = runTask(verifyBoth(world.endpoints()));
        t.verify = msSince(step);
        t.total = msSince(all);
        t.checks = 2;
        if (verbose) {
            say(QStringLiteral("  verify by IP literal: %1").arg(v.literal.toString()));
            say(QStringLiteral("  verify by host name:  %1").arg(v.hostname.toString()));
        }
        if (!v.literal.ip || v.literal.ip == QString::fromLatin1(MainRoadWorld::kClientPublicIp))
            return std::nullopt;
        t.exitIp = *v.literal.ip;
        return t;
    }

    bool disconnect()
    {
        app.send(opRequest(QStringLiteral("stop")));
        return bool(app.waitForStage(QStringLiteral("STOPPED"), 40000));
    }
};

int demo(MainRoadWorld &world, Road &road, int holdSeconds)
{
    say(QStringLiteral("world: client ns %1, server ns %2, internet ns %3")
            .arg(world.netns().clientNs(), world.netns().serverNs(), world.internetNs()));
    for (const ExitServer &s : world.servers())
        say(QStringLiteral("  openvpn server %1 (%2), tunnel %3/24, exit %4").arg(s.endpointText(), s.city, s.subnet, s.exitIp));
    say(QStringLiteral("  stand-in API %1 (fleet %2), helper on 127.0.0.1:%3")
            .arg(world.apiBaseUrl(), world.fleetFile())
            .arg(world.helper()->port()));
    const auto baseline = runTask(runIpCheck(world.endpoints(), 8s, IpCheckMode::any));
    say(QStringLiteral("baseline (outside the tunnel): %1").arg(baseline.toString()));
    say(QStringLiteral("connect %1:").arg(QString::fromLatin1(MainRoadWorld::kCountry)));
    const auto times = road.connect(true);
    if (!times) {
        say(QStringLiteral("connect FAILED\n") + world.helper()->log().right(3000));
        return 1;
    }
    say(QStringLiteral("confirmed: exit %1 (baseline %2) in %3 ms")
            .arg(times->exitIp, baseline.ip.value_or(QStringLiteral("none")))
            .arg(times->total, 0, 'f', 1));
    if (holdSeconds > 0) {
        say(QStringLiteral("holding the tunnel for %1 s; try: ip netns exec %2 ip route")
                .arg(holdSeconds)
                .arg(world.netns().clientNs()));
        serve(holdSeconds * 1000);
    }
    say(road.disconnect() ? QStringLiteral("disconnected") : QStringLiteral("disconnect FAILED"));
    return 0;
}

int bench(MainRoadWorld &world, Road &road, int runs)
{
    const QString profileFile = QDir(world.netns().dir()).filePath(QStringLiteral("bare.ovpn"));
    {
        QFile f(profileFile);
        f.open(QIODevice::WriteOnly);
        f.write(world.server(0).profile.toUtf8());
    }
    // The settle wait before each start (1.5 s after the previous teardown)
    // is waited out before the clock starts.
    constexpr int kSettleMs = 1500;
    std::vector<double> bare, road_, api, probe, tunnel, verify;
    long rss = -1;
    for (int i = 0; i < runs && !g_stop; ++i) {
        const QString log = QDir(world.netns().dir()).filePath(QStringLiteral("bare-%1.log").arg(i));
        QProcess openvpn;
        QElapsedTimer t;
        t.start();
        // This process already lives in the client namespace, as the helper does.
        openvpn.start(QStringLiteral("/usr/sbin/openvpn"), {"--config", profileFile, "--log", log});
        const bool up = waitForText(log, "Initialization Sequence Completed", 30000);
        const double bareMs = msSince(t);
        openvpn.terminate();
        openvpn.waitForFinished(10000);
        if (!up) {
            say(QStringLiteral("bare openvpn did not connect"));
            return 1;
        }
        bare.push_back(bareMs);
        serve(kSettleMs);

        const auto times = road.connect(false);
        if (!times) {
            say(QStringLiteral("the road did not connect\n") + world.helper()->log().right(3000));
            return 1;
        }
        rss = std::max(rss, residentKib());
        road_.push_back(times->total);
        api.push_back(times->api);
        probe.push_back(times->probe);
        tunnel.push_back(times->tunnel);
        verify.push_back(times->verify);
        say(QStringLiteral("run %1: bare %2 ms, road %3 ms (api %4, probe %5, helper+openvpn %6, verify %7)")
                .arg(i + 1)
                .arg(bareMs, 0, 'f', 1)
                .arg(times->total, 0, 'f', 1)
                .arg(times->api, 0, 'f', 1)
                .arg(times->probe, 0, 'f', 1)
                .arg(times->tunnel, 0, 'f', 1)
                .arg(times->verify, 0, 'f', 1));
        if (!road.disconnect()) {
            say(QStringLiteral("the road did not disconnect"));
            return 1;
        }
        serve(kSettleMs);
    }
    const double b = median(bare), r = median(road_);
    say(QString());
    say(QStringLiteral("median of %1 runs (UDP server %2)").arg(bare.size()).arg(world.server(0).endpointText()));
    say(QStringLiteral("  bare openvpn to CONNECTED:   %1 ms").arg(b, 0, 'f', 1));
    say(QStringLiteral("  country connect to verified: %1 ms").arg(r, 0, 'f', 1));
    say(QStringLiteral("    api %1, probe %2, helper+openvpn %3, verify %4")
            .arg(median(api), 0, 'f', 1)
            .arg(median(probe), 0, 'f', 1)
            .arg(median(tunnel), 0, 'f', 1)
            .arg(median(verify), 0, 'f', 1));
    say(QStringLiteral("  prescribed waits subtracted: settle 1.5 s after the previous teardown (waited out before the "
                       "clock starts); verification pause 0.7 s (only after a failed check: none here)"));
    say(QStringLiteral("  difference: %1 ms (goal: at most 250 ms)").arg(r - b, 0, 'f', 1));
    say(QStringLiteral("  ratio: %1").arg(b > 0 ? r / b : 0, 0, 'f', 2));
    say(QStringLiteral("  app side resident memory while connected: %1 MiB (this process, with the in-process echo and "
                       "DNS services)")
            .arg(double(rss) / 1024, 0, 'f', 1));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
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
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });

    MainRoadWorld world;
    if (!world.ok()) {
        std::fprintf(stderr, "e2e_world: %s\n", qPrintable(world.error()));
        return 1;
    }
    if (!world.startApi() || !world.startHelper()) {
        std::fprintf(stderr, "e2e_world: %s\n", qPrintable(world.error()));
        return 1;
    }
    ClientSide client(world.netns());
    if (!client.ok()) {
        std::fprintf(stderr, "e2e_world: %s\n", qPrintable(client.error()));
        return 1;
    }
    auto http = std::make_shared<HttpClient>();
    api::ApiClient api(api::BaseServerList({QUrl(world.apiBaseUrl())}), standinTransport(http));
    // The session is the home screen's, fetched before any tap.
    const api::ServerCatalog catalog = runTask(api.fetchConfig());
    AppClient helper(world.netns().clientNs(), world.helper()->port());
    Road road{world, api, catalog.session, helper, {}};
    return mode == QStringLiteral("demo") ? demo(world, road, option(QStringLiteral("--hold"), 0))
                                          : bench(world, road, std::max(1, option(QStringLiteral("--runs"), 5)));
}
