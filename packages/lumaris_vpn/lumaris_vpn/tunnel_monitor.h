#pragma once
// A steady view of an up tunnel for the controller and the screens: up,
// reconnecting or lost, since when, the byte counters and the last 60
// traffic samples. `lost` is final: a late "connected" from the engine
// cannot revive a monitor.

#include "vpn_engine.h"

#include <lumaris_base/clock.h>
#include <lumaris_base/json.h>

#include <QList>
#include <QObject>

#include <optional>

namespace lumaris::vpn {

struct TunnelSnapshot {
    TunnelState state = TunnelState::up;
    Instant connectedAt;
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    QList<TrafficSample> samples; // oldest first, at most 60
    std::optional<EngineStage> lastStage;
    std::optional<EngineStateEvent> lastEvent;

    Duration uptime(Instant at) const { return at - connectedAt; }
    // {"state", "connected_at", "bytes_in", "bytes_out", "samples" (the
    // count), "last"?, "last_stage"?}.
    Json toJson() const;
};

// The tunnel state an engine stage means, or none for stages the monitor ignores.
std::optional<TunnelState> tunnelStateOf(EngineStage stage);

class TunnelMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxSamples = 60;

    // The tunnel came up at `connectedAt` (none: now).
    explicit TunnelMonitor(VpnEngine &engine, std::optional<Instant> connectedAt = std::nullopt,
                           Clock &clock = systemClock(), QObject *parent = nullptr);
    ~TunnelMonitor() override;

    // Follows the engine's stages and traffic (each subscription made once).
    void start();
    // Ends both subscriptions and closes the snapshot stream; nothing is
    // published afterwards.
    QCoro::Task<> stop();

    const TunnelSnapshot &snapshot() const { return m_snapshot; }
    bool isClosed() const { return m_closed; }

signals:
    // Every change, delivered synchronously; the initial snapshot is not sent.
    void snapshots(const lumaris::vpn::TunnelSnapshot &snapshot);
    // The stream was closed by stop().
    void snapshotsClosed();

private:
    void onStage(const EngineStateEvent &event);
    void onTraffic(const TrafficSample &sample);
    void publish(TunnelSnapshot next);

    VpnEngine *m_engine;
    TunnelSnapshot m_snapshot;
    QList<TrafficSample> m_ring;
    Subscription m_stages;
    Subscription m_traffic;
    bool m_closed = false;
};

// A direct-connection subscription to a monitor's snapshots.
template <class F> Subscription onSnapshots(TunnelMonitor &monitor, F &&fn)
{
    return Subscription(QObject::connect(&monitor, &TunnelMonitor::snapshots, &monitor, std::forward<F>(fn),
                                         Qt::DirectConnection));
}

} // namespace lumaris::vpn

Q_DECLARE_METATYPE(lumaris::vpn::TunnelSnapshot)
