#include "server.h"

#include "proto/request_reader.h"

#include <limits>

namespace lumaris::helper::server {

namespace {

const Logger kTaskLog(QStringLiteral("helper.server"));

QString remoteText(const AppSocket &s)
{
    return s.peerAddress().toString() + QLatin1Char(':') + QString::number(s.peerPort());
}

// Completes when the socket has closed (after writing what it holds), or
// once the limit has passed.
QCoro::Task<> closedWithin(AppSocket *socket, Duration limit)
{
    if (!socket->isOpen())
        co_return;
    Promise<void> closed;
    auto context = std::make_unique<QObject>();
    const auto done = [closed]() mutable { closed.trySetValue(); };
    QObject::connect(socket, &AppSocket::disconnected, context.get(), done, Qt::QueuedConnection);
    QObject::connect(socket, &QObject::destroyed, context.get(), done, Qt::QueuedConnection);
    try {
        co_await withTimeout(closed.future(), limit);
    } catch (const TimeoutError &) {
    }
}

// Completes on the socket's next written bytes, state change or end, from the
// event loop (never inside the socket's own signal).
QCoro::Task<> socketActivity(AppSocket *socket)
{
    Promise<void> woken;
    auto context = std::make_unique<QObject>();
    const auto wake = [woken]() mutable { woken.trySetValue(); };
    QObject::connect(socket, &QIODevice::bytesWritten, context.get(), wake, Qt::QueuedConnection);
    QObject::connect(socket, &AppSocket::disconnected, context.get(), wake, Qt::QueuedConnection);
    QObject::connect(socket, &QObject::destroyed, context.get(), wake, Qt::QueuedConnection);
    co_await woken.future();
}

} // namespace

struct Server::Client {
    std::unique_ptr<AppSocket, void (*)(AppSocket *)> conn{nullptr, [](AppSocket *s) { s->deleteLater(); }};
    bool closedByUs = false;
    std::optional<quint32> user; // behind the connection's socket
    bool starting = false;       // a "start" of this connection is being served
};

Server::Server(Options options) : m_opt(std::move(options))
{
    if (!m_opt.logger)
        m_opt.logger = StructuredLog::discard();
    // Many users (or one with many subordinate ids that are no user's) are
    // held to a bounded number of lines per window all the same.
    LogThrottle::Limit limit{kMaxRefusalLines, [logger = m_opt.logger](int count) {
                                 logger->warn(QStringLiteral("refused app connections beyond the log's limit"),
                                              {{QStringLiteral("count"), count}});
                             }};
    m_refusals = std::make_unique<LogThrottle>(kRefusalLogWindow, m_opt.clock ? *m_opt.clock : systemClock(), limit);
}

Server::~Server() = default;

QCoro::Task<> Server::serve(AppListener &listener)
{
    m_listener = &listener;
    // One notification of the listener hands over as many connections as may
    // wait for the authoriser, so that they are looked up together.
    listener.setMaxPendingConnections(kMaxUncheckedConnections);
    Promise<void> closed = m_closed;
    auto c1 = QObject::connect(&listener, &QTcpServer::newConnection, &listener, [this]() { takeConnections(); });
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

void Server::takeConnections()
{
    // A connection whose check ends may call this again from inside the loop.
    if (m_taking)
        return;
    m_taking = true;
    while (m_listener && m_unchecked < kMaxUncheckedConnections) {
        AppSocket *s = m_listener->nextAppConnection();
        if (!s)
            break;
        spawn(handle(s), kTaskLog, QStringLiteral("app connection"));
    }
    m_taking = false;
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
    if (client.conn && client.conn->isConnected())
        client.conn->write(proto::encodeEvent(event));
}

QCoro::Task<> Server::handle(AppSocket *connection)
{
    auto client = std::make_shared<Client>();
    client->conn.reset(connection);
    m_clients.push_back(client.get());
    auto forget = qScopeGuard([this, c = client.get()] { std::erase(m_clients, c); });
    // 1. Only the app may talk to us.
    AppPeer peer;
    std::exception_ptr refusal;
    ++m_unchecked;
    try {
        peer = co_await m_opt.auth->allow(*connection);
    } catch (...) {
        refusal = std::current_exception();
    }
    --m_unchecked;
    takeConnections();
    if (refusal) {
        std::optional<quint32> user;
        try {
            std::rethrow_exception(refusal);
        } catch (const PeerRefusal &e) {
            user = e.user();
        } catch (...) {
        }
        logRefusal(*connection, user, describeError(refusal));
        connection->abort();
        co_return;
    }
    if (!connection->isConnected() && connection->bytesAvailable() == 0) {
        // Gone while it was checked: nothing to take over.
        co_return;
    }
    client->user = peer.user;

    // 2. Another user's app does not end the active user's tunnel or kill
    // switch: it is told why and closed.
    if (!mayTakeOver(peer.user)) {
        const QString holder = m_active->user ? QStringLiteral("uid %1").arg(*m_active->user) : QStringLiteral("unknown");
        logRefusal(*connection, peer.user,
                   QStringLiteral("%1 (the tunnel or kill switch of %2 is up)").arg(QLatin1String(kInUseError), holder));
        write(*client, proto::Event::resultError(QString::fromLatin1(kInUseError), QString::fromLatin1(kInUseKind)));
        client->closedByUs = true;
        connection->closeAfterWriting();
        co_await closedWithin(connection, kCloseGrace);
        connection->abort();
        co_return;
    }

    // 2-6. Take over, then greet: the hello never waits for an older
    // connection's tunnel to stop.
    auto previous = std::exchange(m_active, client);
    if (previous) {
        log().info(QStringLiteral("a newer app connection takes over"));
        previous->closedByUs = true;
        previous->conn->abort();
    }
    m_opt.mgr->setApp(peer.image);
    std::weak_ptr<Client> weak = client;
    m_opt.mgr->setSink([weak](const proto::Event &e) {
        if (auto c = weak.lock())
            write(*c, e);
    });
    write(*client, hello());
    // Requests only once an ended connection's wind-down is over, so that
    // it cannot stop or release what this one starts.
    {
        auto windDown = co_await m_windDown.lock();
    }

    // 7. Requests in order, one at a time; none while the app leaves its
    // answers unread.
    proto::RequestReader reader(connection);
    proto::RequestReader::Result r;
    for (;;) {
        r = co_await reader.next();
        if (r.status != proto::RequestReader::Status::request)
            break;
        co_await serveRequest(client, std::move(r.request));
        while (connection->isConnected() && connection->bytesToWrite() > kMaxUnsentBytes)
            co_await socketActivity(connection);
    }

    // 8. How it ended.
    if (r.status != proto::RequestReader::Status::end && !client->closedByUs)
        log().warn(QStringLiteral("app connection"), {{QStringLiteral("error"), r.error}});

    // 9-10. The wind-down of the active connection.
    if (m_active == client) {
        m_active.reset();
        m_opt.mgr->setSink(nullptr);
        auto windDown = co_await m_windDown.lock();
        if (m_opt.mgr->running()) {
            log().info(QStringLiteral("app disconnected: stopping the tunnel"));
            co_await m_opt.mgr->stop();
        }
        co_await m_opt.mgr->releaseKillSwitch();
    }

    // 11. What was answered goes out before the connection closes (a last
    // request may have come with the end of the stream).
    if (!client->closedByUs && connection->isConnected()) {
        connection->closeAfterWriting();
        co_await closedWithin(connection, kCloseGrace);
    }
    connection->abort();
}

bool Server::mayTakeOver(const std::optional<quint32> &user) const
{
    // No connection is active (one that ended is winding down what it had).
    if (!m_active)
        return true;
    // The app of the same user started again, or root, who owns the machine.
    if (user && (*user == 0 || (m_active->user && *m_active->user == *user)))
        return true;
    // Another user's: only where nothing of the active user's would go.
    return !m_opt.mgr->running() && !m_opt.mgr->killSwitchActive() && !m_active->starting;
}

void Server::logRefusal(const AppSocket &connection, std::optional<quint32> user, const QString &text)
{
    // One line per user and window, however many connections they make and
    // from however many of their subordinate ids.
    quint64 key = std::numeric_limits<quint64>::max();
    QString owner;
    if (user) {
        key = *user;
        if (const auto found = m_opt.owners ? m_opt.owners->ownerOf(*user) : std::nullopt) {
            key = *found;
            owner = QStringLiteral("uid ") + QString::number(*found);
        }
    }
    LogAttrs attrs{{QStringLiteral("remote"), remoteText(connection)}, {QStringLiteral("error"), text}};
    if (!owner.isEmpty())
        attrs.emplace_back(QStringLiteral("owner"), owner);
    m_refusals->note(key, [logger = m_opt.logger, attrs = std::move(attrs)](int count) {
        LogAttrs line = attrs;
        line.emplace_back(QStringLiteral("count"), count);
        logger->warn(QStringLiteral("refused app connection"), std::move(line));
    });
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
        // Until the tunnel runs, the start itself is what another user's
        // app must not take over.
        client->starting = true;
        try {
            co_await m_opt.mgr->start(std::move(req));
        } catch (...) {
            failure = std::current_exception();
        }
        client->starting = false;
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
    } else if (op == QLatin1String(proto::op::block)) {
        std::exception_ptr failure;
        try {
            co_await m_opt.mgr->block(req.allowLan);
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
