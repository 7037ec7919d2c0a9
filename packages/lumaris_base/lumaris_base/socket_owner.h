#pragma once
// Which local processes own a TCP connection: the connection's socket is found
// by its full 4-tuple in the kernel's TCP tables (/proc/net/tcp, tcp6) and
// its inode is looked up among the open descriptors of every process
// (/proc/<pid>/fd). The helper uses it to check who connected to its
// listeners, the app to check who listens where it expects the helper.

#include <QAbstractSocket>
#include <QHostAddress>
#include <QString>

#include <optional>
#include <vector>

namespace lumaris {

struct TcpEndpoint {
    QHostAddress address;
    quint16 port = 0;
};

// The pids of the processes that hold the socket whose own end is `local` and
// whose far end is `remote`, in ascending order (a forked child may share
// it); empty when no such socket or holder is found.
std::vector<qint64> socketOwners(const TcpEndpoint &local, const TcpEndpoint &remote);

// The owners of several sockets, each given by its own end and its far end,
// with one pass over the processes' descriptors however many sockets are
// asked for: what a burst of accepted connections costs. One list per
// socket, in the order asked.
struct SocketEnds {
    TcpEndpoint local;
    TcpEndpoint remote;
};
std::vector<std::vector<qint64>> socketOwners(const std::vector<SocketEnds> &sockets);

// Whether the process `pid` holds that socket (cheaper than socketOwners when
// the expected owner is known).
bool isHeldBy(qint64 pid, const TcpEndpoint &local, const TcpEndpoint &remote);

// The processes at the far end of a connection that we accepted on this
// machine: the owners of the socket whose own end is our peer address.
std::vector<qint64> peerProcesses(const QAbstractSocket &connection);

// The user that created the far end of a connection that we accepted on
// this machine, from the kernel's TCP table (readable by everyone, unlike
// another user's descriptors); none when the far end is not a local socket
// or is gone.
std::optional<quint32> peerUser(const QAbstractSocket &connection);

// A listening TCP socket: the user that created it (the kernel's table shows
// this to everyone) and the processes that hold it (only those whose
// descriptors we may read: our own user's, or all of them as root).
struct ListeningSocket {
    quint32 uid = 0;
    std::vector<qint64> owners;
};

// Every socket listening exactly on `local` (several with SO_REUSEPORT; a
// wildcard listener does not count).
std::vector<ListeningSocket> listeningSockets(const TcpEndpoint &local);

// The effective user id of a process (from /proc/<pid>/status), or nullopt
// when the process is gone.
std::optional<quint32> processUid(qint64 pid);

// The program image of a process (the target of /proc/<pid>/exe), or nullopt
// when the process is gone or cannot be read.
std::optional<QString> processImagePath(qint64 pid);

} // namespace lumaris
