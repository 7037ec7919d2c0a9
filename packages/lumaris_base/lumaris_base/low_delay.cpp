#include "low_delay.h"

#include <QObject>
#include <QVariant>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace lumaris {

void acknowledgeAtOnce(qintptr descriptor)
{
    if (descriptor < 0)
        return;
    // Not a sticky option on Linux: the kernel may fall back to delayed
    // ACKs, hence once per read.
    const int on = 1;
    ::setsockopt(int(descriptor), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void setLowDelay(qintptr descriptor)
{
    if (descriptor < 0)
        return;
    const int on = 1;
    ::setsockopt(int(descriptor), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    acknowledgeAtOnce(descriptor);
}

void setLowDelay(QAbstractSocket &socket)
{
    if (socket.socketType() != QAbstractSocket::TcpSocket)
        return;
    socket.setSocketOption(QAbstractSocket::LowDelayOption, QVariant(1));
    acknowledgeAtOnce(socket.socketDescriptor());
    // The socket has read what arrived when it says so: acknowledge it now.
    QObject::connect(&socket, &QIODevice::readyRead, &socket,
                     [s = &socket]() { acknowledgeAtOnce(s->socketDescriptor()); });
}

} // namespace lumaris
