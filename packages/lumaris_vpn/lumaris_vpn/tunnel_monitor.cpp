/*
 * Folds an engine's stage events and traffic samples into one snapshot and sends the whole
 * snapshot out after each event it accepts. start() hooks both streams to onStage and onTraffic;
 * each handler copies the current snapshot, changes its own fields and passes the copy to publish.
 * Once the state is lost, both handlers drop what arrives, and after stop() the monitor cannot be
 * started again.
 */
#include "tunnel_monitor.h"

#include <lumaris_base/log.h>

namespace lumaris::vpn {

namespace {
const Logger kTunnelMonitorLog(QStringLiteral("lumaris_vpn.monitor"));
}

Json TunnelSnapshot::toJson() const
{
    Json j = Json::object();
    j["state"] = enumJson(state);
    j["connected_at"] = lumaris::toJson(toIso8601(connectedAt));
    j["bytes_in"] = bytesIn;
    j["bytes_out"] = bytesOut;
    j["samples"] = int(samples.size());
    if (!samples.isEmpty())
        j["last"] = samples.last().toJson();
    if (lastStage)
        j["last_stage"] = enumJson(*lastStage);
    return j;
}

std::optional<TunnelState> tunnelStateOf(EngineStage stage)
{
    switch (stage) {
    case EngineStage::connected:
        return TunnelState::up;
    case EngineStage::reconnecting:
    case EngineStage::connecting:
    case EngineStage::authenticating:
    case EngineStage::configuring:
    case EngineStage::noNetwork:
        return TunnelState::reconnecting;
    case EngineStage::disconnecting:
    case EngineStage::disconnected:
    case EngineStage::error:
    case EngineStage::authFailed:
        return TunnelState::lost;
    // No tunnel state: onStage drops these, so the snapshot keeps its state and its lastStage.
    case EngineStage::idle:
    case EngineStage::preparing:
    case EngineStage::denied:
    case EngineStage::unknown:
        break;
    }
    return std::nullopt;
}

TunnelMonitor::TunnelMonitor(VpnEngine &engine, std::optional<Instant> connectedAt, Clock &clock, QObject *parent)
    : QObject(parent), m_engine(&engine)
{
    m_snapshot.connectedAt = connectedAt.value_or(clock.now());
}

TunnelMonitor::~TunnelMonitor() = default;

void TunnelMonitor::start()
{
    if (m_closed)
        return;
    if (!m_stages.isActive())
        m_stages = onStageEvents(*m_engine, [this](const EngineStateEvent &e) { onStage(e); });
    if (!m_traffic.isActive())
        m_traffic = onTrafficSamples(*m_engine, [this](const TrafficSample &s) { onTraffic(s); });
}

QCoro::Task<> TunnelMonitor::stop()
{
    // Both subscriptions end before the closing signal, so a listener reacting to it gets no more
    // snapshots. The flag is set before the emit, which keeps a second stop() from announcing the
    // close twice.
    m_stages.cancel();
    m_traffic.cancel();
    if (!m_closed) {
        m_closed = true;
        emit snapshotsClosed();
    }
    co_return;
}

void TunnelMonitor::onTraffic(const TrafficSample &sample)
{
    if (m_snapshot.state == TunnelState::lost)
        return;
    m_ring.append(sample);
    // The 61st sample pushes out the oldest, leaving 60 in order of arrival.
    while (m_ring.size() > kMaxSamples)
        m_ring.removeFirst();
    TunnelSnapshot next = m_snapshot;
    next.bytesIn = sample.bytesIn;
    next.bytesOut = sample.bytesOut;
    next.samples = m_ring;
    publish(std::move(next));
}

void TunnelMonitor::onStage(const EngineStateEvent &event)
{
    const auto state = tunnelStateOf(event.stage);
    if (!state || m_snapshot.state == TunnelState::lost)
        return;
    // Only a change is logged, yet every mapped stage is published: connecting followed by
    // authenticating gives one log line and two snapshots, both reconnecting.
    if (*state != m_snapshot.state)
        kTunnelMonitorLog.info(QStringLiteral("tunnel %1 → %2 (%3)").arg(enumName(m_snapshot.state), enumName(*state), event.detail));
    TunnelSnapshot next = m_snapshot;
    next.state = *state;
    next.lastStage = event.stage;
    next.lastEvent = event;
    publish(std::move(next));
}

void TunnelMonitor::publish(TunnelSnapshot next)
{
    // Stored before the emit, so a listener that calls snapshot() reads the same values it was
    // sent.
    m_snapshot = std::move(next);
    if (!m_closed)
        emit snapshots(m_snapshot);
}

} // namespace lumaris::vpn
