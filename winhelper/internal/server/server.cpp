#include "server.h"

#include "proto/request_reader.h"

#include <lumaris_base/socket_owner.h>

#include <QDir>

namespace lumaris::helper::server {

namespace {

const Logger kTaskLog(QStringLiteral("helper.server"));

QString remoteText(const QTcpSocket &s)
{
    return s.peerAddress().toString() + QLatin1Char(':') + QString::number(s.peerPort());
}

} // namespace

ProcessAuthorizer::ProcessAuthorizer(QStringList apps, bool dev) : m_apps(std::move(apps)), m_dev(dev) {}

QString ProcessAuthorizer::allow(const QTcpSocket &connection)
{
    const QHostAddress peer = connection.peerAddress();
    if (peer.isNull() || !peer.isLoopback() || connection.localAddress().isNull())
        throw Error(QStringLiteral("not a loopback TCP peer"));
    const auto pids = lumaris::peerProcesses(connection);
    if (pids.empty())
        throw Error(QStringLiteral("connection not found among the system's TCP sockets"));
    // A socket shared by several processes is only as trusted as the least
    // trusted of them.
    QString image;
    for (qint64 pid : pids) {
        const auto path = lumaris::processImagePath(pid);
        if (!path)
            throw Error(QStringLiteral("pid %1: process image unreadable").arg(pid));
        if (!m_dev) {
            const QString clean = QDir::cleanPath(*path);
            const bool known = std::any_of(m_apps.begin(), m_apps.end(),
                                           [&](const QString &app) { return QDir::cleanPath(app) == clean; });
            if (!known)
                throw Error(QStringLiteral("pid %1 (%2) is not the Lumaris app").arg(pid).arg(*path));
        }
        if (image.isEmpty())
            image = *path;
    }
    return image;
}

struct Server::Client {
    std::unique_ptr<QTcpSocket, void (*)(QTcpSocket *)> conn{nullptr, [](QTcpSocket *s) { s->deleteLater(); }};
    bool closedByUs = false;
};

Server::Server(Options options) : m_opt(std::move(options))
{
    if (!m_opt.logger)
        m_opt.logger = StructuredLog::discard();
}

Server::~Server() = default;

QCoro::Task<> Server::serve(QTcpServer &listener)
{
    m_listener = &listener;
    Promise<void> closed = m_closed;
    auto c1 = QObject::connect(&listener, &QTcpServer::newConnection, &listener, [this, &listener]() {
        while (QTcpSocket *s = listener.nextPendingConnection()) {
            s->setParent(nullptr);
            spawn(handle(s), kTaskLog, QStringLiteral("app connection"));
        }
    });
    auto c2 = QObject::connect(&listener, &QTcpServer::acceptError, &listener, [closed, &listener](QAbstractSocket::SocketError) mutable {
        closed.trySetError(Error(listener.errorString()));
    });
    std::exception_ptr failure;
    try {
        co_await closed.future();
    } catch (...) {
        failure = std::current_exception();
    }
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    if (failure)
        std::rethrow_exception(failure);
}

void Server::close()
{
    if (m_listener)
        m_listener->close();
    m_closed.trySetValue();
    for (Client *c : m_clients) {
        c->closedByUs = true;
        c->conn->abort();
    }
}

proto::Event Server::hello() const
{
    return proto::Event::hello(m_opt.version, m_opt.mgr->running(), m_opt.mgr->killSwitchActive());
}

void Server::write(Client &client, const proto::Event &event)
{
    // One write per event: lines never interleave, and a failed write only
    // shows when reading the connection fails.
    if (client.conn && client.conn->state() == QAbstractSocket::ConnectedState)
        client.conn->write(proto::encodeEvent(event));
}

QCoro::Task<> Server::handle(QTcpSocket *connection)
{
    auto client = std::make_shared<Client>();
    client->conn.reset(connection);
    m_clients.push_back(client.get());
    auto forget = qScopeGuard([this, c = client.get()] { std::erase(m_clients, c); });

    // 1. Only the app may talk to us.
    QString image;
    try {
        image = m_opt.auth->allow(*connection);
    } catch (const std::exception &e) {
        log().warn(QStringLiteral("refused app connection"),
                   {{QStringLiteral("remote"), remoteText(*connection)}, {QStringLiteral("error"), e}});
        connection->abort();
        co_return;
    }

    // 2-6. Take over, then greet.
    {
        auto handover = co_await m_handover.lock();
        if (connection->state() != QAbstractSocket::ConnectedState && connection->bytesAvailable() == 0) {
            // Gone while an older connection wound down: nothing to take over.
            co_return;
        }
        auto previous = std::exchange(m_active, client);
        if (previous) {
            log().info(QStringLiteral("a newer app connection takes over"));
            previous->closedByUs = true;
            previous->conn->abort();
        }
        m_opt.mgr->setApp(image);
        std::weak_ptr<Client> weak = client;
        m_opt.mgr->setSink([weak](const proto::Event &e) {
            if (auto c = weak.lock())
                write(*c, e);
        });
        write(*client, hello());
    }

    // 7. Requests in order, one at a time.
    proto::RequestReader reader(connection);
    proto::RequestReader::Result r;
    for (;;) {
        r = co_await reader.next();
        if (r.status != proto::RequestReader::Status::request)
            break;
        co_await serveRequest(client, std::move(r.request));
    }

    // 8. How it ended.
    if (r.status != proto::RequestReader::Status::end && !client->closedByUs)
        log().warn(QStringLiteral("app connection"), {{QStringLiteral("error"), r.error}});

    // 9-10. The wind-down of the active connection.
    {
        auto handover = co_await m_handover.lock();
        if (m_active == client) {
            m_active.reset();
            m_opt.mgr->setSink(nullptr);
            if (m_opt.mgr->running()) {
                log().info(QStringLiteral("app disconnected: stopping the tunnel"));
                co_await m_opt.mgr->stop();
            }
            co_await m_opt.mgr->releaseKillSwitch();
        }
    }

    // 11.
    connection->abort();
}

QCoro::Task<> Server::serveRequest(std::shared_ptr<Client> client, proto::Request req)
{
    const QString &op = req.op;
    if (op == QLatin1String(proto::op::hello) || op == QLatin1String(proto::op::status)) {
        write(*client, hello());
    } else if (op == QLatin1String(proto::op::start)) {
        log().info(QStringLiteral("start"), {{QStringLiteral("name"), req.name},
                                            {QStringLiteral("profile_bytes"), qint64(req.profile.toUtf8().size())}});
        std::exception_ptr failure;
        try {
            co_await m_opt.mgr->start(std::move(req));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            write(*client, proto::Event::resultOk());
            co_return;
        }
        log().warn(QStringLiteral("start failed"), {{QStringLiteral("error"), failure}});
        QString kind = QStringLiteral("other");
        try {
            std::rethrow_exception(failure);
        } catch (const tunnel::RefusalError &e) {
            kind = e.kind();
        } catch (...) {
        }
        write(*client, proto::Event::resultError(describeError(failure), kind));
    } else if (op == QLatin1String(proto::op::stop)) {
        co_await m_opt.mgr->stopAsked();
        if (!req.keepKillSwitch)
            co_await m_opt.mgr->releaseKillSwitch();
        write(*client, proto::Event::resultOk());
    } else if (op == QLatin1String(proto::op::release)) {
        co_await m_opt.mgr->releaseKillSwitch();
        write(*client, proto::Event::resultOk());
    } else if (op == QLatin1String(proto::op::settings)) {
        std::exception_ptr failure;
        try {
            co_await m_opt.mgr->setAllowLAN(req.allowLan);
        } catch (...) {
            failure = std::current_exception();
        }
        write(*client, failure ? proto::Event::resultError(describeError(failure)) : proto::Event::resultOk());
    } else if (op == QLatin1String(proto::op::diagnose)) {
        proto::Diagnosis diagnosis;
        if (m_opt.diagnose)
            diagnosis = co_await m_opt.diagnose();
        write(*client, proto::Event::diagnosisOf(diagnosis));
    } else {
        write(*client, proto::Event::resultError(QStringLiteral("unknown op ") + op));
    }
}

} // namespace lumaris::helper::server
