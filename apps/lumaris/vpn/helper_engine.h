#pragma once
// The app's side of the helper service: one loopback TCP connection with one
// JSON object per line each way. Requests wait for their "result" in the order
// they were sent; OpenVPN's stages, log lines, traffic and the kill-switch
// state arrive as events in between and become the engine's streams.

#include "helper_absence.h"
#include "helper_diagnosis.h"
#include "helper_owner_check.h"

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/json.h>
#include <lumaris_base/log.h>
#include <lumaris_vpn/vpn_engine.h>

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace lumaris::app {

// Given to a request that still waited when a newer one was sent.
class SupersededError : public Error {
public:
    SupersededError() : Error(QStringLiteral("superseded")) {}
};

// The link to the helper failed: the connect was refused or failed, the
// listener is not the real helper, or the connection closed. A start that
// meets it is refused as `unavailable`.
class HelperLinkError : public Error {
public:
    using Error::Error;
};

// The group whose members the installed helper serves, besides root.
inline constexpr char kHelperGroup[] = "lumaris";

// Whether this process's user is root or, by the user database (as the
// helper asks it), a member of `group`.
bool userInHelperGroup(const QString &group = QString::fromLatin1(kHelperGroup));

// `connecting` .. `disconnecting`: a tunnel exists or is being worked on.
bool isActiveStage(vpn::EngineStage stage);

// The engine stage of an OpenVPN state name as the helper sends it (exact,
// case-sensitive); `unknown` for anything else.
vpn::EngineStage stageFromOpenVpnState(const QString &raw);

// The extra facts of one helper "stage" event; `pending` is the engine's
// commandPending as it was before the event.
std::optional<vpn::StageInfo> stageInfoOf(const QString &raw, const std::optional<QString> &detail, bool pending,
                                          const Json &event);

// The refusal kind of a start that the helper answered without "ok".
vpn::EngineRefusalKind classifyRefusal(const std::optional<QString> &error, const std::optional<QString> &kind,
                                       const std::optional<QString> &lastStoppedDetail);

// The refusal kind of a request that failed: time-outs, link failures, other.
vpn::EngineRefusalKind refusalKindOfFailure(std::exception_ptr error);

class HelperEngine : public vpn::VpnEngine {
    Q_OBJECT
public:
    static constexpr quint16 kDefaultPort = 47811;
    static constexpr Duration kRequestTimeout = std::chrono::seconds(40);
    static constexpr Duration kDiagnoseTimeout = std::chrono::seconds(3);
    static constexpr Duration kHelloTimeout = std::chrono::seconds(2);
    // While the kill switch is to be asked for again, how often a helper
    // that went away is looked for.
    static constexpr Duration kHelperLookInterval = std::chrono::milliseconds(200);

    struct Options {
        QHostAddress address = QHostAddress(QHostAddress::LocalHost);
        quint16 port = kDefaultPort;
        // Reply, diagnose and hello time limits run on it; the system clock when none.
        Clock *clock = nullptr;
        // Who may listen on the port: by default what the build's mode allows.
        HelperOwnerPolicy ownerPolicy = HelperOwnerPolicy::forMode(AppFlavor::current().mode());
        // Whether this user is one the helper serves (root or a member of its
        // group); read when the helper closes the connection before its hello.
        std::function<bool()> userAdmitted = [] { return userInHelperGroup(); };
    };

    HelperEngine();
    explicit HelperEngine(Options options);
    ~HelperEngine() override;

    // --- the engine contract
    // Sends "start"; always completes with true (refusals go to lastRefusal and
    // an ERROR stage).
    QCoro::Task<bool> start(std::optional<vpn::VpnCredentials> credentials, QString label, QString profile) override;
    // Sends "stop" when a connection is open or being opened (then after the
    // requests already waiting for it); completes when the helper has
    // answered or the request failed. Carries "keep_kill_switch" while the
    // kill switch is being kept (keepKillSwitchOnce).
    QCoro::Task<> stop() override;
    vpn::EngineStage stage() const override { return m_stage; }
    std::optional<vpn::EngineRefusal> lastRefusal() const override { return m_lastRefusal; }
    QCoro::Task<std::optional<QString>> lastError() override;
    bool commandPending() const override { return m_commandPending; }
    std::optional<QString> tunnelDnsProblem() const override { return m_tunnelDnsProblem; }

    // --- the link
    // The open connection, opening (and checking) it first when there is none.
    // Callers that find no connection at the same moment share one attempt.
    QCoro::Task<QTcpSocket *> connect();
    // Sends one request ("op" and its keys) and waits for its "result" event.
    QCoro::Task<Json> request(Json fields);
    // Completes with the first hello of the current connection.
    SharedFuture<void> hello() const { return m_helloWaiter.future(); }
    const std::optional<QString> &helperVersion() const { return m_helperVersion; }
    // The helper closed the last connection before its hello: what it said
    // first ("in_use", or empty when nothing); none otherwise.
    const std::optional<QString> &closedBeforeHello() const { return m_closedBeforeHello; }
    bool isConnected() const { return m_socket != nullptr; }

    // --- the kill switch and the local network
    bool killSwitchActive() const { return m_killSwitchActive; }
    // The user's wish, sent with each start (true at first).
    bool killSwitchWanted() const { return m_killSwitchWanted; }
    // Not wanted any more also ends asking for it again.
    void setKillSwitchWanted(bool wanted);
    // The helper went away (crashed, restarted) while its kill switch was
    // on: the engine looks for it every kHelperLookInterval and, once it is
    // back, asks for the kill switch ("block") before anything else. Ends
    // with that answer, a release, a stop that does not keep the kill
    // switch, or the wish turned off.
    bool restoringKillSwitch() const { return m_restoreKillSwitch; }
    bool allowLan() const { return m_allowLan; }
    // Records the local-network wish and sends "settings" at once; false
    // when the helper refused it or it could not be sent, and the wish is
    // back to what it was.
    QCoro::Task<bool> setAllowLan(bool allow);
    // Asks the helper to remove its kill switch when it is installed; also
    // ends keeping it for a teardown.
    QCoro::Task<> releaseKillSwitch();
    // Keeps the kill switch through the teardown that follows a tunnel loss:
    // every stop carries "keep_kill_switch" (also the retry after a stop that
    // did not finish) until a stop has been answered, nothing was left to
    // stop, the next start, or releaseKillSwitch.
    void keepKillSwitchOnce();
    // On: keepKillSwitchOnce. Off: ends the keeping at once (the teardown is
    // over, or the user no longer wants the kill switch).
    void setKeepKillSwitch(bool keep);
    bool keepingKillSwitch() const { return m_keepKillSwitch; }

    // The helper's diagnosis, or none when it gave none within 3 s.
    QCoro::Task<std::optional<HelperDiagnosis>> diagnose();

signals:
    // The new value of killSwitchActive, each time it changes.
    void killSwitchChanges(bool active);

private:
    struct CaughtAnswer {
        std::optional<Json> reply;
        std::exception_ptr failure;
    };
    QCoro::Task<CaughtAnswer> requestCaught(Json fields);
    struct PendingHelperRequest {
        Promise<Json> reply;
        bool abandoned = false;
        // A start or stop: settings and release never give it up.
        bool command = false;
        // The kill switch asked for again: no newer request gives it up.
        bool restore = false;
    };

    QCoro::Task<QTcpSocket *> openConnection();
    // The first request on a connection to a helper that came back.
    void askForKillSwitchAgain();
    QCoro::Task<> lookForHelper();
    QCoro::Task<> awaitBlockAnswer(std::shared_ptr<PendingHelperRequest> entry);
    void write(const Json &fields);
    void onReadable(QTcpSocket *socket);
    void onEnded(QTcpSocket *socket);
    // Hands complete lines of the buffer to onLine; with `atEnd` also the
    // unterminated rest. False when the connection went away meanwhile.
    bool drainLines(QTcpSocket *socket, bool atEnd);
    void onLine(const QString &line);
    void onClosed(QTcpSocket *socket);
    void onHello(const Json &event);
    void onStage(const Json &event);
    void onTraffic(const Json &event);
    void onKillSwitch(const Json &event);
    void onDiagnosis(const Json &event);
    void onResult(const Json &event);
    void emitStage(const QString &raw, const std::optional<QString> &detail, std::optional<vpn::StageInfo> info,
                   std::optional<vpn::EngineStage> stage = std::nullopt);
    void setKillSwitchActive(bool active);

    Options m_options;
    Clock *m_clock;
    QTcpSocket *m_socket = nullptr;
    QByteArray m_buffer;
    SharedFuture<QTcpSocket *> m_connecting;
    Promise<void> m_helloWaiter;
    std::shared_ptr<Promise<HelperDiagnosis>> m_diagnosisWaiter;
    std::deque<std::shared_ptr<PendingHelperRequest>> m_pending;

    std::optional<QString> m_helperVersion;
    QString m_refusedKind; // what the helper said before closing instead of its hello
    std::optional<QString> m_closedBeforeHello;
    std::optional<QString> m_lastError;
    std::optional<vpn::EngineRefusal> m_lastRefusal;
    bool m_commandPending = false;
    std::optional<QString> m_lastStoppedDetail;
    std::optional<vpn::TrafficSample> m_lastTraffic;
    vpn::EngineStage m_stage = vpn::EngineStage::idle;
    bool m_killSwitchActive = false;
    bool m_killSwitchWanted = true;
    bool m_allowLan = false;
    quint64 m_allowLanChange = 0;
    bool m_keepKillSwitch = false;
    quint64 m_keepGeneration = 0;
    bool m_restoreKillSwitch = false;
    bool m_lookingForHelper = false;
    std::optional<QString> m_tunnelDnsProblem;
};

// The engine, or why there is none.
struct HelperStart {
    std::shared_ptr<HelperEngine> engine;
    std::optional<HelperAbsence> absence; // set exactly when there is no engine
};

// Builds the engine at start-up and checks that the helper says hello within
// 2 s. Logs the outcome on `logger`, tells `report` "ok" or
// "helper_unreachable", and completes with the engine or why there is none.
QCoro::Task<HelperStart> startHelperEngine(const Logger &logger, std::function<void(const QString &)> report,
                                           HelperEngine::Options options = {});

} // namespace lumaris::app
