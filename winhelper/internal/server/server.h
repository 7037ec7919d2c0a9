#pragma once
// The loopback server the app talks to: one JSON object per line each way.
// Exactly one app connection is active, and only it hears the tunnel's
// events. A newer authorised connection takes over when it is the same
// user's (the app started again) or root's, or when the active user has no
// tunnel and no kill switch up; otherwise it is refused with the reason, so
// that no user of the machine ends another's protection. When the active
// connection ends, the tunnel stops and the kill switch goes, so nothing the
// app asked for outlives it.

#include "helperlog/structured_log.h"
#include "server/app_socket.h"
#include "server/subordinate_ids.h"
#include "proto/event.h"
#include "proto/request.h"
#include "tunnel/manager.h"

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>
#include <lumaris_base/log_throttle.h>

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace lumaris::helper::server {

// An admitted peer: its program's full image path and the user behind its
// socket (none when that is not known).
struct AppPeer {
    QString image;
    std::optional<quint32> user;
};

// Decides whether a connected peer is the app: gives the admitted peer, or
// raises an error that refuses the connection. The connection outlives the
// wait.
class Authorizer {
public:
    virtual ~Authorizer() = default;
    virtual QCoro::Task<AppPeer> allow(const AppSocket &connection) = 0;
};

// A refused peer. `user` is the user behind it when known: refusals are
// logged per user (the owner of a subordinate id counts as that user), at
// most one line per user in kRefusalLogWindow.
class PeerRefusal : public Error {
public:
    explicit PeerRefusal(QString text, std::optional<quint32> user = std::nullopt)
        : Error(std::move(text)), m_user(user)
    {
    }
    std::optional<quint32> user() const { return m_user; }

private:
    std::optional<quint32> m_user;
};

using DiagnoseFn = std::function<QCoro::Task<proto::Diagnosis>()>;

// At most this many accepted connections wait for the authoriser; more wait
// in the listener's queue (and the system's) until checks are done.
constexpr int kMaxUncheckedConnections = 64;
// While more than this waits to be written to an app that does not read,
// its next request is not read.
constexpr qint64 kMaxUnsentBytes = 1 << 20;
// How long the last replies of an ending connection may take to go out.
constexpr Duration kCloseGrace = std::chrono::seconds(5);
// Refused peers are logged once per user in this time, with a count, and
// in all at most kMaxRefusalLines lines in it (one more line counts the rest).
constexpr Duration kRefusalLogWindow = std::chrono::seconds(10);
constexpr int kMaxRefusalLines = 8;
// What a newer connection of another user is told while the active user's
// tunnel or kill switch is up (result "kind" kInUseKind), before it is closed.
inline constexpr char kInUseError[] = "the VPN is in use by another user of this computer";
inline constexpr char kInUseKind[] = "in_use";

class Server {
public:
    struct Options {
        tunnel::Manager *mgr = nullptr;
        std::shared_ptr<Authorizer> auth;
        QString version;
        std::shared_ptr<StructuredLog> logger;
        DiagnoseFn diagnose; // none: an empty diagnosis
        Clock *clock = nullptr; // none: the system clock
        // Whose subordinate ids are whose; none: each id is a user of its own.
        std::shared_ptr<SubordinateIds> owners;
    };

    explicit Server(Options options);
    ~Server();

    // Accepts connections until the listener is closed (returns normally)
    // or fails (raises its error).
    QCoro::Task<> serve(AppListener &listener);
    // Closes the listener (serve() then returns) and every app connection.
    // Connection tasks end on the event loop afterwards; the server must
    // outlive them (connections() == 0).
    void close();
    int connections() const { return int(m_clients.size()); }

private:
    struct Client;

    void takeConnections();
    QCoro::Task<> handle(AppSocket *connection);
    // Whether a newer connection of `user` may take over from the active one.
    bool mayTakeOver(const std::optional<quint32> &user) const;
    void logRefusal(const AppSocket &connection, std::optional<quint32> user, const QString &text);
    QCoro::Task<> serveRequest(std::shared_ptr<Client> client, proto::Request request);
    proto::Event hello() const;
    static void write(Client &client, const proto::Event &event);
    const StructuredLog &log() const { return *m_opt.logger; }

    Options m_opt;
    std::shared_ptr<Client> m_active;
    std::vector<Client *> m_clients; // every connection being served
    int m_unchecked = 0;             // connections waiting for the authoriser
    bool m_taking = false;
    std::unique_ptr<LogThrottle> m_refusals;
    // The wind-down of an ended app connection (its tunnel stopping, the kill
    // switch going): a newer connection gets its hello at once, its requests
    // after the wind-down.
    AsyncMutex m_windDown;
    QPointer<AppListener> m_listener;
    Promise<void> m_closed;
};

} // namespace lumaris::helper::server
