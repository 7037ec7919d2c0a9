#pragma once
// The loopback server the app talks to: one JSON object per line each way.
// Exactly one app connection is active; a newer authorised connection takes
// over, and only the active one hears the tunnel's events. When the active
// connection ends, the tunnel stops and the kill switch goes, so nothing the
// app asked for outlives it.

#include "helperlog/structured_log.h"
#include "server/app_socket.h"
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

// Decides whether a connected peer is the app: gives the peer program's full
// image path, or raises an error that refuses the connection. The connection
// outlives the wait.
class Authorizer {
public:
    virtual ~Authorizer() = default;
    virtual QCoro::Task<QString> allow(const AppSocket &connection) = 0;
};

// A refused peer. `user` is the user behind it when known: refusals are
// logged per user, at most one line per user in kRefusalLogWindow.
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
// Refused peers are logged once per user in this time, with a count.
constexpr Duration kRefusalLogWindow = std::chrono::seconds(10);

class Server {
public:
    struct Options {
        tunnel::Manager *mgr = nullptr;
        std::shared_ptr<Authorizer> auth;
        QString version;
        std::shared_ptr<StructuredLog> logger;
        DiagnoseFn diagnose; // none: an empty diagnosis
        Clock *clock = nullptr; // none: the system clock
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
