#pragma once
// The loss watcher's hooks as the VPN controller calls them, noted in
// order, with verdicts handed in by the test.

#include "vpn/session_metrics.h"

#include <deque>

namespace lumaris::testing {

class RecordingLossHooks final : public app::LossHooks {
    Q_OBJECT
public:
    static constexpr int kKeptVerdicts = 20;

    explicit RecordingLossHooks(QObject *parent = nullptr) : LossHooks(parent) {}

    void onConnected() override;
    void onLinkState(const app::RunId &id, const vpn::TunnelSnapshot &snapshot,
                     std::optional<vpn::TunnelState> previous) override;
    void onStart() override;
    void onTunnelLost(const app::RunId &id, const vpn::TunnelSnapshot &snapshot, vpn::VpnEngine &engine) override;
    void onUserEnd(const app::RunId &id) override;
    std::optional<app::SessionCause> verdictFor(const app::RunId &id) const override;
    std::optional<Json> lastCauseJson() const override;

    // Keeps a verdict as the watcher would and passes it on to the listeners.
    void deliver(const app::RunId &id, const app::EndVerdict &verdict);
    // The hooks called so far, one text each ("onConnected", "onTunnelLost <id>", ...).
    const QStringList &calls() const { return m_calls; }

private:
    QStringList m_calls;
    std::deque<std::pair<app::RunId, app::EndVerdict>> m_verdicts;
    std::optional<app::EndVerdict> m_last;
};

} // namespace lumaris::testing
