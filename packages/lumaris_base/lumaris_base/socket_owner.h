#pragma once
// Which local user and processes own a TCP connection. The kernel is asked
// for the one socket with the exact 4-tuple through netlink's sock_diag (a
// hash lookup, however many connections the machine has); its inode is then
// looked up among the open descriptors of the processes (/proc/<pid>/fd),
// which costs a pass over /proc and is left for peers whose user passed.
// The helper uses it to check who connected to its listeners, the app to
// check who listens where it expects the helper and who talks to its
// automation server.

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

// The kernel's facts about one TCP socket: the user that created it (as seen
// from our own user namespace: another namespace's root shows as the user
// that made that namespace) and its inode.
struct TcpSocketFacts {
    quint32 uid = 0;
    quint64 inode = 0;
};

// The socket whose own end is `local` and whose far end is `remote`, asked
// of the kernel by its exact 4-tuple; none when there is no such socket in
// this network namespace. An IPv4 connection is found whether its socket is
// an IPv4 one or a dual-stack IPv6 one with mapped addresses.
std::optional<TcpSocketFacts> tcpSocket(const TcpEndpoint &local, const TcpEndpoint &remote);

// The far end of a connection that we accepted on this machine.
std::optional<TcpSocketFacts> peerSocket(const TcpEndpoint &ourEnd, const TcpEndpoint &peerEnd);

// Both ends of a connected socket, by its descriptor; none when it is no
// connected TCP socket (any more).
struct ConnectionEnds {
    TcpEndpoint local;
    TcpEndpoint peer;
};
std::optional<ConnectionEnds> connectionEnds(qintptr descriptor);

// The pids of the processes that hold the socket whose own end is `local` and
// whose far end is `remote`, in ascending order (a forked child may share
// it); empty when no such socket or holder is found.
std::vector<qint64> socketOwners(const TcpEndpoint &local, const TcpEndpoint &remote);

// The holders of several sockets, each given by its inode, with one pass over
// the processes' descriptors however many are asked for: what a burst of
// accepted connections costs. One list per inode, in the order asked.
std::vector<std::vector<qint64>> inodeHolders(const std::vector<quint64> &inodes);

// Whether the process `pid` holds that socket (cheaper than socketOwners when
// the expected owner is known).
bool isHeldBy(qint64 pid, const TcpEndpoint &local, const TcpEndpoint &remote);

// The processes at the far end of a connection that we accepted on this
// machine: the owners of the socket whose own end is our peer address.
std::vector<qint64> peerProcesses(const QAbstractSocket &connection);

// The user that created the far end of a connection that we accepted on
// this machine (the kernel tells this to everyone, unlike another user's
// descriptors); none when the far end is not a local socket or is gone.
std::optional<quint32> peerUser(const QAbstractSocket &connection);

// A listening TCP socket: the user that created it (the kernel shows this to
// everyone) and the processes that hold it (only those whose descriptors we
// may read: our own user's, or all of them as root).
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
