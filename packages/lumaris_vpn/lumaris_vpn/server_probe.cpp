/*
 * Finds out whether an OpenVPN server answers, by sending it the opening packet of a handshake and
 * checking the reply, without setting up a tunnel. probeServer() makes one ProbeState, hands it to
 * probeUdp() or probeTcp() and awaits its promise. Socket, lookup and timer callbacks report
 * through judge() or fail(), which both end in finish(), where the first outcome completes the
 * promise. Those callbacks hold weak pointers, so the waiting coroutine keeps the state alive and
 * a late callback finds nothing to touch.
 */
#include "server_probe.h"

#include <lumaris_base/async.h>

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkDatagram>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtEndian>

namespace lumaris::vpn {

namespace {

// The opcode fills the upper five bits of the byte and the key id the lower three: 7 << 3 is 0x38,
// 8 << 3 is 0x40.
constexpr quint8 kClientHardResetV2 = 0x38; // opcode 7, key id 0
constexpr quint8 kServerHardResetV2 = 0x40; // opcode 8
// One opcode byte, 8 of session id, one ack count and 4 of packet id; also the shortest reply
// accepted.
constexpr int kPacketBytes = 14;
constexpr int kSessionIdBytes = 8;
constexpr Duration kMinWait = 1ms;

QByteArray randomSessionId()
{
    // Left uninitialized because the generator fills all 8 bytes, as two 32-bit words.
    QByteArray id(kSessionIdBytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(id.data()),
                                         reinterpret_cast<quint32 *>(id.data() + kSessionIdBytes));
    return id;
}

// One probe in flight: the first outcome wins; every way out closes the
// socket, drops the timer and the host lookup.
struct ProbeState : std::enable_shared_from_this<ProbeState> {
    Clock *clock = nullptr;
    MonotonicTime started;
    QByteArray sessionId;
    Promise<ServerProbeResult> done;
    TimerHandle timer;
    int lookupId = -1;
    QPointer<QAbstractSocket> socket;
    QByteArray buffer;

    Duration elapsed() const { return clock->monotonicNow() - started; }

    void finish(ServerProbeResult r)
    {
        if (done.isCompleted())
            return;
        // Runs while the promise is still open, so everything is released before the waiter can
        // see the result.
        cleanup();
        done.trySetValue(std::move(r));
    }
    void fail(ProbeFailure f, std::optional<QString> detail = std::nullopt)
    {
        finish(ServerProbeResult::failed(f, elapsed(), std::move(detail)));
    }
    void judge(const QByteArray &reply)
    {
        if (auto fault = checkProbeReply(reply, sessionId))
            fail(ProbeFailure::badReply, *fault);
        else
            finish(ServerProbeResult::success(elapsed()));
    }
    // The reply wait gets what is left of the limit, but at least 1 ms.
    void armTimer()
    {
        const Duration rest = std::max(ServerProbe::kTimeLimit - elapsed(), Duration(kMinWait));
        timer.cancel();
        // The weak pointer keeps a pending timer from prolonging the life of the state.
        timer = clock->schedule(rest, [w = weak_from_this()]() {
            if (auto s = w.lock())
                s->fail(ProbeFailure::timeout);
        });
    }
    void cleanup()
    {
        timer.cancel();
        if (lookupId >= 0) {
            QHostInfo::abortHostLookup(lookupId);
            lookupId = -1;
        }
        if (socket) {
            // Must come before abort(), which can emit disconnected() at once: the TCP handler
            // would then finish the probe with "closed before reply" ahead of the outcome being
            // recorded.
            socket->disconnect();
            socket->abort();
            // Deferred, since cleanup often runs inside one of this socket's own signal handlers.
            socket->deleteLater();
            socket = nullptr;
        }
    }
};

// TCP errors by what they say: timeouts, refusals, and the rest as network trouble.
ProbeFailure classifyTcpError(QAbstractSocket::SocketError error, const QString &message)
{
    if (error == QAbstractSocket::SocketTimeoutError || message.contains(QLatin1String("timed out"), Qt::CaseInsensitive))
        return ProbeFailure::timeout;
    if (error == QAbstractSocket::ConnectionRefusedError || message.contains(QLatin1String("refused"), Qt::CaseInsensitive))
        return ProbeFailure::refused;
    return ProbeFailure::network;
}

void startUdp(const std::shared_ptr<ProbeState> &state, const QHostAddress &target, int port)
{
    auto *socket = new QUdpSocket();
    state->socket = socket;
    // The local address has to be of the target's family, or the datagram could not be sent from
    // this socket.
    const QHostAddress wildcard =
        target.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(QHostAddress::AnyIPv4);
    if (!socket->bind(wildcard, 0)) {
        state->fail(ProbeFailure::network, socket->errorString());
        return;
    }
    QObject::connect(socket, &QUdpSocket::readyRead, socket, [w = std::weak_ptr(state), socket, target]() {
        while (socket->hasPendingDatagrams()) {
            const QNetworkDatagram d = socket->receiveDatagram();
            auto s = w.lock();
            if (!s)
                return;
            // The socket is bound but not connected, so datagrams from other hosts can arrive too;
            // they are skipped and the wait goes on. The tolerant comparison lets an IPv4 address
            // match its IPv6-mapped form.
            if (d.senderAddress().isEqual(target, QHostAddress::TolerantConversion)) {
                s->judge(d.data());
                // judge() has closed the socket whatever the verdict, so the loop must not read
                // on.
                return;
            }
        }
    });
    if (socket->writeDatagram(probePacket(state->sessionId), target, quint16(port)) < 0) {
        state->fail(ProbeFailure::network, socket->errorString());
        return;
    }
    state->armTimer();
}

void probeUdp(const std::shared_ptr<ProbeState> &state, const QString &host, int port)
{
    QHostAddress literal;
    if (literal.setAddress(host)) {
        startUdp(state, literal, port);
        return;
    }
    // The lookup gets the whole limit; what it uses is taken from the reply wait.
    state->armTimer();
    state->lookupId = QHostInfo::lookupHost(host, [w = std::weak_ptr(state), port](const QHostInfo &info) {
        auto s = w.lock();
        if (!s || s->done.isCompleted())
            return;
        // The lookup has delivered, so a later cleanup has none to abort.
        s->lookupId = -1;
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
            s->fail(ProbeFailure::network, info.errorString());
            return;
        }
        // Arms the timer again with the time that is left, replacing the one that guarded the
        // lookup.
        startUdp(s, info.addresses().first(), port);
    });
}

void probeTcp(const std::shared_ptr<ProbeState> &state, const QString &host, int port)
{
    auto *socket = new QTcpSocket();
    state->socket = socket;
    const std::weak_ptr<ProbeState> w = state;
    // OpenVPN over TCP puts a big-endian 16-bit length before each packet: here 00 0E, then the 14
    // bytes, 16 in all.
    QByteArray frame(2, Qt::Uninitialized);
    qToBigEndian<quint16>(kPacketBytes, frame.data());
    frame += probePacket(state->sessionId);
    // Written in one go: the length prefix and the packet.
    QObject::connect(socket, &QTcpSocket::connected, socket, [socket, frame]() { socket->write(frame); });
    auto consume = [w, socket]() {
        auto s = w.lock();
        if (!s)
            return;
        // TCP may deliver the reply in pieces, so they are gathered until the whole frame is
        // there.
        s->buffer += socket->readAll();
        if (s->buffer.size() < 2)
            return;
        const int length = qFromBigEndian<quint16>(s->buffer.constData());
        // Tested before the body is complete, so that a wrong prefix fails at once instead of
        // waiting for the timer: 00 05 gives length 5, below 14.
        if (length < kPacketBytes || length > ServerProbe::kMaxReplyBytes) {
            s->fail(ProbeFailure::badReply, QStringLiteral("bad TCP frame length %1").arg(length));
            return;
        }
        // The length leaves out its own 2 bytes: a 26-byte reply needs 28 in the buffer.
        if (s->buffer.size() >= length + 2)
            s->judge(s->buffer.mid(2, length));
    };
    QObject::connect(socket, &QTcpSocket::readyRead, socket, consume);
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [w, socket, consume](QAbstractSocket::SocketError e) {
        consume(); // a reply that came with the close still counts
        auto s = w.lock();
        if (!s || s->done.isCompleted())
            return;
        if (e == QAbstractSocket::RemoteHostClosedError)
            s->fail(ProbeFailure::network, QStringLiteral("closed before reply"));
        else
            s->fail(classifyTcpError(e, socket->errorString()), socket->errorString());
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [w, consume]() {
        consume();
        // Needs no test for an earlier outcome, as finish() ignores every one after the first.
        if (auto s = w.lock())
            s->fail(ProbeFailure::network, QStringLiteral("closed before reply"));
    });
    // The limit runs from the start, so a connect that hangs is part of it.
    state->armTimer();
    // Comes last, with handlers and timer in place; the socket resolves a host name itself, so TCP
    // needs no lookup of its own.
    socket->connectToHost(host, quint16(port));
}

} // namespace

Json ServerProbeResult::toJson() const
{
    Json j = Json::object();
    j["ok"] = ok;
    j["ms"] = wholeMillis(elapsed);
    if (!ok)
        j["failure"] = enumJson(failure);
    if (detail)
        j["detail"] = lumaris::toJson(*detail);
    return j;
}

QString ServerProbeResult::toString() const
{
    if (ok)
        return QStringLiteral("ok %1ms").arg(wholeMillis(elapsed));
    return QStringLiteral("%1 %2ms %3").arg(enumName(failure)).arg(wholeMillis(elapsed)).arg(detail.value_or(QString()));
}

// Gives the fault as text, or none for a valid reply. The layout is opcode, the server's session
// id in bytes 1 to 8, the ack count in byte 9, 4 bytes per ack, then the echo of our session id.
std::optional<QString> checkProbeReply(const QByteArray &reply, const QByteArray &sessionId)
{
    const auto n = reply.size();
    if (n < kPacketBytes)
        return QStringLiteral("reply too short (%1 bytes)").arg(n);
    if (n > ServerProbe::kMaxReplyBytes)
        return QStringLiteral("reply too large (%1 bytes)").arg(n);
    const quint8 first = quint8(reply[0]);
    // The mask drops the key id, so 0x42 passes as 0x40 while 0x38 is refused.
    if ((first & ~quint8(0x07)) != kServerHardResetV2)
        return QStringLiteral("bad opcode 0x%1").arg(first, 0, 16);
    const int acks = quint8(reply[9]);
    // Without acks the packet carries no echoed session id, so there is nothing to compare.
    if (acks == 0)
        return std::nullopt;
    // 10 bytes up to the acks plus 8 of echo make the 18: one ack needs 22 bytes, with the echo at
    // 14 to 21.
    if (n < 4 * acks + 18)
        return QStringLiteral("reply truncated before session echo");
    if (reply.mid(10 + 4 * acks, kSessionIdBytes) != sessionId)
        return QStringLiteral("session id mismatch");
    return std::nullopt;
}

// The session id must hold at least 8 bytes. Bytes 9 to 13 stay zero: no acks, and packet id 0.
QByteArray probePacket(const QByteArray &sessionId)
{
    QByteArray p(kPacketBytes, '\0');
    p[0] = char(kClientHardResetV2);
    for (int i = 0; i < kSessionIdBytes; ++i)
        p[1 + i] = sessionId[i];
    return p;
}

// The unnamed duration is ignored; ServerProbe::kTimeLimit bounds the wait. A protocol other than
// exactly "tcp" is probed over UDP.
QCoro::Task<ServerProbeResult> ServerProbe::probeServer(QString proto, QString host, int port, Duration,
                                                        std::optional<CancelToken> cancel) const
{
    if (cancel)
        cancel->throwIfCancelled();
    auto state = std::make_shared<ProbeState>();
    state->clock = m_clock;
    state->started = m_clock->monotonicNow();
    state->sessionId = randomSessionId();
    if (proto == QLatin1String("tcp"))
        probeTcp(state, host, port);
    else
        probeUdp(state, host, port);
    if (!cancel)
        co_return co_await state->done.future();
    try {
        co_return co_await cancel->guard(state->done.future());
    } catch (const CancelledException &) {
        // Cancelling ends the wait without going through finish(), so the socket, which has no
        // parent to delete it, the timer and the lookup are released here.
        state->cleanup();
        throw;
    }
}

} // namespace lumaris::vpn
