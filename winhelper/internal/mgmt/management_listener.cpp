#include "management_listener.h"

#include <lumaris_base/socket_owner.h>

#include <QHostAddress>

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
    auto takePending = [server, result, check, log]() mutable {
        while (QTcpSocket *peer = server->nextPendingConnection()) {
            // Our sockets must not die with the listener, which closes when
            // the start is over.
            peer->setParent(nullptr);
            if (result.isCompleted()) {
                peer->abort();
                peer->deleteLater();
                continue;
            }
            if (check && !check(*peer)) {
                QStringList pids;
                for (const qint64 pid : lumaris::peerProcesses(*peer))
                    pids << QString::number(pid);
                log->warn(QStringLiteral("management peer refused"),
                          {{QStringLiteral("peer"),
                            QStringLiteral("%1:%2").arg(peer->peerAddress().toString()).arg(peer->peerPort())},
                           {QStringLiteral("pids"), pids}});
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
