#pragma once
// The least of the session metrics that the VPN controller needs, held in
// memory: run records with their attempts and sessions, and a loss watcher
// that notes the hooks it is given and keeps the verdicts it is handed.
// Nothing is stored on disk; the full recorder and classifier replace them.

#include "session_metrics.h"

#include <lumaris_base/clock.h>

#include <QMap>

#include <deque>

namespace lumaris::app {

class MemoryRunMetrics final : public RunMetrics {
public:
    static constexpr int kMaxRuns = 15;

    explicit MemoryRunMetrics(Clock &clock = systemClock());

    RunId startRun(const QString &country, bool baselineKnown, const std::optional<QString> &profileId,
                   const QStringList &quickCountries, const std::optional<QString> &quickOrder,
                   qint64 perCountry) override;
    void finishRun(const RunId &id, const vpn::RunResult &result) override;
    void endSession(const RunId &id, SessionEnd end) override;
    std::optional<ConnectRun> openRun() const override;
    void updateTraffic(const RunId &id, const vpn::TunnelSnapshot &snapshot, bool reconnect = false) override;
    void closeOpenSessions() override;

    // Newest first.
    const std::deque<ConnectRun> &runs() const { return m_runs; }
    const ConnectRun *run(const RunId &id) const;
    // Puts a run in front, as a load of stored runs would.
    void addRun(ConnectRun run);

private:
    ConnectRun *find(const RunId &id);

    Clock *m_clock;
    std::deque<ConnectRun> m_runs;
};

class MemoryLossHooks final : public LossHooks {
    Q_OBJECT
public:
    static constexpr int kKeptVerdicts = 20;

    explicit MemoryLossHooks(QObject *parent = nullptr) : LossHooks(parent) {}

    void onConnected() override;
    void onLinkState(const RunId &id, const vpn::TunnelSnapshot &snapshot,
                     std::optional<vpn::TunnelState> previous) override;
    void onStart() override;
    void onTunnelLost(const RunId &id, const vpn::TunnelSnapshot &snapshot, vpn::VpnEngine &engine) override;
    void onUserEnd(const RunId &id) override;
    std::optional<SessionCause> verdictFor(const RunId &id) const override;
    std::optional<Json> lastCauseJson() const override;

    // Keeps a verdict of the classifier and passes it on to the listeners.
    void deliver(const RunId &id, const EndVerdict &verdict);
    // The hooks called so far, one text each ("onConnected", "onTunnelLost <id>", ...).
    const QStringList &calls() const { return m_calls; }

private:
    QStringList m_calls;
    std::deque<std::pair<RunId, EndVerdict>> m_verdicts;
    std::optional<EndVerdict> m_last;
};

} // namespace lumaris::app
