#pragma once
// Helpers for tests of attempts and runs: drive a coroutine on a fake clock,
// a loopback stand-in for an OpenVPN server's first handshake reply, and
// candidates that point at loopback only.

#include "echo_services.h"

#include <lumaris_vpn/connect_attempt.h>
#include <lumaris_vpn/ip_check.h>
#include <lumaris_vpn/server_candidate.h>

#include <lumaris_base/async.h>

#include <fake_clock.h>

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <QUdpSocket>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

Q_DECLARE_METATYPE(lumaris::vpn::AttemptOutcome)

namespace lumaris::vpn::testing {

// The public address the exit checks see without a tunnel, and the tunnel's exit.
inline const QString kBaseline = QStringLiteral("198.51.100.7");
inline const QString kExit = QStringLiteral("203.0.113.50");

// Whether a line of the attempt's timeline contains `text`.
bool timelineHas(const ConnectAttempt &a, const QString &text);

// Runs the task to its end while moving the fake clock forward in steps.
// `realWaitMs` gives real sockets time to answer between steps; while
// `busy` holds (real requests under way) the fake clock stands still.
template <class T>
T driveTask(lumaris::testing::FakeClock &clock, QCoro::Task<T> task, Duration step = 100ms, int realWaitMs = 0,
            Duration limit = 3600s, const std::function<bool()> &busy = {})
{
    auto f = SharedFuture<T>::fromTask(std::move(task));
    Duration passed{0};
    while (!f.isReady()) {
        if (passed >= limit)
            throw std::runtime_error("task did not finish on the fake clock");
        if (realWaitMs > 0)
            QTest::qWait(realWaitMs);
        QCoreApplication::processEvents();
        for (int spins = 0; busy && busy() && spins < 20000; ++spins)
            QTest::qWait(1);
        if (f.isReady())
            break;
        clock.advance(step);
        passed += step;
    }
    if (f.hasError())
        std::rethrow_exception(f.error());
    if constexpr (!std::is_void_v<T>)
        return f.value();
}

// A candidate source that hands out the candidates of `supply` in order, then none.
QCoro::Task<std::optional<ServerCandidate>> takeFrom(std::shared_ptr<std::deque<ServerCandidate>> supply);

// Answers OpenVPN probes on 127.0.0.1 over UDP: a server hard reset that
// acknowledges the client's packet and echoes its session id, or nothing.
class ProbeAnswerer {
public:
    enum class Mode { answer, silent };
    explicit ProbeAnswerer(Mode mode = Mode::answer);
    quint16 port() const { return m_socket->localPort(); }
    int probes() const { return *m_probes; }
    void setMode(Mode mode) { *m_mode = mode; }

private:
    std::unique_ptr<QUdpSocket> m_socket;
    std::shared_ptr<int> m_probes = std::make_shared<int>(0);
    std::shared_ptr<Mode> m_mode;
};

// Four HTTPS echo services on loopback standing in for the public ones:
// two trace endpoints addressed by 127.0.0.1 and two echo endpoints reached
// by the certificate's host names (pinned to 127.0.0.1, never looked up).
// What they report is what the "tunnel" shows.
class EchoWorld {
public:
    // `ownThreads`: each service answers on a thread of its own, as remote
    // services would, instead of taking turns with the caller on its loop
    // (for the benchmark: their TLS work is not the client's).
    explicit EchoWorld(const TestPki &pki, bool ownThreads = false);
    ~EchoWorld();
    // Endpoints whose requests are counted while in flight; with broken DNS
    // the host-name endpoints fail the way a failed lookup does.
    IpCheckEndpoints endpoints() const;
    // Every service reports this address.
    void showIp(const QString &ip);
    void showLiteral(const QString &ip);
    void showHostname(const QString &ip);
    // The services answer without an address.
    void failLiteral();
    void failHostname();
    void breakDns(bool broken) { *m_dnsBroken = broken; }
    int inFlight() const { return *m_inFlight; }
    bool busy() const { return *m_inFlight > 0; }
    int hits() const;

private:
    struct Place {
        std::unique_ptr<QThread> thread; // none: the caller's
        std::unique_ptr<QObject> context;
        std::unique_ptr<EchoService> service;
    };
    // Runs `fn` with each service where it lives, and waits for it.
    void forEachService(const std::function<void(std::unique_ptr<EchoService> &, int)> &fn) const;
    EchoService &service(int i) const { return *m_places[size_t(i)].service; }

    static constexpr int kLiteralA = 0, kLiteralB = 1, kHostA = 2, kHostB = 3;
    const TestPki *m_pki;
    mutable std::vector<Place> m_places;
    std::shared_ptr<int> m_inFlight = std::make_shared<int>(0);
    std::shared_ptr<bool> m_dnsBroken = std::make_shared<bool>(false);
};

// A profile with one remote on 127.0.0.1.
QString loopbackProfile(quint16 port, const QString &proto = QStringLiteral("udp"), const QString &extra = {});

// A fleet candidate on 127.0.0.1:<port>.
ServerCandidate loopbackCandidate(const QString &hash, quint16 port, const QString &country = QStringLiteral("DE"),
                                  int attempt = 1, int total = 1);

} // namespace lumaris::vpn::testing
