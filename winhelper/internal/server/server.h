#pragma once
// The loopback server the app talks to: one JSON object per line each way.
// Exactly one app connection is active; a newer authorised connection takes
// over, and only the active one hears the tunnel's events. When the active
// connection ends, the tunnel stops and the kill switch goes, so nothing the
// app asked for outlives it.

#include "helperlog/structured_log.h"
#include "proto/event.h"
#include "proto/request.h"
#include "tunnel/manager.h"

#include <lumaris_base/async.h>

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
// image path, or raises an error that refuses the connection.
class Authorizer {
public:
    virtual ~Authorizer() = default;
    virtual QString allow(const QTcpSocket &connection) = 0;
};

// Maps the peer's end of the connection to the processes holding it and
// compares their program images with the installed app's (exactly, after
// lexical cleaning: Linux paths are case-sensitive). In development mode any
// local program passes the first steps and is accepted.
class ProcessAuthorizer final : public Authorizer {
public:
    ProcessAuthorizer(QStringList apps, bool dev);
    QString allow(const QTcpSocket &connection) override;

private:
    QStringList m_apps;
    bool m_dev;
};

using DiagnoseFn = std::function<QCoro::Task<proto::Diagnosis>()>;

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
    QCoro::Task<> serve(QTcpServer &listener);
    // Closes the listener (serve() then returns) and every app connection.
    // Connection tasks end on the event loop afterwards; the server must
    // outlive them (connections() == 0).
    void close();
    int connections() const { return int(m_clients.size()); }

private:
    struct Client;

    QCoro::Task<> handle(QTcpSocket *connection);
    QCoro::Task<> serveRequest(std::shared_ptr<Client> client, proto::Request request);
    proto::Event hello() const;
    static void write(Client &client, const proto::Event &event);
    const StructuredLog &log() const { return *m_opt.logger; }

    Options m_opt;
    std::shared_ptr<Client> m_active;
    std::vector<Client *> m_clients; // every connection being served
    AsyncMutex m_handover; // a take-over waits for an ending client's wind-down
    QPointer<QTcpServer> m_listener;
    Promise<void> m_closed;
};

} // namespace lumaris::helper::server
