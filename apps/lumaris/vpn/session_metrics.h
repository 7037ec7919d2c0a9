#pragma once
// What the VPN controller tells the session metrics and asks of them: the
// run records it reads when it adopts a tunnel, the recorder's calls, the
// loss watcher's hooks and the stream of classified session ends. The
// metrics subsystem implements these two interfaces; memory_metrics.h holds
// a small in-memory implementation that records what it is told.

#include <lumaris_vpn/run_result.h>
#include <lumaris_vpn/tunnel_monitor.h>
#include <lumaris_vpn/vpn_engine.h>

#include <lumaris_base/json.h>
#include <lumaris_base/time.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::app {

// The metrics id of one connect run (16 lower-case hex digits); also the
// id of the session that follows it.
struct RunId {
    QString text;
    bool operator==(const RunId &) const = default;
};

// How a session ended as the app saw it.
enum class SessionEnd { user, lost, appClosed };
// The end kind a classified cause carries.
enum class CauseEnd { user, external, lost, appClosed };
// Why a session ended, as the session-end classifier found it.
enum class SessionCause {
    app,
    notification,
    revoked,
    swiped,
    retryExhausted,
    authFailed,
    engineExit,
    engineDied,
    helperGone,
    other,
    killed,
    unknown,
};
// When the end was classified.
enum class SeenWhen { live, late, later };

QString sessionEndName(SessionEnd end);
QString causeEndName(CauseEnd end);
QString sessionCauseName(SessionCause cause);
QString seenWhenName(SeenWhen seen);
// The end kind every cause carries (one fixed table).
CauseEnd causeEndOf(SessionCause cause);

// The classifier's verdict on one session.
struct EndVerdict {
    SessionCause cause = SessionCause::unknown;
    SeenWhen seen = SeenWhen::live;

    // "<end>/<cause>/<seen>".
    QString toString() const;
    // {"end", "cause", "seen"}.
    Json toJson() const;
    bool operator==(const EndVerdict &) const = default;
};

// One server attempt of a run, as the metrics keep it.
struct AttemptRecord {
    QString server; // "<proto>://<endpoint>"
    QString hash;
    int attempt = 1;
    int total = 1;
    QString outcome; // the AttemptOutcome name
    std::optional<QString> city;
    std::optional<QString> isp;
    std::optional<QString> region;
    std::optional<QString> connectionType;
    std::optional<double> uptime;
    std::optional<int> rttMs;
    std::optional<QString> country;

    static AttemptRecord fromAttempt(const vpn::ConnectAttempt &attempt);
};

// The tunnel session of a connected run.
struct SessionRecord {
    QString server;
    Instant startedAt; // the tunnel's connect time
    Instant lastSeenAt;
    std::optional<Instant> endedAt; // none while open
    std::optional<SessionEnd> end;
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    qint64 peakInBps = 0;
    qint64 peakOutBps = 0;
    int reconnects = 0;
    bool causePending = false;
};

// One connect run.
struct ConnectRun {
    RunId id;
    QString country;               // a code, or "custom" for an own profile
    Instant startedAt;
    bool baselineCached = false;
    std::optional<QString> profile; // the own profile's id
    QStringList quickCountries;
    std::optional<QString> quickOrder;
    qint64 quickPerCountry = 0;
    std::optional<QString> result; // the ConnectorPhase name
    std::optional<QString> detail;
    std::optional<Instant> finishedAt;
    QList<AttemptRecord> attempts;
    std::optional<SessionRecord> session;
};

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
// verdicts (delivered synchronously; the controller listens for the whole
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
    // The tunnel was lost; the watcher may follow the engine's stages for a while.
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
