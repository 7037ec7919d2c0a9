/*
 * Wraps a TCP descriptor in a non-blocking QIODevice driven by two socket notifiers. Received
 * bytes gather in m_in, and reading pauses while it is full, so a slow reader holds the peer back;
 * written bytes wait in m_out until the system takes them. An orderly end goes from
 * closeAfterWriting through flushOut, which shuts our side down, to onReadable, which drains the
 * peer and closes. Errors and abort go to closeNow at once. The listener queues accepted
 * descriptors and wraps one in a socket when asked.
 */
#include "stream_socket.h"

#include "low_delay.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumaris {

namespace {

constexpr qsizetype kChunk = 16384;

std::pair<QHostAddress, quint16> addressAndPort(const sockaddr_storage &a)
{
    const auto *sa = reinterpret_cast<const sockaddr *>(&a);
    if (a.ss_family == AF_INET)
        return {QHostAddress(sa), ntohs(reinterpret_cast<const sockaddr_in *>(&a)->sin_port)};
    if (a.ss_family == AF_INET6)
        return {QHostAddress(sa), ntohs(reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_port)};
    return {};
}

// The peer went away: an end of the connection, not a failure worth reporting.
bool isPeerGone(int error) { return error == ECONNRESET || error == EPIPE || error == ENOTCONN; }

} // namespace

StreamSocket::StreamSocket(qintptr descriptor, QObject *parent) : QIODevice(parent), m_fd(int(descriptor))
{
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_fd, F_SETFD, FD_CLOEXEC);
    // Requests and answers are short: each goes out and is acknowledged at once.
    setLowDelay(descriptor);
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    // Both ends are stored now, since a closed descriptor could no longer be asked for them.
    if (::getpeername(m_fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
        std::tie(m_peer, m_peerPort) = addressAndPort(a);
    n = sizeof a;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
        std::tie(m_local, m_localPort) = addressAndPort(a);
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    // A socket is writable most of the time, so this notifier would fire without pause if it were
    // on while nothing waits.
    m_writeNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &StreamSocket::onReadable);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &StreamSocket::flushOut);
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

StreamSocket::~StreamSocket()
{
    // Closes without closeNow, so destruction emits no `disconnected`.
    if (m_fd >= 0) {
        m_readNotifier->setEnabled(false);
        m_writeNotifier->setEnabled(false);
        ::close(m_fd);
        m_fd = -1;
    }
}

void StreamSocket::onReadable()
{
    char chunk[kChunk];
    bool got = false;
    bool ended = false;
    // While our side is shut, the peer's bytes are only drained until it closes.
    while (m_shutDown || m_in.size() < kReadAhead) {
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            if (!m_shutDown) {
                m_in.append(chunk, n);
                got = true;
            }
            continue;
        }
        if (n == 0) {
            ended = true;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        fail(errno);
        return;
    }
    if (got)
        acknowledgeAtOnce(m_fd);
    if (ended) {
        m_readEnded = true;
        // A socket at its end of stream stays readable, so the notifier would otherwise fire
        // endlessly.
        m_readNotifier->setEnabled(false);
    } else if (m_in.size() >= kReadAhead) {
        m_readNotifier->setEnabled(false); // taken again as the reader makes room
    }
    if (ended && m_shutDown) {
        closeNow();
        return;
    }
    // The signals come after the state is settled, because a slot may read, write or close in
    // response.
    if (got)
        emit readyRead();
    if (ended)
        emit readChannelFinished();
}

qint64 StreamSocket::readData(char *data, qint64 maxSize)
{
    const qint64 n = std::min<qint64>(maxSize, m_in.size());
    std::memcpy(data, m_in.constData(), size_t(n));
    m_in.remove(0, n);
    // Resumes reading that a full buffer had paused, but not after the peer's end.
    if (m_fd >= 0 && !m_readEnded && m_in.size() < kReadAhead)
        m_readNotifier->setEnabled(true);
    return n;
}

qint64 StreamSocket::writeData(const char *data, qint64 size)
{
    if (m_fd < 0 || m_closing)
        return -1;
    m_out.append(data, size);
    flushOut();
    // The full size is reported even if the system took only part; the rest waits in m_out for the
    // write notifier.
    return size;
}

void StreamSocket::flushOut()
{
    if (m_fd < 0)
        return;
    while (m_outSent < m_out.size()) {
        const ssize_t n = ::send(m_fd, m_out.constData() + m_outSent, size_t(m_out.size() - m_outSent), MSG_NOSIGNAL);
        if (n > 0) {
            m_outSent += n;
            emit bytesWritten(n);
            // A slot on bytesWritten may have closed the socket.
            if (m_fd < 0)
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        fail(errno);
        return;
    }
    if (m_outSent == m_out.size()) {
        m_out.clear();
        m_outSent = 0;
    } else if (m_outSent > kChunk * 16) {
        // The sent front is cut off only beyond 262,144 bytes (16,384 * 16), which avoids moving
        // the remainder after every partial send.
        m_out.remove(0, m_outSent);
        m_outSent = 0;
    }
    m_writeNotifier->setEnabled(!m_out.isEmpty());
    if (m_out.isEmpty() && m_closing && !m_shutDown) {
        // Our side ends after the last answer; the peer's bytes are drained
        // until it closes, so that nothing unread turns the close into a reset.
        m_shutDown = true;
        ::shutdown(m_fd, SHUT_WR);
        // Requests not yet read are dropped. A full buffer may also have switched the read
        // notifier off, so it is enabled again below for draining.
        m_in.clear();
        if (m_readEnded)
            closeNow();
        else
            m_readNotifier->setEnabled(true);
    }
}

void StreamSocket::closeAfterWriting()
{
    if (m_fd < 0 || m_closing)
        return;
    m_closing = true;
    // With nothing left to write, this shuts our side down immediately instead of waiting for a
    // notifier.
    flushOut();
}

void StreamSocket::abort() { closeNow(); }

void StreamSocket::fail(int error)
{
    // A peer that went away leaves m_error empty, so failure() reports a plain end.
    if (!isPeerGone(error))
        m_error = QString::fromLocal8Bit(std::strerror(error));
    closeNow();
}

void StreamSocket::closeNow()
{
    // Makes repeated calls harmless: `disconnected` is emitted once.
    if (m_fd < 0)
        return;
    // The notifiers must be off before the close, as the system may reuse the descriptor's number
    // right away.
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    ::close(m_fd);
    m_fd = -1;
    m_readEnded = true;
    m_in.clear();
    QIODevice::close();
    emit disconnected();
}

StreamListener::~StreamListener()
{
    // Descriptors nobody has taken still belong to the listener.
    for (const qintptr fd : std::as_const(m_waiting))
        ::close(int(fd));
}

void StreamListener::incomingConnection(qintptr descriptor)
{
    m_waiting.append(descriptor);
    // With a limit of 30, the 30th waiting descriptor pauses accepting, and taking one resumes it.
    if (m_waiting.size() >= maxPendingConnections())
        pauseAccepting();
}

qintptr StreamListener::takeDescriptor()
{
    if (m_waiting.isEmpty())
        return -1;
    const qintptr descriptor = m_waiting.takeFirst();
    if (m_waiting.size() < maxPendingConnections())
        resumeAccepting();
    return descriptor;
}

StreamSocket *StreamListener::nextStreamConnection()
{
    const qintptr descriptor = takeDescriptor();
    // The socket has no parent, so the caller owns it.
    return descriptor < 0 ? nullptr : new StreamSocket(descriptor);
}

} // namespace lumaris
