// Socket owners from /proc: who holds a connection and who listens on a port,
// checked against sockets this test opens itself.

#include <lumaris_base/socket_owner.h>

#include <testing/test_support.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <unistd.h>

using namespace lumaris;

class TestSocketOwner : public QObject {
    Q_OBJECT

private slots:
    void listenerAndConnection()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        const TcpEndpoint local{QHostAddress(QHostAddress::LocalHost), server.serverPort()};

        const auto listeners = listeningSockets(local);
        QCOMPARE(listeners.size(), size_t(1));
        QCOMPARE(listeners[0].uid, quint32(::geteuid()));
        QCOMPARE(listeners[0].owners, std::vector<qint64>{::getpid()});

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(client.waitForConnected(2000));
        QVERIFY(testing::waitUntil([&]() { return server.hasPendingConnections(); }));
        std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
        // From the client's side, the far end is held by this process too.
        QCOMPARE(peerProcesses(client), std::vector<qint64>{::getpid()});
        QCOMPARE(peerProcesses(*accepted), std::vector<qint64>{::getpid()});
        QCOMPARE(peerUser(*accepted), std::optional<quint32>(::geteuid()));
        // A connected socket is no listener.
        QVERIFY(listeningSockets({client.localAddress(), client.localPort()}).empty());
    }

    void processFacts()
    {
        QCOMPARE(processUid(::getpid()), std::optional<quint32>(::geteuid()));
        QCOMPARE(QFileInfo(*processImagePath(::getpid())).canonicalFilePath(),
                 QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
        QCOMPARE(processUid(-5), std::nullopt);
        QCOMPARE(processImagePath(-5), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestSocketOwner)
#include "tst_socket_owner.moc"
