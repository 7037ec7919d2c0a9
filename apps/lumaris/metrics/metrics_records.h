#pragma once
// The records of the app's connect history: one ConnectRun per connect the
// user starts, one AttemptRecord per server tried and, when the run
// connected, the SessionRecord of the tunnel that followed with its
// reconnects, the circumstances of a loss and the classified end. Their JSON
// keys are the vocabulary of every reader of the history (the metrics file,
// the mapper, the usage ledger, the statistics, the screens).

#include <lumaris_base/json.h>
#include <lumaris_base/time.h>

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <optional>
#include <utility>

namespace lumaris::vpn {
class ConnectAttempt;
}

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
// Whether a session's end still waits for its classification.
enum class CauseState { pending, done };
// What sent the tunnel into reconnecting.
enum class ReconnectTrigger {
    pingRestart,
    connectionReset,
    tlsError,
    networkChange,
    networkUnreachable,
    noNetwork,
    serverPoll,
    other,
    unknown,
};
// How a reconnect ended; absent while it is still open.
enum class ReconnectResult { recovered, lost, stopped };
enum class ScreenState { on, off, unknown };
enum class PowerState { normal, saver, idle, unknown };
// Whether the physical uplink at a loss was the one the tunnel ran over.
enum class NetState { same, changed, unknown };
// Whether the tunnel carried next to nothing in the minute before a loss.
enum class IdleState { yes, no, unknown };
// A platform stop notice (none on this platform; kept when read).
enum class OffNotice { posted, blocked, skippedForeground, none };
// Telemetry tags only: a loss compared with the previous one of its kind,
// the size class of the destination, how a lost session was followed.
enum class AgainState { first, sameRange, otherRange };
enum class DestSize { small, big, other };
enum class GapHow { tap, none };

// Each enumeration's value names, in declared order.
template <class E> struct NameTable;
#define LUMARIS_METRICS_NAMES(Type, ...)                                                                               \
    template <> struct NameTable<Type> {                                                                               \
        static constexpr auto values = std::to_array<std::pair<Type, const char *>>({__VA_ARGS__});                    \
    };
LUMARIS_METRICS_NAMES(SessionEnd, {SessionEnd::user, "user"}, {SessionEnd::lost, "lost"},
                      {SessionEnd::appClosed, "appClosed"})
LUMARIS_METRICS_NAMES(CauseEnd, {CauseEnd::user, "user"}, {CauseEnd::external, "external"}, {CauseEnd::lost, "lost"},
                      {CauseEnd::appClosed, "appClosed"})
LUMARIS_METRICS_NAMES(SessionCause, {SessionCause::app, "app"}, {SessionCause::notification, "notification"},
                      {SessionCause::revoked, "revoked"}, {SessionCause::swiped, "swiped"},
                      {SessionCause::retryExhausted, "retryExhausted"}, {SessionCause::authFailed, "authFailed"},
                      {SessionCause::engineExit, "engineExit"}, {SessionCause::engineDied, "engineDied"},
                      {SessionCause::helperGone, "helperGone"}, {SessionCause::other, "other"},
                      {SessionCause::killed, "killed"}, {SessionCause::unknown, "unknown"})
LUMARIS_METRICS_NAMES(SeenWhen, {SeenWhen::live, "live"}, {SeenWhen::late, "late"}, {SeenWhen::later, "later"})
LUMARIS_METRICS_NAMES(CauseState, {CauseState::pending, "pending"}, {CauseState::done, "done"})
LUMARIS_METRICS_NAMES(ReconnectTrigger, {ReconnectTrigger::pingRestart, "pingRestart"},
                      {ReconnectTrigger::connectionReset, "connectionReset"},
                      {ReconnectTrigger::tlsError, "tlsError"}, {ReconnectTrigger::networkChange, "networkChange"},
                      {ReconnectTrigger::networkUnreachable, "networkUnreachable"},
                      {ReconnectTrigger::noNetwork, "noNetwork"}, {ReconnectTrigger::serverPoll, "serverPoll"},
                      {ReconnectTrigger::other, "other"}, {ReconnectTrigger::unknown, "unknown"})
LUMARIS_METRICS_NAMES(ReconnectResult, {ReconnectResult::recovered, "recovered"}, {ReconnectResult::lost, "lost"},
                      {ReconnectResult::stopped, "stopped"})
LUMARIS_METRICS_NAMES(ScreenState, {ScreenState::on, "on"}, {ScreenState::off, "off"},
                      {ScreenState::unknown, "unknown"})
LUMARIS_METRICS_NAMES(PowerState, {PowerState::normal, "normal"}, {PowerState::saver, "saver"},
                      {PowerState::idle, "idle"}, {PowerState::unknown, "unknown"})
LUMARIS_METRICS_NAMES(NetState, {NetState::same, "same"}, {NetState::changed, "changed"}, {NetState::unknown, "unknown"})
LUMARIS_METRICS_NAMES(IdleState, {IdleState::yes, "yes"}, {IdleState::no, "no"}, {IdleState::unknown, "unknown"})
LUMARIS_METRICS_NAMES(OffNotice, {OffNotice::posted, "posted"}, {OffNotice::blocked, "blocked"},
                      {OffNotice::skippedForeground, "skippedForeground"}, {OffNotice::none, "none"})
LUMARIS_METRICS_NAMES(AgainState, {AgainState::first, "first"}, {AgainState::sameRange, "sameRange"},
                      {AgainState::otherRange, "otherRange"})
LUMARIS_METRICS_NAMES(DestSize, {DestSize::small, "small"}, {DestSize::big, "big"}, {DestSize::other, "other"})
LUMARIS_METRICS_NAMES(GapHow, {GapHow::tap, "tap"}, {GapHow::none, "none"})
#undef LUMARIS_METRICS_NAMES

// The value name ("appClosed"), as files, logs and telemetry write it.
template <class E> QString nameOf(E value)
{
    for (const auto &[v, name] : NameTable<E>::values)
        if (v == value)
            return QString::fromLatin1(name);
    return QStringLiteral("?");
}
// The value of an exact name, or none (also for an unknown name).
template <class E> std::optional<E> fromName(QStringView name)
{
    for (const auto &[v, n] : NameTable<E>::values)
        if (name == QLatin1String(n))
            return v;
    return std::nullopt;
}

// The end kind every cause carries: one fixed table, used for "end2", the
// verdict's text, closing an open reconnect and the loss telemetry.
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

// One reconnect of a session.
struct ReconnectEpisode {
    qint64 atS = 0; // whole seconds from the session's start
    ReconnectTrigger trigger = ReconnectTrigger::unknown;
    std::optional<ReconnectResult> result; // none while the reconnect is open

    Json toJson() const;
    // None for an element that is not a valid episode.
    static std::optional<ReconnectEpisode> fromJson(const Json &value);
    bool operator==(const ReconnectEpisode &) const = default;
};

// The circumstances of a tunnel loss.
struct LossContext {
    ScreenState screen = ScreenState::unknown;
    PowerState power = PowerState::unknown;
    NetState net = NetState::unknown;
    IdleState idle = IdleState::unknown;

    Json toJson() const;
    // Missing or unknown names read as `unknown`; raises for a non-object.
    static LossContext fromJson(const Json &value);
    bool operator==(const LossContext &) const = default;
};

// One server attempt of a run.
struct AttemptRecord {
    static constexpr int kMaxSteps = 40;

    QString server; // "<proto>://<endpoint>"
    QString hash;
    qint64 attempt = 1;
    qint64 total = 1;
    qint64 offsetMs = 0;
    QString outcome; // the AttemptOutcome name
    qint64 totalMs = 0;
    bool judgedConnected = false;
    std::optional<qint64> probeMs;
    std::optional<bool> probeOk;
    std::optional<QString> probeFailure;
    std::optional<qint64> engineStartedMs;
    std::optional<qint64> connectedMs;
    std::optional<QString> verify;
    std::optional<qint64> verifyMs;
    bool dnsSlow = false;
    std::optional<QString> lastError;
    std::optional<QString> refusal;
    QStringList steps; // "+<ms>ms <text>", at most 40
    std::optional<QString> city;
    std::optional<QString> isp;
    std::optional<QString> region;
    std::optional<QString> connectionType;
    std::optional<double> uptime;
    std::optional<qint64> rttMs;
    std::optional<QString> country;

    // The record of an engine attempt of a run that started at `runStartedAt`.
    static AttemptRecord fromAttempt(const vpn::ConnectAttempt &attempt, Instant runStartedAt);
    // The protocol before "://" of the server text, or none.
    std::optional<QString> proto() const;

    // The summary form leaves out "steps", "last_error" and "refusal".
    Json toJson(bool summary = false) const;
    // Raises ApiParseException for a missing required key or a wrong type.
    static AttemptRecord fromJson(const Json &value);
    bool operator==(const AttemptRecord &) const = default;
};

// The tunnel session of a connected run.
struct SessionRecord {
    static constexpr int kMaxEpisodes = 20;

    QString server;
    Instant startedAt; // the tunnel's connect time
    Instant lastSeenAt;
    std::optional<Instant> endedAt; // none while open
    std::optional<SessionEnd> end;
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    qint64 peakInBps = 0;
    qint64 peakOutBps = 0;
    qint64 reconnects = 0;
    std::optional<QString> engineSid;
    bool engineRestarted = false;
    std::optional<CauseState> causeState;
    std::optional<CauseEnd> end2;
    std::optional<SessionCause> cause;
    std::optional<SeenWhen> seen;
    std::optional<Instant> tunnelEndedAt;
    std::optional<qint64> lifetimeS;
    QList<ReconnectEpisode> episodes; // oldest first
    std::optional<LossContext> lossContext;
    std::optional<OffNotice> notice;

    bool isOpen() const { return !endedAt; }
    // The last episode while it has no result.
    const ReconnectEpisode *openEpisode() const;
    // ("ended_at", else "last_seen_at") minus "started_at", whole seconds.
    qint64 durationS() const;
    qint64 bytesTotal() const { return bytesIn + bytesOut; }
    // Bytes per second over the whole session; 0 below one second.
    qint64 avgBps() const;

    Json toJson() const;
    // The summary's session object: "end" is "open" while it lasts.
    Json summaryJson() const;
    static SessionRecord fromJson(const Json &value);
    bool operator==(const SessionRecord &) const = default;
};

// One connect run.
struct ConnectRun {
    RunId id;
    QString country; // a code, or "custom" for an own profile
    Instant startedAt;
    QString appVersion;
    QString os;
    bool baselineCached = false;
    std::optional<QString> profile; // the own profile's id
    std::optional<QString> result;  // the ConnectorPhase name, or "interrupted"
    std::optional<QString> detail;
    std::optional<Instant> finishedAt;
    QList<AttemptRecord> attempts;
    std::optional<SessionRecord> session;
    // The quick-connect plan the run used; present with its order.
    std::optional<QString> quickOrder;
    QStringList quickCountries;
    qint64 quickPerCountry = 0;

    // The session's start minus the run's, in milliseconds; none without a session.
    std::optional<qint64> timeToConnectMs() const;
    // The last attempt whose outcome is "working".
    const AttemptRecord *lastWorkingAttempt() const;

    Json toJson() const;
    // What the upload list carries: no id, profile or detail, times cut to the minute.
    Json summary() const;
    // Raises ApiParseException (with the key's path) for a missing required
    // key, a value of the wrong type or a time that does not parse.
    static ConnectRun fromJson(const Json &value);
    bool operator==(const ConnectRun &) const = default;
};

// 16 lower-case hex digits from 8 bytes of the system's secure random source.
RunId newRunId();

} // namespace lumaris::app
