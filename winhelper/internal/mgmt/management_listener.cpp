#include "management_listener.h"

#include <lumaris_base/log_throttle.h>
#include <lumaris_base/socket_owner.h>

#include <QHostAddress>

#include <limits>
#include <unistd.h>

namespace lumaris::helper::mgmt {

PeerCheck onlyProcess(qint64 pid)
{
    return [pid](const QTcpSocket &peer) {
        return lumaris::isHeldBy(pid, {peer.peerAddress(), peer.peerPort()},
                                  {peer.localAddress(), peer.localPort()});
    };
}

ManagementListener::ManagementListener(std::shared_ptr<StructuredLog> log)
    : m_log(log ? std::move(log) : StructuredLog::discard())
{
}

ManagementListener::~ManagementListener() { close(); }

std::optional<QString> ManagementListener::listen()
{
    m_server = std::make_unique<QTcpServer>();
    if (!m_server->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
        const QString error = m_server->errorString();
        m_server.reset();
        return error;
    }
    return std::nullopt;
}

quint16 ManagementListener::port() const { return m_server ? m_server->serverPort() : 0; }

void ManagementListener::close()
{
    if (m_server)
        m_server->close();
}

namespace {

// Copyable, so that it can travel through a promise; the connection is
// handed over to a unique_ptr once the wait is over.
struct Outcome {
    QTcpSocket *connection = nullptr;
    bool exited = false;
    QString error;
};

} // namespace

QCoro::Task<ManagementListener::Accepted> ManagementListener::accept(SharedFuture<void> done, Duration timeout,
                                                                     PeerCheck check, Clock &clock)
{
    if (!m_server || !m_server->isListening())
        co_return Accepted{nullptr, false, QStringLiteral("management listener is not open")};

    Promise<Outcome> result;
    auto timer = clock.schedule(timeout, [result]() mutable {
        result.trySetValue(Outcome{nullptr, false, QString::fromLatin1(kAttachTimedOut)});
    });
    if (done.isValid()) {
        done.onReady([result]() mutable {
            result.trySetValue(Outcome{nullptr, true, QString::fromLatin1(kExitedBeforeAttach)});
        });
    }

    QTcpServer *server = m_server.get();
    auto log = m_log;
    // Another user's flood costs one lookup in the kernel per connection and
    // one log line per user in the throttle's window.
    auto refusals = std::make_shared<LogThrottle>(kRefusalLogWindow, clock);
    auto takePending = [server, result, check, log, refusals]() mutable {
        while (QTcpSocket *peer = server->nextPendingConnection()) {
            // Our sockets must not die with the listener, which closes when
            // the start is over.
            peer->setParent(nullptr);
            if (result.isCompleted()) {
                peer->abort();
                peer->deleteLater();
                continue;
            }
            // OpenVPN runs as the helper's own user.
            const auto socket = lumaris::peerSocket({peer->localAddress(), peer->localPort()},
                                                    {peer->peerAddress(), peer->peerPort()});
            if (!socket || socket->uid != ::geteuid() || (check && !check(*peer))) {
                const QString who = QStringLiteral("%1:%2").arg(peer->peerAddress().toString()).arg(peer->peerPort());
                const QString user = socket ? QString::number(socket->uid) : QStringLiteral("unknown");
                refusals->note(socket ? socket->uid : std::numeric_limits<quint64>::max(), [log, who, user](int count) {
                    log->warn(QStringLiteral("management peer refused"),
                              {{QStringLiteral("peer"), who}, {QStringLiteral("uid"), user}, {QStringLiteral("count"), count}});
                });
                peer->abort();
                peer->deleteLater();
                continue;
            }
            // This resumes the waiting caller at once, which may destroy
            // the listener: nothing of it may be touched after this.
            result.trySetValue(Outcome{peer, false, {}});
            return;
        }
    };
    QObject context;
    QObject::connect(server, &QTcpServer::newConnection, &context, takePending);
    QObject::connect(server, &QTcpServer::acceptError, &context, [server, result]() mutable {
        result.trySetValue(Outcome{nullptr, false, server->errorString()});
    });
    takePending();

    const Outcome outcome = co_await result.future();
    timer.cancel();
    co_return Accepted{std::unique_ptr<QTcpSocket>(outcome.connection), outcome.exited, outcome.error};
}

} // namespace lumaris::helper::mgmt
