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
#include <lumaris_base/socket_owner.h>

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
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

// Maps the peer's end of the connection to the processes holding it and
// compares their program images with the installed app's (exactly, after
// lexical cleaning: Linux paths are case-sensitive). In development mode any
// local program passes the first steps and is accepted.
//
// Finding the holders means reading every process's descriptors, so the
// connections that arrive in one turn of the event loop are looked up
// together, in one pass: a burst of connections costs one pass, not one each.
class ProcessAuthorizer final : public Authorizer {
public:
    ProcessAuthorizer(QStringList apps, bool dev);
    ~ProcessAuthorizer() override;
    QCoro::Task<QString> allow(const AppSocket &connection) override;
    // Passes over the system's sockets and descriptors so far.
    int lookups() const { return m_lookups; }

private:
    struct Waiting {
        lumaris::SocketEnds ends;
        Promise<std::vector<qint64>> owners;
    };
    void lookUp();

    QStringList m_apps;
    bool m_dev;
    std::vector<Waiting> m_waiting;
    std::unique_ptr<QObject> m_context; // receives the batch's timer; gone with the authoriser
    int m_lookups = 0;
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

class Server {
public:
    struct Options {
        tunnel::Manager *mgr = nullptr;
        std::shared_ptr<Authorizer> auth;
        QString version;
        std::shared_ptr<StructuredLog> logger;
        DiagnoseFn diagnose; // none: an empty diagnosis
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
    // The wind-down of an ended app connection (its tunnel stopping, the kill
    // switch going): a newer connection gets its hello at once, its requests
    // after the wind-down.
    AsyncMutex m_windDown;
    QPointer<AppListener> m_listener;
    Promise<void> m_closed;
};

} // namespace lumaris::helper::server
