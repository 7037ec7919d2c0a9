#pragma once
// The app's connection at the socket level. Qt's TCP socket closes itself
// when the peer ends its side, so an app that half-closes after its last
// request would never get the answer; this socket keeps writing after the
// app's end of stream, closes only once its answers are out, and takes no
// more from the system than a small buffer holds (the rest stays queued in
// the system and with the app while the helper does not read).

#include "proto/line_reader.h"

#include <QHostAddress>
#include <QIODevice>
#include <QList>
#include <QSocketNotifier>
#include <QTcpServer>

namespace lumaris::helper::server {

class AppSocket final : public QIODevice, public proto::StreamEnd {
    Q_OBJECT
public:
    // At most this much is read from the system ahead of the reader.
    static constexpr qsizetype kReadAhead = 65536;

    // Takes over the descriptor of an accepted TCP connection.
    explicit AppSocket(qintptr descriptor, QObject *parent = nullptr);
    ~AppSocket() override;

    QHostAddress peerAddress() const { return m_peer; }
    quint16 peerPort() const { return m_peerPort; }
    QHostAddress localAddress() const { return m_local; }
    quint16 localPort() const { return m_localPort; }

    // Answers can still be written (the app may have ended its side).
    bool isConnected() const { return m_fd >= 0 && !m_closing; }
    bool isSequential() const override { return true; }
    // Nothing is readable once the socket is closed: what was buffered went
    // with the connection.
    qint64 bytesAvailable() const override { return isOpen() ? m_in.size() + QIODevice::bytesAvailable() : 0; }
    qint64 bytesToWrite() const override { return m_out.size() - m_outSent; }

    // StreamEnd: the app ended its side (or the connection failed or closed).
    bool readEnded() const override { return m_readEnded || m_fd < 0; }
    QString readError() const override { return m_error; }

    // Writes what is left, ends our side, then closes once the app has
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
    bool m_shutDown = false; // our side is ended; reading on to the app's end
    QString m_error;
};

// The app's listener: keeps the descriptors of accepted connections (nothing
// is read from them) until the server takes them, and stops accepting while
// as many wait as it allows.
class AppListener final : public QTcpServer {
    Q_OBJECT
public:
    using QTcpServer::QTcpServer;
    ~AppListener() override;
    // The next accepted connection, or nullptr.
    AppSocket *nextAppConnection();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QList<qintptr> m_waiting;
};

} // namespace lumaris::helper::server
