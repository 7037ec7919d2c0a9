// The app's reader of the helper's events, on a real loopback connection:
// the input is what the helper sends before it closes. With a request and a
// diagnosis waiting, the engine reads every line of it and ends stopped, with
// the kill switch off and nothing left waiting; traffic speeds are never
// negative, whatever counts come.

#include <fuzz_support.h>

#include "vpn/helper_engine.h"

#include <testing/fake_clock.h>

#include <QTcpServer>
#include <QTcpSocket>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::fuzzing::require;

namespace {

// Every reading of the time is a second later than the one before, so that
// speeds are worked out for every sample; timers run on a manual clock.
class SteppingClock final : public Clock {
public:
    Instant now() const override { return m_timers.now() + step(); }
    MonotonicTime monotonicNow() const override { return m_timers.monotonicNow() + step(); }
    BootTime bootNow() const override { return m_timers.bootNow() + step(); }
    TimerHandle schedule(Duration d, std::function<void()> fn) override { return m_timers.schedule(d, std::move(fn)); }
    void advance(Duration d) { m_timers.advance(d); }

private:
    Duration step() const { return std::chrono::seconds(++m_readings); }
    testing::FakeClock m_timers;
    mutable qint64 m_readings = 0;
};

QTcpServer &helperPort()
{
    static QTcpServer *server = [] {
        auto *s = new QTcpServer;
        if (!s->listen(QHostAddress::LocalHost, 0))
            lumaris::fuzzing::fail("a loopback port to listen on");
        return s;
    }();
    return *server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    lumaris::fuzzing::application();
    const QByteArray said = lumaris::fuzzing::bytesOf(data, size);
    SteppingClock clock;
    HelperEngine engine(HelperEngine::Options{QHostAddress(QHostAddress::LocalHost), helperPort().serverPort(), &clock,
                                              HelperOwnerPolicy::forMode(AppMode::dev)});
    std::vector<vpn::TrafficSample> traffic;
    const auto subscription =
        vpn::onTrafficSamples(engine, [&traffic](const vpn::TrafficSample &s) { traffic.push_back(s); });

    // An engine that lost its helper with the kill switch on looks for it
    // again once the clock moves: the one an earlier input left behind may
    // still wait here, never accepted.
    while (helperPort().hasPendingConnections())
        delete helperPort().nextPendingConnection();
    auto connected = SharedFuture<QTcpSocket *>::fromTask(engine.connect());
    lumaris::fuzzing::runUntil([] { return helperPort().hasPendingConnections(); }, "the engine connects");
    std::unique_ptr<QTcpSocket> helper(helperPort().nextPendingConnection());
    lumaris::fuzzing::runUntil([&] { return connected.isReady(); }, "the engine accepts the helper");
    require(!connected.hasError(), "the engine accepts the helper");

    auto reply = SharedFuture<Json>::fromTask(engine.request(Json{{"op", "status"}}));
    auto diagnosis = SharedFuture<std::optional<HelperDiagnosis>>::fromTask(engine.diagnose());
    helper->write(said);
    helper->disconnectFromHost();
    lumaris::fuzzing::runUntil([&] { return !engine.isConnected(); }, "the engine reads to the end");
    clock.advance(HelperEngine::kRequestTimeout + std::chrono::seconds(1));
    lumaris::fuzzing::runUntil([&] { return reply.isReady() && diagnosis.isReady(); }, "nothing is left waiting");

    require(engine.stage() == vpn::EngineStage::disconnected, "a closed link leaves the engine stopped");
    require(!engine.killSwitchActive(), "a closed link leaves the kill switch off");
    for (const vpn::TrafficSample &s : traffic)
        require(s.speedIn >= 0 && s.speedOut >= 0, "traffic speeds are never negative",
                QStringLiteral("%1 %2").arg(s.speedIn).arg(s.speedOut));
    return 0;
}
