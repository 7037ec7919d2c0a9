// Low-delay sockets: Nagle off on our end, for socket objects and for raw
// descriptors alike, checked on real loopback connections.

#include <lumaris_base/low_delay.h>

#include <testing/test_support.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace lumaris;

namespace {

bool noDelay(qintptr descriptor)
{
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(int(descriptor), IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
}

} // namespace

class TestLowDelay : public QObject {
    Q_OBJECT

private slots:
    void bothEndsSendAtOnce()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(client.waitForConnected(2000));
        QVERIFY(testing::waitUntil([&]() { return server.hasPendingConnections(); }));
        std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
        // Sockets start with Nagle on: the check can see the difference.
        QVERIFY(!noDelay(client.socketDescriptor()));
        QVERIFY(!noDelay(accepted->socketDescriptor()));

        setLowDelay(client);
        setLowDelay(accepted->socketDescriptor());
        QVERIFY(noDelay(client.socketDescriptor()));
        QVERIFY(noDelay(accepted->socketDescriptor()));

        // Reads keep working with the acknowledgement hook in place.
        accepted->write("ping\n");
        QVERIFY(testing::waitUntil([&]() { return client.canReadLine(); }));
        QCOMPARE(client.readLine(), QByteArray("ping\n"));
    }
};

QTEST_GUILESS_MAIN(TestLowDelay)
#include "tst_low_delay.moc"
