// The stand-in's door: requests too large for it are refused from what their
// head says, or while the head arrives, before the HTTP server would read a
// whole body into memory; ordinary requests still pass on kept-alive
// connections.

#include "fakes/standin_world.h"

#include <test_support.h>

#include <QTcpSocket>
#include <QTest>

using namespace lumaris;
using namespace lumaris::standin;
using namespace lumaris::standin::testing;
using lumaris::testing::waitUntil;

namespace {

// Sends `head` and then up to `bodyBytes` of body in pieces, for as long as
// the server keeps the connection; gives whatever it answered.
struct RawRequest {
    QByteArray answer;
    qint64 sent = 0;
    bool closedByServer = false;
};

RawRequest sendRaw(quint16 port, const QByteArray &head, qint64 bodyBytes)
{
    RawRequest out;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return out;
    QObject::connect(&socket, &QIODevice::readyRead, [&] { out.answer += socket.readAll(); });
    QObject::connect(&socket, &QAbstractSocket::disconnected, [&] { out.closedByServer = true; });
    socket.write(head);
    const QByteArray piece(64 * 1024, 'x');
    // Feed the body only as the socket takes it, like a client streaming a file.
    while (out.sent < bodyBytes && !out.closedByServer && socket.state() == QAbstractSocket::ConnectedState) {
        if (socket.bytesToWrite() < 4 * piece.size()) {
            const qint64 n = std::min<qint64>(piece.size(), bodyBytes - out.sent);
            socket.write(piece.constData(), n);
            out.sent += n;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!out.answer.isEmpty())
            break;
    }
    waitUntil([&] { return out.closedByServer || out.answer.contains("\r\n\r\n"); }, 5000);
    waitUntil([&] { return out.closedByServer; }, 2000);
    return out;
}

} // namespace

class TestStandinServer : public QObject {
    Q_OBJECT

private slots:
    void oversizeRequestsAreRefusedUnread_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<qint64>("bodyBytes");
        QTest::addColumn<QByteArray>("status");
        // 400 MiB once cost the stand-in twice that in memory before its check ran.
        QTest::newRow("400 MiB announced") << QByteArray("POST /1/x HTTP/1.1\r\nHost: x\r\nContent-Length: 419430400\r\n\r\n")
                                           << qint64(8 << 20) << QByteArray("HTTP/1.1 413 ");
        QTest::newRow("one byte over") << QByteArray("POST /1/x HTTP/1.1\r\nHost: x\r\nContent-Length: 81921\r\n\r\n")
                                       << qint64(81921) << QByteArray("HTTP/1.1 413 ");
        QTest::newRow("body without a length")
            << QByteArray("POST /control HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") << qint64(8 << 20)
            << QByteArray("HTTP/1.1 411 ");
        QTest::newRow("two lengths") << QByteArray("POST /1/x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 500000\r\n\r\n")
                                     << qint64(5) << QByteArray("HTTP/1.1 400 ");
        QTest::newRow("head that never ends") << QByteArray("GET /control/stats HTTP/1.1\r\nX-Long: ") << qint64(8 << 20)
                                              << QByteArray("HTTP/1.1 431 ");
    }
    void oversizeRequestsAreRefusedUnread()
    {
        QFETCH(QByteArray, head);
        QFETCH(qint64, bodyBytes);
        QFETCH(QByteArray, status);
        StandinWorld world(1);
        const quint16 port = quint16(world.urls[0].port());
        const RawRequest r = sendRaw(port, head, bodyBytes);
        QVERIFY2(r.answer.startsWith(status), r.answer.left(80).constData());
        QVERIFY(r.closedByServer);
        const Json stats = world.servers[0]->stats();
        QCOMPARE(stats["refused"].get<int>(), 1);
        QCOMPARE(stats["requests"].get<int>(), 0); // nothing reached the envelope handler
    }

    // Requests within the limits pass, one after another on one connection,
    // the largest envelope body included.
    void requestsWithinTheLimitsPass()
    {
        StandinWorld world(1);
        const quint16 port = quint16(world.urls[0].port());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(socket.waitForConnected(5000));
        QByteArray answers;
        QObject::connect(&socket, &QIODevice::readyRead, [&] { answers += socket.readAll(); });
        const QByteArray largest(int(standin::kMaxRequestBody), 'x'); // not an envelope that opens: 400
        socket.write("GET /control/stats HTTP/1.1\r\nHost: x\r\n\r\n"
                     "POST /1/x HTTP/1.1\r\nHost: x\r\nContent-Length: "
                     + QByteArray::number(largest.size()) + "\r\n\r\n" + largest
                     + "GET /control/stats HTTP/1.1\r\nHost: x\r\n\r\n");
        QVERIFY(waitUntil([&] { return answers.count("HTTP/1.1 ") == 3; }));
        QCOMPARE(answers.count("HTTP/1.1 200 "), 2);
        QCOMPARE(answers.count("HTTP/1.1 400 "), 1);
        QCOMPARE(world.servers[0]->stats()["refused"].get<int>(), 0);
        QCOMPARE(world.servers[0]->stats()["requests"].get<int>(), 1);
    }
};

QTEST_GUILESS_MAIN(TestStandinServer)
#include "tst_standin_server.moc"
