#pragma once
// A TCP connection at the socket level, for our servers. Qt's TCP socket
// closes itself when the peer ends its side, so a client that half-closes
// after its request would never get the answer; this socket keeps writing
// after the peer's end of stream, closes only once its answers are out, and
// then drains what the peer still sends until the peer closes (a close with
// unread bytes would be a reset, which can wipe the answer from the peer's
// buffers before it reads it). It takes no more from the system than a small
// buffer holds: the rest stays queued in the system and with the peer while
// nobody reads.

#include <QHostAddress>
#include <QIODevice>
#include <QList>
#include <QSocketNotifier>
#include <QString>
#include <QTcpServer>

namespace lumaris {

class StreamSocket : public QIODevice {
    Q_OBJECT
public:
    // At most this much is read from the system ahead of the reader.
    static constexpr qsizetype kReadAhead = 65536;

    // Takes over the descriptor of an accepted TCP connection.
    explicit StreamSocket(qintptr descriptor, QObject *parent = nullptr);
    ~StreamSocket() override;

    // The system's socket; -1 once closed.
    qintptr socketDescriptor() const { return m_fd; }
    QHostAddress peerAddress() const { return m_peer; }
    quint16 peerPort() const { return m_peerPort; }
    QHostAddress localAddress() const { return m_local; }
    quint16 localPort() const { return m_localPort; }

    // Answers can still be written (the peer may have ended its side).
    bool isConnected() const { return m_fd >= 0 && !m_closing; }
    bool isSequential() const override { return true; }
    // Nothing is readable once the socket is closed: what was buffered went
    // with the connection.
    qint64 bytesAvailable() const override { return isOpen() ? m_in.size() + QIODevice::bytesAvailable() : 0; }
    qint64 bytesToWrite() const override { return m_out.size() - m_outSent; }

    // The peer ended its side (or the connection failed or closed).
    bool peerEnded() const { return m_readEnded || m_fd < 0; }
    // Why the connection failed; empty after a plain end.
    QString failure() const { return m_error; }

    // Writes what is left, ends our side, then closes once the peer has
    // closed its own; `disconnected` tells when.
    void closeAfterWriting();
    // Closes at once; what is unwritten is lost.
    void abort();
    void close() override { abort(); }

signals:
    void disconnected();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    void onReadable();
    void flushOut();
    void fail(int error);
    void closeNow();

    int m_fd = -1;
    QHostAddress m_peer;
    quint16 m_peerPort = 0;
    QHostAddress m_local;
    quint16 m_localPort = 0;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_in;
    QByteArray m_out;
    qsizetype m_outSent = 0; // bytes of m_out already written
    bool m_readEnded = false;
    bool m_closing = false;  // closeAfterWriting was asked for
    bool m_shutDown = false; // our side is ended; reading on to the peer's end
    QString m_error;
};

// A listener that keeps the descriptors of accepted connections (nothing is
// read from them) until the server takes them, and stops accepting while as
// many wait as it allows.
class StreamListener : public QTcpServer {
    Q_OBJECT
public:
    using QTcpServer::QTcpServer;
    ~StreamListener() override;
    // The next accepted connection's descriptor, or -1; the caller owns it.
    qintptr takeDescriptor();
    // The next accepted connection, or nullptr.
    StreamSocket *nextStreamConnection();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QList<qintptr> m_waiting;
};

} // namespace lumaris
