// The server probe against real UDP and TCP responders on loopback, with a
// manual clock for the time limit.

#include <lumaris_vpn/server_probe.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace lumaris;
using namespace lumaris::vpn;
using lumaris::testing::FakeClock;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

namespace {

// The int columns of the data tables carry these values, and the test bodies cast them back. Both
// responders share the set, but closeAtOnce and badFrame13 are acted on by TcpResponder alone;
// hardReset would build an ordinary correct reply for them.
enum class Reply { correct, noEcho, wrongOpcode, wrongSession, silence, tooShort, closeAtOnce, badFrame13 };

// A server hard reset answering `probe`, acknowledging one packet and echoing
// its session id (or another one).
QByteArray hardReset(const QByteArray &probe, Reply how)
{
    QByteArray r;
    // The low three bits hold the key id and the upper five the opcode: 0x41 is opcode 8 with key
    // id 1, while 0x48 is opcode 9 with key id 0.
    r.append(char(how == Reply::wrongOpcode ? 0x48 : 0x41)); // key id 1 must not matter
    r.append(QByteArray(8, '\x5a'));                          // server's own session id
    // With an ack count of zero there is no session id to echo, so the packet ends after its own
    // four-byte packet id: 1 + 8 + 1 + 4 = 14 bytes.
    if (how == Reply::noEcho) {
        r.append('\0');
        r.append(QByteArray(4, '\0'));
        return r;
    }
    // One acknowledged packet: the count, its four-byte id, the echoed session id at bytes 14 to
    // 21, then the reply's own packet id. That makes 26 bytes in all.
    r.append('\x01');
    r.append(QByteArray(4, '\0'));
    // The session id follows the opcode byte, so `probe` must start at the opcode. TCP callers
    // have to strip the length prefix first.
    QByteArray echo = probe.mid(1, 8);
    // Flipping every bit of one byte gives a different id whatever the probe sent.
    if (how == Reply::wrongSession)
        echo[0] = char(echo[0] ^ 0xff);
    r.append(echo);
    r.append(QByteArray(4, '\0'));
    // The cut falls right after the ack count (1 + 8 + 1), below the 14 bytes that the shortest
    // valid reply needs.
    if (how == Reply::tooShort)
        return r.left(10);
    return r;
}

// Answers each datagram from inside the event loop and records it in `received`, so a test can
// both wait for the probe to arrive and inspect its bytes afterwards.
class UdpResponder : public QObject {
public:
    explicit UdpResponder(Reply how, QHostAddress replyFrom = QHostAddress(QStringLiteral("127.0.0.1"))) : m_how(how)
    {
        // Port 0 lets the kernel pick a free port, which port() reports, so parallel test runs do
        // not collide.
        QVERIFY(m_socket.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        // The second socket is bound only when the reply must come from another address. Its bound
        // state is what later selects it for sending.
        if (replyFrom != QHostAddress(QStringLiteral("127.0.0.1")))
            QVERIFY(m_other.bind(replyFrom, 0));
        connect(&m_socket, &QUdpSocket::readyRead, this, [this]() {
            // Drain everything that is queued: QUdpSocket does not signal readyRead again while an
            // earlier datagram is left unread.
            while (m_socket.hasPendingDatagrams()) {
                const auto d = m_socket.receiveDatagram();
                // Recorded before the silence check, because the timeout and cancel tests wait for
                // this entry even though no answer follows.
                received << d.data();
                if (m_how == Reply::silence)
                    continue;
                QUdpSocket &out = m_other.state() == QAbstractSocket::BoundState ? m_other : m_socket;
                // The answer goes to the address and port the datagram came from, so the probe may
                // use whatever local port it was given.
                out.writeDatagram(hardReset(d.data(), m_how), d.senderAddress(), quint16(d.senderPort()));
            }
        });
    }
    int port() const { return m_socket.localPort(); }
    QList<QByteArray> received;

private:
    Reply m_how;
    QUdpSocket m_socket;
    QUdpSocket m_other;
};

// Speaks the TCP form, in which a two-byte big-endian length precedes each packet. It collects the
// probe's frame, records it with its prefix, then answers as `m_how` says.
class TcpResponder : public QObject {
public:
    explicit TcpResponder(Reply how) : m_how(how)
    {
        QVERIFY(m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            while (auto *c = m_server.nextPendingConnection()) {
                if (m_how == Reply::closeAtOnce) {
                    // Closing before anything is read or written is what the probe has to report
                    // as a network failure, not as a bad reply.
                    c->close();
                    c->deleteLater();
                    continue;
                }
                connect(c, &QTcpSocket::readyRead, c, [this, c]() {
                    m_buffer += c->readAll();
                    // TCP may deliver the probe in pieces, so nothing happens until the whole
                    // frame is there: 2 bytes of length plus a 14-byte packet.
                    if (m_buffer.size() < 16)
                        return;
                    received << m_buffer;
                    // The connection stays open without an answer, so only the time limit can end
                    // the probe.
                    if (m_how == Reply::silence)
                        return;
                    QByteArray frame(2, '\0');
                    if (m_how == Reply::badFrame13) {
                        // 13 is one below the shortest valid packet, so the length alone is enough
                        // to reject the frame.
                        qToBigEndian<quint16>(13, frame.data());
                        c->write(frame); // only the prefix: the probe must not wait for the rest
                        return;
                    }
                    // Dropping the length prefix puts the opcode at byte 0 and the session id at
                    // bytes 1 to 8, where hardReset looks for it.
                    const QByteArray reply = hardReset(m_buffer.mid(2), m_how);
                    // The length counts the packet without the prefix itself: a 26-byte reply is
                    // announced as 00 1a.
                    qToBigEndian<quint16>(quint16(reply.size()), frame.data());
                    // Split across writes so that the frame is reassembled.
                    c->write(frame + reply.left(5));
                    // Pushes the first 7 bytes (prefix plus 5) to the kernel now. Without it both
                    // writes would wait in the socket's buffer and leave together.
                    c->flush();
                    c->write(reply.mid(5));
                });
            }
        });
    }
    int port() const { return m_server.serverPort(); }
    QList<QByteArray> received;

private:
    Reply m_how;
    QTcpServer m_server;
    QByteArray m_buffer;
};

// A loopback listener whose accept queue is full and never drained: further
// connects get no answer to their SYN, so they hang like a black-holed host.
class BlackHole {
public:
    BlackHole()
    {
        // A raw socket on which nothing calls accept. A QTcpServer would take connections off the
        // queue by itself as soon as the event loop ran.
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and the kernel chooses one; getsockname reads the choice back
        // after the bind.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_fd, 0);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        // Even with a backlog of 0 the kernel may still queue a connection, so several fillers are
        // used. Whether that was enough depends on the kernel, which is why holds() tests it.
        for (int i = 0; i < 3; ++i) {
            auto *filler = new QTcpSocket();
            filler->connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), quint16(m_port));
            m_fillers.emplace_back(filler);
        }
        // The condition never comes true, so this is simply a pause for the fillers to reach the
        // queue.
        waitUntil([]() { return false; }, 200);
    }
    ~BlackHole() { ::close(m_fd); }
    int port() const { return m_port; }
    // True when a fresh connect really hangs.
    bool holds() const
    {
        // waitForConnected needs no running event loop. A loopback connect normally completes far
        // inside 300 ms, so running out of time means that the queue is full.
        QTcpSocket s;
        s.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), quint16(m_port));
        return !s.waitForConnected(300);
    }

private:
    int m_fd = -1;
    int m_port = 0;
    // Kept as a member so that the filler connections stay open as long as the hole is in use.
    std::vector<std::unique_ptr<QTcpSocket>> m_fillers;
};

// The listener closes when the function returns, which leaves a port number that nobody listens
// on.
int freePort()
{
    QTcpServer s;
    s.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    return s.serverPort();
}

// Starts a probe, lets the responder see it, then moves the clock past the limit.
ServerProbeResult probeUntilLimit(FakeClock &clock, const QString &proto, int port,
                                  const std::function<bool()> &sent = [] { return true; })
{
    // The probe is a local, so the function waits for the future before returning and copies the
    // result out.
    ServerProbe probe(clock);
    auto f = SharedFuture<ServerProbeResult>::fromTask(probe.probeServer(proto, QStringLiteral("127.0.0.1"), port));
    // The clock must not move before the probe is out, or the limit would pass without the
    // responder's behaviour being tested. The default condition suits a peer that never sees the
    // probe.
    waitUntil(sent, 2000);
    waitUntil([]() { return false; }, 50); // room for a reply that must be ignored
    // A probe that has already finished accepted something it should have ignored. The clock then
    // stays put, and the caller's checks on failure and elapsed time expose it.
    if (!f.isReady())
        clock.advance(ServerProbe::kTimeLimit);
    // Time is manual but sockets and task resumption are real, so the result may need a few more
    // turns of the event loop.
    waitUntil([&]() { return f.isReady(); }, 2000);
    return f.value();
}

} // namespace

// Packet checks and result texts come first and need no sockets; the rest runs whole probes. Where
// a FakeClock is passed, the limit passes only when a test advances it.
class TstServerProbe : public QObject {
    Q_OBJECT
private slots:
    void replyCheck_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("fault");
        const QByteArray id = QByteArray::fromHex("0102030405060708");
        // The shortest valid reply: opcode, 8-byte session id, ack count 0 and 4-byte packet id,
        // 14 bytes together.
        const QByteArray fourteen = QByteArray::fromHex("40") + QByteArray(8, 'x') + QByteArray(1, '\0') + QByteArray(4, '\0');
        // Ends right after the echo, at 22 bytes. The trailing packet id is absent and the reply
        // must still be accepted.
        QByteArray withEcho = QByteArray::fromHex("40") + QByteArray(8, 'x') + QByteArray::fromHex("01") +
                              QByteArray(4, '\0') + id;
        QTest::newRow("14 bytes, no echo") << fourteen << QString();
        QTest::newRow("key id ignored") << QByteArray(fourteen).replace(0, 1, "\x41") << QString();
        QTest::newRow("bad opcode") << QByteArray(fourteen).replace(0, 1, "\x48") << "bad opcode 0x48";
        // 0x38 is the opcode byte the probe itself sends, so a plain echo service must not pass
        // for a VPN server.
        QTest::newRow("opcode 0x38 echoed back") << QByteArray(fourteen).replace(0, 1, "\x38") << "bad opcode 0x38";
        QTest::newRow("too short") << fourteen.left(13) << "reply too short (13 bytes)";
        QTest::newRow("too large") << fourteen + QByteArray(1500, '\0') << "reply too large (1514 bytes)";
        QTest::newRow("echo at 14..21") << withEcho << QString();
        // An ack count of 1 promises an echo up to byte 21, which needs 22 bytes; here the last id
        // byte is missing.
        QTest::newRow("truncated before echo") << withEcho.left(21) << "reply truncated before session echo";
        QByteArray wrong = withEcho;
        // Byte 21 is the last byte of the echo, so a comparison that stopped early would miss the
        // difference.
        wrong[21] = 'z';
        QTest::newRow("session id mismatch") << wrong << "session id mismatch";
        // Each ack takes four bytes, so the echo starts at 10 + 4 * 2 = 18 instead of 14.
        QByteArray twoAcks = QByteArray::fromHex("40") + QByteArray(8, 'x') + QByteArray::fromHex("02") +
                             QByteArray(8, '\0') + id;
        QTest::newRow("two acks shift the echo") << twoAcks << QString();
    }
    void replyCheck()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, fault);
        // No value means that the reply is accepted; it is mapped to the empty string that the
        // good rows carry.
        QCOMPARE(checkProbeReply(reply, QByteArray::fromHex("0102030405060708")).value_or(QString()), fault);
    }

    void resultForms()
    {
        // 42,900 µs prints as 42ms: parts of a millisecond are cut off, not rounded.
        QCOMPARE(ServerProbeResult::success(Duration(42'900)).toString(), QStringLiteral("ok 42ms"));
        // Without a detail the text still ends in the separating space.
        QCOMPARE(ServerProbeResult::failed(ProbeFailure::timeout, 3s).toString(), QStringLiteral("timeout 3000ms "));
        const auto bad = ServerProbeResult::failed(ProbeFailure::badReply, 12ms, QStringLiteral("bad opcode 0x48"));
        QCOMPARE(bad.toString(), QStringLiteral("badReply 12ms bad opcode 0x48"));
        // The dumped text is compared whole, so key order counts too. A success leaves out
        // `failure` and `detail`.
        QCOMPARE(QString::fromStdString(bad.toJson().dump()),
                 QStringLiteral("{\"ok\":false,\"ms\":12,\"failure\":\"badReply\",\"detail\":\"bad opcode 0x48\"}"));
        QCOMPARE(QString::fromStdString(ServerProbeResult::success(7ms).toJson().dump()),
                 QStringLiteral("{\"ok\":true,\"ms\":7}"));
    }

    void udp_data()
    {
        QTest::addColumn<int>("how");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("detail");
        QTest::newRow("correct") << int(Reply::correct) << true << int(ProbeFailure::none) << QString();
        QTest::newRow("no echo") << int(Reply::noEcho) << true << int(ProbeFailure::none) << QString();
        QTest::newRow("wrong opcode") << int(Reply::wrongOpcode) << false << int(ProbeFailure::badReply) << "bad opcode 0x48";
        QTest::newRow("wrong session") << int(Reply::wrongSession) << false << int(ProbeFailure::badReply) << "session id mismatch";
        QTest::newRow("too short") << int(Reply::tooShort) << false << int(ProbeFailure::badReply) << "reply too short (10 bytes)";
    }
    // The clock is never advanced here, so the outcome has to come from the reply and not from the
    // limit.
    void udp()
    {
        QFETCH(int, how);
        QFETCH(bool, ok);
        QFETCH(int, failure);
        QFETCH(QString, detail);
        UdpResponder responder{Reply(how)};
        FakeClock clock;
        ServerProbe probe(clock);
        const auto r = runTask(probe.probeServer(QStringLiteral("udp"), QStringLiteral("127.0.0.1"), responder.port()));
        QCOMPARE(r.ok, ok);
        QCOMPARE(int(r.failure), failure);
        QCOMPARE(r.detail.value_or(QString()), detail);
        QCOMPARE(responder.received.size(), 1);
        const QByteArray sent = responder.received.first();
        // The probe has the same 14-byte shape as a reply without acks. 0x38 is opcode 7 with key
        // id 0, and the last five bytes are an ack count of 0 and packet id 0.
        QCOMPARE(sent.size(), 14);
        QCOMPARE(quint8(sent[0]), quint8(0x38));
        QCOMPARE(sent.mid(9), QByteArray(5, '\0'));
    }

    // The responder listens on IPv4 loopback only, so the probe has to resolve the name and reach
    // it at that address.
    void udpByName()
    {
        UdpResponder responder{Reply::correct};
        ServerProbe probe;
        const auto r = runTask(probe.probeServer(QStringLiteral("udp"), QStringLiteral("localhost"), responder.port()));
        QVERIFY2(r.ok, qPrintable(r.toString()));
    }

    // Both runs use one ServerProbe, which shows that the session id belongs to the call and not
    // to the object.
    void udpSessionIdsDiffer()
    {
        UdpResponder responder{Reply::correct};
        ServerProbe probe;
        runTask(probe.probeServer(QStringLiteral("udp"), QStringLiteral("127.0.0.1"), responder.port()));
        runTask(probe.probeServer(QStringLiteral("udp"), QStringLiteral("127.0.0.1"), responder.port()));
        QCOMPARE(responder.received.size(), 2);
        QVERIFY(responder.received[0].mid(1, 8) != responder.received[1].mid(1, 8));
    }

    void udpSilenceAndForeignSender_data()
    {
        QTest::addColumn<int>("how");
        QTest::addColumn<QString>("from");
        QTest::newRow("silence") << int(Reply::silence) << "127.0.0.1";
        // The packet itself is correct and echoes the right id; only its source address differs,
        // so that alone must keep it from counting.
        QTest::newRow("reply from another address is ignored") << int(Reply::correct) << "127.0.0.2";
    }
    void udpSilenceAndForeignSender()
    {
        QFETCH(int, how);
        QFETCH(QString, from);
        UdpResponder responder{Reply(how), QHostAddress(from)};
        FakeClock clock;
        const Instant t0 = clock.now();
        const auto r = probeUntilLimit(clock, QStringLiteral("udp"), responder.port(),
                                       [&]() { return !responder.received.isEmpty(); });
        QCOMPARE(r.failure, ProbeFailure::timeout);
        QVERIFY(!r.detail);
        // Elapsed time is taken from the injected clock, so it equals the limit exactly, with none
        // of the real waiting included.
        QCOMPARE(r.elapsed, clock.now() - t0);
        QCOMPARE(r.elapsed, Duration(ServerProbe::kTimeLimit));
    }

    void tcp_data()
    {
        QTest::addColumn<int>("how");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("detail");
        QTest::newRow("correct, split frame") << int(Reply::correct) << true << int(ProbeFailure::none) << QString();
        QTest::newRow("wrong opcode") << int(Reply::wrongOpcode) << false << int(ProbeFailure::badReply) << "bad opcode 0x48";
        QTest::newRow("wrong session") << int(Reply::wrongSession) << false << int(ProbeFailure::badReply) << "session id mismatch";
        QTest::newRow("frame length 13") << int(Reply::badFrame13) << false << int(ProbeFailure::badReply) << "bad TCP frame length 13";
        QTest::newRow("closed at once") << int(Reply::closeAtOnce) << false << int(ProbeFailure::network) << "closed before reply";
    }
    void tcp()
    {
        QFETCH(int, how);
        QFETCH(bool, ok);
        QFETCH(int, failure);
        QFETCH(QString, detail);
        TcpResponder responder{Reply(how)};
        FakeClock clock;
        ServerProbe probe(clock);
        const auto r = runTask(probe.probeServer(QStringLiteral("tcp"), QStringLiteral("127.0.0.1"), responder.port()));
        QCOMPARE(r.ok, ok);
        QCOMPARE(int(r.failure), failure);
        QCOMPARE(r.detail.value_or(QString()), detail);
        // On an immediate close the responder records nothing, and first() needs a non-empty list.
        if (Reply(how) != Reply::closeAtOnce) {
            const QByteArray sent = responder.received.first();
            QCOMPARE(sent.size(), 16);
            // 00 0e is the length 14, followed by the opcode byte 0x38.
            QCOMPARE(sent.left(3), QByteArray::fromHex("000e38"));
        }
    }

    void tcpRefused()
    {
        FakeClock clock;
        ServerProbe probe(clock);
        const auto r = runTask(probe.probeServer(QStringLiteral("tcp"), QStringLiteral("127.0.0.1"), freePort()));
        QCOMPARE(r.failure, ProbeFailure::refused);
        // The detail includes the system's own wording, so only the key word is checked, in either
        // case.
        QVERIFY(r.detail && r.detail->contains(QLatin1String("refused"), Qt::CaseInsensitive));
    }

    void tcpSilentServerTimesOut()
    {
        TcpResponder responder{Reply::silence};
        FakeClock clock;
        const auto r = probeUntilLimit(clock, QStringLiteral("tcp"), responder.port(),
                                       [&]() { return !responder.received.isEmpty(); });
        QCOMPARE(r.failure, ProbeFailure::timeout);
        QCOMPARE(r.elapsed, Duration(ServerProbe::kTimeLimit));
    }

    // The TCP handshake never completes, so this shows that the limit covers connecting and not
    // just the wait for a reply.
    void tcpBlackHoledConnectCountsInsideTheLimit()
    {
        BlackHole hole;
        if (!hole.holds())
            QSKIP("this kernel answers connects beyond the accept queue");
        FakeClock clock;
        const auto r = probeUntilLimit(clock, QStringLiteral("tcp"), hole.port());
        QCOMPARE(r.failure, ProbeFailure::timeout);
        QCOMPARE(r.elapsed, Duration(ServerProbe::kTimeLimit));
    }

    void cancelClosesTheProbe()
    {
        UdpResponder responder{Reply::silence};
        FakeClock clock;
        ServerProbe probe(clock);
        CancelToken token;
        auto f = SharedFuture<ServerProbeResult>::fromTask(
            probe.probeServer(QStringLiteral("udp"), QStringLiteral("127.0.0.1"), responder.port(), 3s, token));
        // Cancelling only after the datagram has arrived makes sure that the probe is caught while
        // waiting for its answer.
        QVERIFY(waitUntil([&]() { return !responder.received.isEmpty(); }));
        token.cancel(QStringLiteral("user"));
        // Checked with no event loop turn in between: cancel() must end the task before it
        // returns.
        QVERIFY(f.hasError());
        QCOMPARE(describeError(f.error()), QStringLiteral("CancelledException: user"));
        QCOMPARE(clock.pendingTimers(), size_t(0)); // nothing left running
    }
};

// Sockets need an event loop but no display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TstServerProbe)
#include "tst_server_probe.moc"
