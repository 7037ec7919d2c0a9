#pragma once
// Follows a tunnel session's link state as the controller's monitor reports
// it: a reconnect opens an episode (with a trigger from the engine's
// reason) and coming back up closes it as recovered; a loss gets its
// context (idle link, changed uplink) and, like a user disconnect, its end
// classified. The last 20 verdicts are kept so that the controller can show
// the cause of the last loss. The uplink baseline remembers which physical
// uplink carried the tunnel, so that a loss can say whether it moved.

#include "metrics_records.h"
#include "session_end_classifier.h"

#include "bypass/uplink_chooser.h"
#include "vpn/session_metrics.h"

#include <lumaris_base/clock.h>

#include <QList>

#include <functional>
#include <optional>
#include <utility>

namespace lumaris::app {

class MetricsRecorder;

// "<interface index>|<local address>", or "none" without an uplink.
QString uplinkKey(const std::optional<Uplink> &uplink);

// The trigger of a reconnect from the engine's reason and stage.
ReconnectTrigger reconnectTriggerOf(const std::optional<QString> &reason, std::optional<vpn::EngineStage> stage);

// Whether the samples of the last minute before `now` moved less than
// 64 KiB; `unknown` with fewer than two samples or less than 30 s between them.
IdleState idleStateOf(const QList<vpn::TrafficSample> &samples, MonotonicTime now);

class UplinkBaseline {
public:
    using UplinkReader = std::function<QCoro::Task<std::optional<Uplink>>()>;
    static constexpr Duration kRefreshSpacing = std::chrono::seconds(60);

    explicit UplinkBaseline(UplinkReader reader, Clock &clock = systemClock());
    ~UplinkBaseline();

    // From the controller's changes: without a snapshot the baseline is
    // forgotten; while the tunnel is up the uplink is read again at most
    // once a minute.
    void update(bool hasSnapshot, bool tunnelUp);
    // `same` or `changed` against the baseline; `unknown` without one or
    // when the uplink cannot be read.
    QCoro::Task<NetState> netState();

    const std::optional<QString> &key() const { return m_key; }

private:
    QCoro::Task<> refresh();

    UplinkReader m_reader;
    Clock *m_clock;
    std::optional<QString> m_key;
    std::optional<MonotonicTime> m_keyAt;
    bool m_refreshing = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

class LossWatcher final : public LossHooks {
    Q_OBJECT
public:
    using NetStateReader = std::function<QCoro::Task<NetState>()>;
    static constexpr int kKeptVerdicts = 20;

    // `netStateReader` none: the loss context's "net" stays unknown.
    LossWatcher(SessionEndClassifier &classifier, MetricsRecorder &recorder, NetStateReader netStateReader = {},
                Clock &clock = systemClock(), QObject *parent = nullptr);

    void onConnected() override {}
    void onLinkState(const RunId &id, const vpn::TunnelSnapshot &snapshot,
                     std::optional<vpn::TunnelState> previous) override;
    void onStart() override;
    void onTunnelLost(const RunId &id, const vpn::TunnelSnapshot &snapshot, vpn::VpnEngine &engine) override;
    void onUserEnd(const RunId &id) override;
    std::optional<SessionCause> verdictFor(const RunId &id) const override { return causeOf(id); }
    std::optional<Json> lastCauseJson() const override;

    // What onTunnelLost starts: the loss context, then the live
    // classification, subscribed to the engine before this returns.
    SharedFuture<std::optional<EndVerdict>> followLoss(const RunId &id, const vpn::TunnelSnapshot &snapshot,
                                                       vpn::VpnEngine &engine);
    // Records the context of a loss (idle, then the uplink's state).
    QCoro::Task<> recordLossContext(RunId id, vpn::TunnelSnapshot snapshot);
    std::optional<SessionCause> causeOf(const RunId &id) const;
    const std::optional<BootTime> &previousObservedAt() const { return m_previousObservedAt; }

private:
    void keep(const RunId &id, const EndVerdict &verdict);

    SessionEndClassifier *m_classifier;
    MetricsRecorder *m_recorder;
    NetStateReader m_netStateReader;
    Clock *m_clock;
    QList<std::pair<RunId, EndVerdict>> m_verdictsByRun; // insertion order
    std::optional<EndVerdict> m_lastVerdict;
    std::optional<RunId> m_currentRunId;
    // Link observations on boot time, so that a sleep in between counts.
    std::optional<BootTime> m_observedAt;
    std::optional<BootTime> m_previousObservedAt;
};

} // namespace lumaris::app
