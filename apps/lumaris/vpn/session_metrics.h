#pragma once
// What the VPN controller tells the session metrics and asks of them: the
// recorder's calls, the loss watcher's hooks and the stream of classified
// session ends. MetricsRecorder and LossWatcher (metrics/) implement them;
// the records themselves are in metrics/metrics_records.h.

#include "metrics/metrics_records.h"

#include <lumaris_vpn/run_result.h>
#include <lumaris_vpn/tunnel_monitor.h>
#include <lumaris_vpn/vpn_engine.h>

#include <QObject>
#include <QStringList>

#include <optional>

namespace lumaris::app {

// The metrics recorder as the VPN controller uses it.
class RunMetrics {
public:
    virtual ~RunMetrics() = default;

    // Opens a run record and answers its id.
    virtual RunId startRun(const QString &country, bool baselineKnown, const std::optional<QString> &profileId,
                           const QStringList &quickCountries, const std::optional<QString> &quickOrder,
                           qint64 perCountry) = 0;
    // Records the run's result; a connected result opens its session. An
    // unknown id is ignored.
    virtual void finishRun(const RunId &id, const vpn::RunResult &result) = 0;
    // Ends the run's session when it is still open; nothing otherwise.
    virtual void endSession(const RunId &id, SessionEnd end) = 0;
    // The newest run when its session is still open.
    virtual std::optional<ConnectRun> openRun() const = 0;
    // Traffic and state of the run's open session.
    virtual void updateTraffic(const RunId &id, const vpn::TunnelSnapshot &snapshot, bool reconnect = false) = 0;
    // Ends every open session as appClosed (no tunnel was adopted).
    virtual void closeOpenSessions() = 0;
};

// The loss watcher as the VPN controller uses it, with the classifier's
// verdicts (delivered synchronously once the watcher keeps them, so that a
// listener already reads them back; the controller listens for the whole
// process life).
class LossHooks : public QObject {
    Q_OBJECT
public:
    explicit LossHooks(QObject *parent = nullptr) : QObject(parent) {}
    ~LossHooks() override = default;

    virtual void onConnected() = 0;
    virtual void onLinkState(const RunId &id, const vpn::TunnelSnapshot &snapshot,
                             std::optional<vpn::TunnelState> previous) = 0;
    // At start-up when no tunnel was adopted.
    virtual void onStart() = 0;
    // The tunnel was lost; the watcher subscribes to the engine's stages
    // before it returns and follows them for a while (the controller stops
    // the engine right after, and the last stages arrive during that stop).
    virtual void onTunnelLost(const RunId &id, const vpn::TunnelSnapshot &snapshot, vpn::VpnEngine &engine) = 0;
    virtual void onUserEnd(const RunId &id) = 0;
    // The cause kept for a run's session, or none.
    virtual std::optional<SessionCause> verdictFor(const RunId &id) const = 0;
    // {"end", "cause", "seen"} of the last verdict, or none.
    virtual std::optional<Json> lastCauseJson() const = 0;

signals:
    void verdicts(const lumaris::app::RunId &id, const lumaris::app::EndVerdict &verdict);
};

} // namespace lumaris::app
