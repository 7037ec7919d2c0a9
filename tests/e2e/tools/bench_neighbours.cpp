// bench_neighbours: what another local user's connection flood costs the
// owner. In a throw-away network namespace it starts the helper in normal
// mode (this program is its installed app) and an automation server, then
// measures the owner's helper "status" round trip and GET /health, first
// unflooded, then while 4 connect loops run as nobody against both servers.
// Like a busy machine, the namespace holds idle loopback connections (27,000
// rows of the kernel's TCP table by default), which a peer check that reads
// the whole table would pay for on every connection.
//
//   bench_neighbours [samples] [rows]   (defaults 1000, 5 ms apart, and 27000; needs root)
//   bench_neighbours --flood <port> <port>   one connect loop (run as nobody)
//
// Prints p50 and p99 of each, unflooded beside flooded, and the flood's rate.

#include "automation/automation_server.h"

#include <lumaris_e2e/netns_world.h>

#include <test_support.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::helper::e2e;

namespace {

constexpr int kFloodLoops = 4;
constexpr int kIoTimeoutSeconds = 10;
// The owner's calls are spread out like an app's, so that a run takes a few
// seconds of the flood.
constexpr auto kSampleSpacing = std::chrono::milliseconds(5);

volatile std::sig_atomic_t g_stop = 0;

// A target that answers nothing but what /health needs of the server.
class IdleTarget final : public AutomationTarget {
public:
    Json state() const override { return Json::object(); }
    QStringList logLines() const override { return {}; }
    Json reports() const override { return Json::array(); }
    Json metrics() const override { return Json::object(); }
    bool hasDebugTools() const override { return false; }
    Json describeDebug() const override { return Json::object(); }
    std::optional<QByteArray> screenshot() override { return std::nullopt; }
    QCoro::Task<> refresh() override { co_return; }
    void search(const QString &) override {}
    Json quickConnect() override { return Json::object(); }
    Json tapCountry(const QString &) override { return Json::object(); }
    void toggleFavorite(const QString &) override {}
    void setSort(const QString &) override {}
    void setGroup(const QString &) override {}
    Json prefs() const override { return Json::object(); }
    QCoro::Task<Json> debugRun(QString) override { co_return Json::object(); }
    QCoro::Task<bool> debugSet(QString, QString) override { co_return false; }
    QCoro::Task<Json> acceptConsent() override { co_return Json::object(); }
    QCoro::Task<Json> runDiagnostics() override { co_return Json::object(); }
    QCoro::Task<Json> checkUpdate() override { co_return Json::object(); }
    void cancel() override {}
    QCoro::Task<> disconnect() override { co_return; }
    QCoro::Task<Json> vpnSettings(std::optional<bool>, std::optional<bool>) override { co_return Json::object(); }
    QCoro::Task<Json> waitVpn(Duration) override { co_return Json::object(); }
    QCoro::Task<Json> checkBypass() override { co_return Json::object(); }
    void openRoute(const QString &) override {}
    void closeRoute() override {}
};

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval limit{kIoTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const QByteArray &bytes)
{
    return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

// Reads up to and including the next line feed.
bool readLine(int fd, QByteArray &pending)
{
    char buffer[4096];
    while (!pending.contains('\n')) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        pending.append(buffer, n);
    }
    pending.remove(0, pending.indexOf('\n') + 1);
    return true;
}

// One connect loop of another user: connect, close at once (with a reset,
// so that no port waits in TIME_WAIT), again, until SIGTERM.
int flood(quint16 first, quint16 second)
{
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::printf("ready\n");
    std::fflush(stdout);
    long connects = 0;
    const linger reset{1, 0};
    while (!g_stop) {
        for (const quint16 port : {first, second}) {
            const int fd = connectTo(port);
            if (fd < 0)
                continue;
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
            ++connects;
        }
    }
    std::printf("%ld\n", connects);
    return 0;
}

struct Samples {
    std::vector<double> status;
    std::vector<double> health;
    int failures = 0;
};

// The owner's calls, from a thread of its own in the namespace: the helper
// connection stays open, each /health is a connection of its own.
void measure(const QString &ns, quint16 helperPort, quint16 automationPort, int samples, Samples &out)
{
    EnterNamespace in(ns);
    const int app = connectTo(helperPort);
    QByteArray pending;
    if (app < 0 || !readLine(app, pending)) { // the hello
        out.failures = samples;
        return;
    }
    const QByteArray health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(automationPort) + "\r\n\r\n";
    for (int i = 0; i < samples; ++i) {
        QElapsedTimer t;
        t.start();
        if (sendAll(app, "{\"op\":\"status\"}\n") && readLine(app, pending))
            out.status.push_back(double(t.nsecsElapsed()) / 1e6);
        else
            ++out.failures;

        t.restart();
        const int fd = connectTo(automationPort);
        bool answered = false;
        if (fd >= 0 && sendAll(fd, health)) {
            QByteArray reply;
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                reply.append(buffer, n);
            answered = reply.startsWith("HTTP/1.1 200 ");
        }
        if (fd >= 0)
            ::close(fd);
        if (answered)
            out.health.push_back(double(t.nsecsElapsed()) / 1e6);
        else
            ++out.failures;
        std::this_thread::sleep_for(kSampleSpacing);
    }
    ::close(app);
}

// Idle loopback connections, two rows of the TCP table each (both ends),
// held until the program ends.
std::vector<int> idleConnections(int rows)
{
    std::vector<int> fds;
    // As many as the descriptor limit allows (where it cannot be raised),
    // leaving room for everything else.
    constexpr int kSpare = 2048;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit wanted{rlim_t(rows + kSpare), rlim_t(rows + kSpare)};
    if (limit.rlim_max < wanted.rlim_max && ::setrlimit(RLIMIT_NOFILE, &wanted) == 0)
        limit = wanted;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    rows = std::min(rows, int(limit.rlim_cur) - kSpare);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener, 4096) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return fds;
    for (int i = 0; i < rows / 2; ++i) {
        const int client = connectTo(ntohs(a.sin_port));
        const int server = client >= 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (client < 0 || server < 0)
            break;
        fds.push_back(client);
        fds.push_back(server);
    }
    fds.push_back(listener);
    return fds;
}

// One read of the kernel's TCP table as it is now: what a peer check that
// reads the whole table pays on every connection (the median of 5).
double tableReadMs()
{
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        t.start();
        QFile table(QStringLiteral("/proc/net/tcp"));
        if (table.open(QIODevice::ReadOnly))
            table.readAll();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[2];
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    const size_t index = size_t(std::ceil(p * double(v.size()))) - 1;
    return v[std::min(index, v.size() - 1)];
}

Samples measureWhileServing(const QString &ns, quint16 helperPort, quint16 automationPort, int samples)
{
    Samples out;
    std::atomic<bool> done = false;
    std::thread worker([&] {
        measure(ns, helperPort, automationPort, samples, out);
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    worker.join();
    return out;
}

void say(const char *format, auto... args)
{
    std::printf(format, args...);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--flood") == 0)
        return flood(quint16(std::atoi(argv[2])), quint16(std::atoi(argv[3])));
    QCoreApplication qapp(argc, argv);
    const int samples = argc > 1 ? std::max(50, std::atoi(argv[1])) : 1000;
    const int rows = argc > 2 ? std::max(0, std::atoi(argv[2])) : 27000;
    if (const QString why = whyNoWorld(); !why.isEmpty()) {
        say("bench_neighbours: %s\n", qPrintable(why));
        return 1;
    }
    std::signal(SIGINT, [](int) { std::_Exit(130); }); // the world's folders go with the process's end

    NetnsWorld world(QStringLiteral("lnb"));
    if (!world.ok()) {
        say("bench_neighbours: the namespaces could not be made\n");
        return 1;
    }
    // This program is the installed app the helper admits.
    const QString self = QCoreApplication::applicationFilePath();
    HelperProcess helper(world, {"-app", self}, 47811, false);
    if (!helper.waitListening()) {
        say("bench_neighbours: the helper did not start:\n%s\n", qPrintable(helper.log()));
        return 1;
    }
    // The automation server listens (and asks the kernel about its peers)
    // in the namespace: this thread stays in it.
    EnterNamespace inWorld(world.clientNs());
    IdleTarget target;
    AutomationServer::Options options;
    options.port = 0;
    options.version = QStringLiteral("bench");
    options.folder = QDir(world.dir()).filePath(QStringLiteral("automation"));
    auto automation = AutomationServer::start(target, QStringLiteral("dev"), options);
    const quint16 helperPort = quint16(helper.port());
    const quint16 automationPort = automation->port();
    const std::vector<int> idle = idleConnections(rows);
    const double tableMs = tableReadMs();

    say("bench_neighbours: %d samples each; helper status round trip and automation GET /health; "
        "%zu idle sockets in the TCP table\n",
        samples, idle.size() - 1);
    measureWhileServing(world.clientNs(), helperPort, automationPort, samples / 5); // warm-up
    const Samples quiet = measureWhileServing(world.clientNs(), helperPort, automationPort, samples);

    std::vector<QProcess *> loops;
    for (int i = 0; i < kFloodLoops; ++i) {
        loops.push_back(world.startIn(world.clientNs(), QStringLiteral("setpriv"),
                                      {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", self, "--flood",
                                       QString::number(helperPort), QString::number(automationPort)}));
    }
    // Measured once every loop runs.
    testing::waitUntil([&] {
        int ready = 0;
        for (QProcess *loop : loops)
            ready += loop->peek(64).startsWith("ready");
        return ready == kFloodLoops;
    }, 20000);
    QElapsedTimer flooding;
    flooding.start();
    const Samples flooded = measureWhileServing(world.clientNs(), helperPort, automationPort, samples);
    const double seconds = double(flooding.elapsed()) / 1000;
    long connects = 0;
    for (QProcess *loop : loops) {
        loop->terminate();
        loop->waitForFinished(5000);
        connects += loop->readAllStandardOutput().replace("ready", "").trimmed().toLong();
    }

    say("\n%-28s %12s %12s %12s %12s\n", "", "p50 quiet", "p99 quiet", "p50 flooded", "p99 flooded");
    say("%-28s %9.2f ms %9.2f ms %9.2f ms %9.2f ms\n", "helper status round trip", percentile(quiet.status, 0.5),
        percentile(quiet.status, 0.99), percentile(flooded.status, 0.5), percentile(flooded.status, 0.99));
    say("%-28s %9.2f ms %9.2f ms %9.2f ms %9.2f ms\n", "automation GET /health", percentile(quiet.health, 0.5),
        percentile(quiet.health, 0.99), percentile(flooded.health, 0.5), percentile(flooded.health, 0.99));
    say("\np99 flooded / quiet: status %.1fx, /health %.1fx (goal: both p99 under 50 ms flooded)\n",
        percentile(flooded.status, 0.99) / percentile(quiet.status, 0.99),
        percentile(flooded.health, 0.99) / percentile(quiet.health, 0.99));
    say("flood: %d loops as nobody, %ld connects in %.1f s (%.0f/s); failed owner calls: quiet %d, flooded %d\n",
        kFloodLoops, connects, seconds, double(connects) / seconds, quiet.failures, flooded.failures);
    say("one read of the TCP table (what each peer check cost when it read the whole table): %.1f ms\n", tableMs);
    const QString log = helper.log();
    say("helper log: %lld lines about refused connections\n", qint64(log.count(QStringLiteral("refused app connection"))));
    return 0;
}
