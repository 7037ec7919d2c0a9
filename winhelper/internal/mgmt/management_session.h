#pragma once
// The management conversation of one OpenVPN session: the connection once
// OpenVPN has attached, the command queue (each command carries its own reply
// handler, so replies pair with commands in order), and the reader that turns
// OpenVPN's messages into protocol events, answers the credential request and
// repeats "hold release" until the first state arrives.
//
// The user name and password given here only ever travel to OpenVPN as
// management commands: they are never logged, traced or put into an event
// (every text of OpenVPN's that is traced or reported is scrubbed of them,
// in case OpenVPN quotes them back).

#include "management_line.h"
#include "helperlog/structured_log.h"
#include "proto/event.h"

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>

#include <QTcpSocket>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace lumaris::helper::mgmt {

using namespace std::chrono_literals;

constexpr Duration kHoldReleaseInterval = 1s;
constexpr int kHoldReleaseRepeats = 15;
// OpenVPN holds again at every restart ("soft" SIGUSR1: a name that does not
// resolve, a server that does not answer). Released at once, a connect that
// fails fast restarts hundreds of times a second. So only the first hold is
// released at once; each later one waits for what OpenVPN itself would have
// paused ("Waiting for hold release:<seconds>") and at least for a back-off
// of 1, 2, 4 ... s up to kMaxHoldBackoff, which starts over once a tunnel
// is CONNECTED.
constexpr Duration kFirstHoldBackoff = 1s;
constexpr Duration kMaxHoldBackoff = 60s;
// OpenVPN's own pause is waited for up to a day: the number comes from its
// line, and a longer one would no longer fit a duration's ticks.
constexpr std::chrono::seconds kLongestOpenvpnPause = std::chrono::hours(24);
inline constexpr char kNotAttached[] = "management not attached";

struct Credentials {
    QString username;
    QString password;
};

// A text of OpenVPN's (a management line, a line of its output) without the
// credentials: the user name and password as given and as a management
// command carries them are replaced by "<redacted>", and whatever OpenVPN
// echoes of a command it received ("MANAGEMENT: CMD '<command>'") becomes
// "[...]" unless it is one of the helper's plain commands. OpenVPN echoes
// the credential commands as it read them, without control characters and
// in pieces when they are long, so no search for the values alone catches
// every echo.
QByteArray scrubCredentials(QByteArray text, const Credentials &credentials);
QString scrubCredentials(const QString &text, const Credentials &credentials);

// Called with the "SUCCESS:"/"ERROR:" reply of one command.
using ReplyHandler = std::function<void(const ManagementLine &reply)>;

struct ConversationHooks {
    // Receives every event of the conversation (stages, logs, traffic).
    std::function<void(const proto::Event &)> onEvent;
    // The manager's connected actions: run for each state that is exactly
    // "CONNECTED", before its stage event, and awaited before the next line
    // is handled. May be empty.
    std::function<QCoro::Task<>()> onConnected;
};

// How the reader ended.
struct ReadOutcome {
    enum class End {
        closed,    // end of stream, or the connection was closed on our side
        readError, // the connection failed while it was open
        tooLong,   // a line over kMaxManagementLine
    };
    End end = End::closed;
    QString error; // readError, tooLong: the reason

    // The reader failed on an open connection. OpenVPN may still run then
    // (as it may after a plain end it did not cause by exiting), with nobody
    // left to hear it: the manager ends a session whose reader returned
    // while its process still runs.
    bool failed() const { return end != End::closed; }
};

// Made with std::make_shared: read() keeps its session alive until the
// connection ends.
class ManagementSession : public std::enable_shared_from_this<ManagementSession> {
public:
    struct Options {
        bool trace = false; // log every line but byte counts, and traced commands
        std::shared_ptr<StructuredLog> log;
        Clock *clock = &systemClock();
    };

    ManagementSession(Credentials credentials, Options options);
    ~ManagementSession();
    ManagementSession(const ManagementSession &) = delete;
    ManagementSession &operator=(const ManagementSession &) = delete;

    // Stores OpenVPN's management connection (after accept).
    void attach(std::unique_ptr<QTcpSocket> connection);
    bool attached() const;

    // Writes each command with "\n" in one write, in order, stopping at the
    // first write error; each sent command gets its own entry in the reply
    // queue (handler, or the default: a failed reply is logged WARN
    // "management command failed" and reported as a "MGMT ERROR <text>" log
    // event). Without a connection: kNotAttached. Never traced: credential
    // commands and "signal SIGTERM" go this way.
    std::optional<QString> send(const QStringList &commands, ReplyHandler onReply = {});
    // The same, logged INFO "mgmt >>" lines=<commands> first when tracing.
    std::optional<QString> sendTraced(const QStringList &commands, ReplyHandler onReply = {});

    // The conversation; returns when the connection ends. Sends "state on",
    // "bytecount 1", "log on", "hold release", starts the hold-release
    // repeater and handles each line. Call once, after attach().
    QCoro::Task<ReadOutcome> read(ConversationHooks hooks);

    // Completes at the first state line, or when the reader ends.
    SharedFuture<void> firstState() const { return m_firstState.future(); }

    // Closes the connection (which ends read()); safe to call at any time.
    void close();

private:
    void handleReply(const ManagementLine &line);
    void reportFailedReply(const ManagementLine &line);
    void startHoldReleaseRepeater();
    void onHold(const QString &text);
    QString scrubbed(const QString &text) const;

    Credentials m_credentials;
    Options m_options;
    std::unique_ptr<QTcpSocket> m_conn;
    std::deque<ReplyHandler> m_pendingReplies;
    std::function<void(const proto::Event &)> m_onEvent;
    Promise<void> m_firstState;
    TimerHandle m_repeater;
    int m_repeats = 0;
    int m_holds = 0;        // hold lines seen
    int m_delayedHolds = 0; // holds released after a wait since the last CONNECTED
    TimerHandle m_holdRelease;
};

} // namespace lumaris::helper::mgmt
