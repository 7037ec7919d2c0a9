// Socket owners: the kernel's facts of one socket by its exact 4-tuple, who
// holds a connection and who listens on a port, checked against sockets this
// test opens itself (and one that another user opens).

#include <lumaris_base/socket_owner.h>

#include <testing/test_support.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <grp.h>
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

    // The owner of one end of a connection, whichever TCP table holds it: an
    // IPv4 socket, an IPv6 one, and the IPv4 connection a dual-stack
    // listener accepted (an IPv6 socket with mapped addresses).
    void heldBy_data()
    {
        QTest::addColumn<QHostAddress>("listenOn");
        QTest::addColumn<QHostAddress>("connectTo");
        QTest::newRow("ipv4") << QHostAddress(QHostAddress::LocalHost) << QHostAddress(QHostAddress::LocalHost);
        QTest::newRow("ipv6") << QHostAddress(QHostAddress::LocalHostIPv6) << QHostAddress(QHostAddress::LocalHostIPv6);
        QTest::newRow("dual stack") << QHostAddress(QHostAddress::Any) << QHostAddress(QHostAddress::LocalHost);
    }
    void heldBy()
    {
        QFETCH(QHostAddress, listenOn);
        QFETCH(QHostAddress, connectTo);
        QTcpServer server;
        if (!server.listen(listenOn, 0))
            QSKIP("no such listener here");
        QTcpSocket client;
        client.connectToHost(connectTo, server.serverPort());
        QVERIFY(client.waitForConnected(2000));
        QVERIFY(testing::waitUntil([&]() { return server.hasPendingConnections(); }));
        std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
        const TcpEndpoint serverEnd{accepted->localAddress(), accepted->localPort()};
        const TcpEndpoint clientEnd{client.localAddress(), client.localPort()};
        QVERIFY(isHeldBy(::getpid(), serverEnd, clientEnd));
        QVERIFY(isHeldBy(::getpid(), clientEnd, serverEnd));
        QVERIFY(!isHeldBy(1, serverEnd, clientEnd));
        // The same ends the other way round are no socket of ours.
        QVERIFY(!isHeldBy(::getpid(), {serverEnd.address, quint16(serverEnd.port + 1)}, clientEnd));
    }

    // The kernel tells whose socket the far end is, however many sockets the
    // machine has: another user's connection shows that user, and only the
    // exact 4-tuple is found.
    void socketOfAnotherUser()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to open a connection as nobody");
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QProcess other;
        other.setProgram(QStringLiteral("/bin/bash"));
        other.setArguments({QStringLiteral("-c"),
                            QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1 && echo ready && sleep 30").arg(server.serverPort())});
        other.setChildProcessModifier([] {
            const gid_t nobody = 65534;
            if (::setgroups(1, &nobody) != 0 || ::setgid(nobody) != 0 || ::setuid(65534) != 0)
                ::_exit(99);
        });
        other.start();
        auto stop = qScopeGuard([&] {
            other.kill();
            other.waitForFinished(3000);
        });
        QVERIFY(other.waitForReadyRead(10000));
        QVERIFY(testing::waitUntil([&]() { return server.hasPendingConnections(); }));
        std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());

        QCOMPARE(peerUser(*accepted), std::optional<quint32>(65534));
        const TcpEndpoint ours{accepted->localAddress(), accepted->localPort()};
        const TcpEndpoint theirs{accepted->peerAddress(), accepted->peerPort()};
        const auto facts = peerSocket(ours, theirs);
        QVERIFY(facts && facts->inode != 0);
        QCOMPARE(inodeHolders({facts->inode}), std::vector<std::vector<qint64>>{{other.processId()}});
        // Our own end is ours; a tuple that differs in one port is no socket.
        QCOMPARE(tcpSocket(ours, theirs)->uid, quint32(0));
        QVERIFY(!peerSocket(ours, {theirs.address, quint16(theirs.port + 1)}));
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
