#pragma once
// The app's one VPN controller: starts connects to a country, the session's
// quick-connect plan or an own profile through a connector run, follows the
// run's progress and the tunnel monitor, disconnects, reacts to tunnel
// losses, takes over a tunnel the helper still runs at start-up, and passes
// the user's kill-switch and local-network wishes on. The screens, the
// metrics and the automation server read it; every change is announced
// with `changed`.

#include "helper_absence.h"
#include "imported_profile.h"
#include "kill_switch_control.h"
#include "server_supply.h"
#include "session_metrics.h"
#include "vpn_phase.h"

#include <lumaris_api/server_catalog.h>
#include <lumaris_vpn/attempt_runner.h>
#include <lumaris_vpn/connector_run.h>
#include <lumaris_vpn/engine_options.h>
#include <lumaris_vpn/ip_check.h>
#include <lumaris_vpn/public_ip_checker.h>
#include <lumaris_vpn/server_probe.h>
#include <lumaris_vpn/tunnel_monitor.h>
#include <lumaris_vpn/vpn_engine.h>

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>
#include <lumaris_base/json.h>

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace lumaris::app {

class VpnController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString phaseName READ phaseName NOTIFY changed)
    Q_PROPERTY(bool available READ available NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(bool verified READ verified NOTIFY changed)
    Q_PROPERTY(bool verifying READ verifying NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString stateLabel READ stateLabel NOTIFY changed)
    Q_PROPERTY(QString exitIpText READ exitIpText NOTIFY changed)
    Q_PROPERTY(bool killSwitchBlocking READ killSwitchBlocking NOTIFY changed)
    Q_PROPERTY(int triedCount READ triedCount NOTIFY changed)
public:
    using RunResult = vpn::RunResult;
    using OptionalResult = std::optional<vpn::RunResult>;

    static constexpr int kBatchSize = 3;
    static constexpr Duration kNoNetworkRetryWait = 3s;
    static constexpr Duration kAdoptedExitCheckBudget = 8s;

    // Everything the controller works with, given once by the composition
    // root and kept for the life of the process (nothing is owned).
    struct Collaborators {
        vpn::VpnEngine *engine = nullptr;          // none: the helper was not reachable at start-up
        std::optional<HelperAbsence> engineAbsence; // why there is no engine, when there is none
        KillSwitchControl *killSwitch = nullptr;   // the helper engine's kill switch, or none
        ServerSupply *servers = nullptr;           // required
        RunMetrics *metrics = nullptr;             // required
        LossHooks *lossWatcher = nullptr;          // required
        vpn::PublicIpChecker *publicIp = nullptr;  // required
        vpn::EngineOptions options;
        vpn::IpCheckEndpoints ipCheckEndpoints = vpn::IpCheckEndpoints::standard();
        std::optional<vpn::ServerProbe> probe;     // none: a probe on the clock below
        std::function<QCoro::Task<>()> requestPermission; // none: granted at once
        std::function<bool()> connectAllowed;      // none: always allowed
        Clock *clock = nullptr;                    // none: the system clock
    };

    explicit VpnController(Collaborators collaborators, QObject *parent = nullptr);
    ~VpnController() override;

    // Callbacks the composition root sets after construction; each optional.
    void setReportRefusal(std::function<void(vpn::EngineRefusalKind, bool atStart)> fn) { m_reportRefusal = std::move(fn); }
    void setReportTunnelLost(std::function<void(const QString &stage)> fn) { m_reportTunnelLost = std::move(fn); }
    void setSaveKillSwitchWish(std::function<void(bool)> fn) { m_saveKillSwitchWish = std::move(fn); }
    void setSaveAllowLanWish(std::function<void(bool)> fn) { m_saveAllowLanWish = std::move(fn); }

    // Connects. Each completes with the run's result, or none when nothing
    // was started (no engine, the gate refused, or cancelled before the run).
    QCoro::Task<OptionalResult> connectCountry(api::CountryInfo country);
    QCoro::Task<OptionalResult> quickConnect(api::QuickConnectPlan plan);
    QCoro::Task<OptionalResult> connectProfile(ImportedProfile profile, std::optional<vpn::VpnCredentials> credentials);
    // The home screen's country tap: leaves a run connecting elsewhere first.
    QCoro::Task<OptionalResult> switchCountry(api::CountryInfo country);
    // Repeats the last target.
    QCoro::Task<OptionalResult> retry();
    // Cancels the run under way while connecting.
    Q_INVOKABLE void cancel(const QString &why);
    // The connect gate; refusals are logged.
    bool mayStart(const QString &label);

    // The user's disconnect (also the server-block reaction).
    QCoro::Task<> disconnect();
    // Leaves `finished`, releasing a kill switch kept after a loss.
    Q_INVOKABLE void dismiss();
    // Called once right after construction: takes over a tunnel that the
    // helper still runs when the metrics show an open session of a fleet
    // server, else closes the open sessions.
    bool adoptRunningTunnel();

    // The user's wishes; they do nothing without a helper engine.
    void setKillSwitch(bool wanted);
    // False when the helper did not take the change: the wish and the
    // stored setting are back to the previous value.
    QCoro::Task<bool> setAllowLan(bool allow);
    // The debug tools' options; refused while a run or tunnel is around.
    bool applyDebugOptions(std::optional<vpn::VerifyPolicy> verify, std::optional<int> batchSize);

    // The session's country with that code, or a placeholder without servers.
    api::CountryInfo targetFor(const QString &code) const;
    QStringList quickCountriesInSession() const;
    std::optional<api::QuickConnectPlan> quickTarget() const;
    // The runner of fleet runs, built on first use.
    vpn::AttemptRunner &attemptRunner();

    // Fields.
    VpnPhase phase() const { return m_phase; }
    QString phaseName() const { return vpnPhaseName(m_phase); }
    vpn::VpnEngine *engine() const { return m_engine; }
    KillSwitchControl *killSwitch() const { return m_killSwitch; }
    bool available() const { return m_engine != nullptr; }
    // Why there is no engine (none while there is one, or when not known).
    std::optional<HelperAbsence> engineAbsence() const { return m_engine ? std::nullopt : m_engineAbsence; }
    bool running() const { return m_runFuture.has_value(); }
    const std::optional<api::CountryInfo> &target() const { return m_target; }
    const std::optional<ImportedProfile> &ownProfile() const { return m_ownProfile; }
    const std::optional<api::QuickConnectPlan> &quickPlan() const { return m_quickPlan; }
    const std::optional<vpn::VpnCredentials> &credentials() const { return m_credentials; }
    const std::optional<RunId> &runId() const { return m_runId; }
    const std::optional<vpn::RunProgress> &lastProgress() const { return m_lastProgress; }
    const std::optional<RunResult> &lastResult() const { return m_lastResult; }
    const std::optional<vpn::EngineRefusalKind> &lastRunRefusal() const { return m_lastRunRefusal; }
    const std::optional<vpn::TunnelState> &linkState() const { return m_linkState; }
    const std::optional<QString> &lostStage() const { return m_lostStage; }
    bool adopted() const { return m_adopted; }
    bool adoptedChecking() const { return m_adoptedChecking; }
    const std::optional<QString> &adoptedExitIp() const { return m_adoptedExitIp; }
    bool adoptedVerified() const { return m_adoptedVerified; }
    const vpn::EngineOptions &engineOptions() const { return m_options; }
    int batchSize() const { return m_batchSize; }
    vpn::PublicIpChecker &publicIp() const { return *m_publicIp; }
    RunMetrics &metrics() const { return *m_metrics; }

    // Derived values.
    bool verified() const;
    bool verifying() const;
    std::optional<QString> exitIp() const;
    QString exitIpText() const { return exitIp().value_or(QString()); }
    std::optional<QString> verifiedExitIp() const;
    int triedCount() const;
    bool tunnelActive() const;
    QString stateLabel() const;
    bool busy() const;
    std::pair<VpnPhase, bool> vpnPhaseAndActive() const { return {m_phase, tunnelActive()}; }
    bool killSwitchBlocking() const;
    std::optional<SessionCause> lostCause() const;
    std::optional<vpn::TunnelSnapshot> monitorSnapshot() const;

    // The state for the automation API and the debug tools.
    Json toJson() const;

signals:
    void changed();

private:
    using Runner = std::shared_ptr<vpn::AttemptRunner>;

    QCoro::Task<OptionalResult> remember(QCoro::Task<OptionalResult> connect);
    QCoro::Task<OptionalResult> runTarget(vpn::VpnEngine &engine, QString country, vpn::CandidateSource source,
                                          Runner runner, QString description, std::optional<QString> profileId,
                                          std::optional<api::QuickConnectPlan> quick);
    Runner cachedRunner();

    QCoro::Task<std::optional<vpn::ServerCandidate>> countryCandidate(std::shared_ptr<bool> asked, QString code);
    struct QuickWalk {
        api::QuickConnectPlan plan;
        int position = 0;
        qint64 taken = 0;
    };
    QCoro::Task<std::optional<vpn::ServerCandidate>> quickCandidate(std::shared_ptr<QuickWalk> walk);
    QCoro::Task<std::optional<api::NextServerAnswer>> askQuickServer(QString code, bool first);
    bool sessionHasCountry(const QString &code) const;

    void onRunProgress(const vpn::RunProgress &progress, vpn::VpnEngine &engine, quint64 run);
    void startMonitor(vpn::VpnEngine &engine, std::optional<Instant> connectedAt);
    QCoro::Task<> stopMonitor();
    void onTunnelSnapshot(const vpn::TunnelSnapshot &snapshot);
    QCoro::Task<> onTunnelLost(vpn::TunnelSnapshot snapshot);
    QCoro::Task<> tunnelDown(QString why);
    QCoro::Task<> checkAdoptedExit();
    void clearAdoption();
    void onRefusal(const vpn::EngineRefusal &refusal);
    void onVerdict(const RunId &id, const EndVerdict &verdict);
    void keepKillSwitch(bool keep);

    // Collaborators.
    vpn::VpnEngine *m_engine;
    std::optional<HelperAbsence> m_engineAbsence;
    KillSwitchControl *m_killSwitch;
    ServerSupply *m_servers;
    RunMetrics *m_metrics;
    LossHooks *m_lossWatcher;
    vpn::PublicIpChecker *m_publicIp;
    vpn::EngineOptions m_options;
    int m_batchSize = kBatchSize;
    vpn::IpCheckEndpoints m_endpoints;
    Clock *m_clock;
    vpn::ServerProbe m_probe;
    std::function<QCoro::Task<>()> m_requestPermission;
    std::function<bool()> m_connectAllowed;
    std::function<void(vpn::EngineRefusalKind, bool)> m_reportRefusal;
    std::function<void(const QString &)> m_reportTunnelLost;
    std::function<void(bool)> m_saveKillSwitchWish;
    std::function<void(bool)> m_saveAllowLanWish;

    // Targets and the run.
    std::optional<api::CountryInfo> m_target;
    std::optional<ImportedProfile> m_ownProfile;
    std::optional<api::QuickConnectPlan> m_quickPlan;
    std::optional<vpn::VpnCredentials> m_credentials;
    std::optional<RunId> m_runId;
    std::optional<CancelToken> m_cancelToken;
    quint64 m_runSeq = 0; // names the run whose token is m_cancelToken
    Runner m_runner;
    Runner m_cachedRunner;
    std::optional<SharedFuture<RunResult>> m_runFuture;
    std::optional<SharedFuture<OptionalResult>> m_connectFuture;
    quint64 m_connectSeq = 0;

    // Tunnel life.
    VpnPhase m_phase = VpnPhase::idle;
    std::optional<vpn::RunProgress> m_lastProgress;
    std::optional<RunResult> m_lastResult;
    std::optional<vpn::EngineRefusalKind> m_lastRunRefusal;
    std::unique_ptr<vpn::TunnelMonitor> m_monitor;
    vpn::Subscription m_monitorSubscription;
    std::optional<vpn::TunnelState> m_linkState;
    std::optional<QString> m_lostStage;
    // A loss teardown is under way: its stops keep the kill switch, and the
    // run it cancels cannot end the phase before the teardown does.
    bool m_lossTeardown = false;
    bool m_adopted = false;
    bool m_adoptedChecking = false;
    std::optional<QString> m_adoptedExitIp;
    bool m_adoptedVerified = false;
    quint64 m_adoption = 0; // bumped whenever the adoption facts are cleared
    vpn::Subscription m_refusals;
};

} // namespace lumaris::app
