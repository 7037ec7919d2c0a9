/*
 * Asks the kernel for the socket with a given pair of ends, then finds the processes that hold it
 * by its inode. Each request uses its own short-lived netlink socket; the inode in the answer
 * becomes a "socket:[n]" text that is compared with the raw link targets under /proc/<pid>/fd.
 * Addresses are normalised before they are compared, so the IPv4 and mapped forms of one address
 * agree. The functions for accepted connections swap the two ends, because the far socket sees
 * them the other way round. Nothing is kept between calls, so a result describes only the moment
 * of asking.
 */
#include "socket_owner.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumaris {

namespace {

constexpr quint32 kTcpListen = 10; // the kernel's TCP_LISTEN state

QHostAddress normalised(const QHostAddress &a)
{
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok); // also unwraps ::ffff:a.b.c.d
    return ok ? QHostAddress(v4) : a;
}

bool sameEndpoint(const TcpEndpoint &a, const TcpEndpoint &b)
{
    return a.port == b.port && normalised(a.address) == normalised(b.address);
}

// An address in the kernel's four 32-bit words, network order: IPv4 in the
// first word, or the 16 bytes of an IPv6 address (a mapped one when asked).
void putAddress(__be32 out[4], const QHostAddress &address, int family)
{
    // An IPv4 address fills only the first word, so the other three must be zeroed here.
    std::memset(out, 0, 16);
    const QHostAddress a = normalised(address);
    bool isV4 = false;
    const quint32 v4 = a.toIPv4Address(&isV4);
    if (family == AF_INET) {
        out[0] = htonl(v4);
        return;
    }
    const Q_IPV6ADDR v6 = isV4 ? QHostAddress(QStringLiteral("::ffff:") + a.toString()).toIPv6Address() : a.toIPv6Address();
    std::memcpy(out, v6.c, 16);
}

// The reverse of putAddress; a mapped address comes back as plain IPv4.
QHostAddress takeAddress(const __be32 in[4], int family)
{
    if (family == AF_INET)
        return QHostAddress(ntohl(in[0]));
    Q_IPV6ADDR v6;
    std::memcpy(v6.c, in, 16);
    return normalised(QHostAddress(v6));
}

// One conversation with the kernel's socket diagnostics; the descriptor goes
// with it.
class DiagSocket {
public:
    // A failed socket() leaves a negative descriptor, which ask() reports as false and the
    // destructor skips.
    DiagSocket() : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~DiagSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    DiagSocket(const DiagSocket &) = delete;
    DiagSocket &operator=(const DiagSocket &) = delete;

    // Sends one request and hands each socket of the answer to `onSocket`,
    // until the answer ends. False when the kernel could not be asked or
    // answered with an error (no such socket: ENOENT).
    template <typename OnSocket>
    bool ask(const inet_diag_req_v2 &request, bool dump, OnSocket onSocket)
    {
        if (m_fd < 0)
            return false;
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        // With NLM_F_DUMP the kernel lists many sockets and ends with NLMSG_DONE; without it, the
        // request is a lookup of a single one.
        message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
        message.header.nlmsg_seq = 1;
        message.request = request;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(m_fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
            return false;
        // The headers are read in place from this buffer, hence the alignment.
        alignas(nlmsghdr) char buffer[32768];
        // A dump may arrive in several datagrams, so receiving goes on until DONE, an error or a
        // failed read.
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            int left = int(n);
            for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type == NLMSG_DONE)
                    return true;
                if (h->nlmsg_type == NLMSG_ERROR)
                    return false;
                // A message too short to hold an inet_diag_msg must be skipped before the cast
                // below reads it.
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                onSocket(*static_cast<const inet_diag_msg *>(NLMSG_DATA(h)));
                // An exact lookup answers one socket without a closing DONE.
                if (!dump)
                    return true;
            }
        }
    }

private:
    int m_fd;
};

std::optional<TcpSocketFacts> askExact(const TcpEndpoint &local, const TcpEndpoint &remote, int family)
{
    inet_diag_req_v2 request{};
    request.sdiag_family = quint8(family);
    request.sdiag_protocol = IPPROTO_TCP;
    // Every state bit is set, so the request itself excludes no state.
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(local.port);
    request.id.idiag_dport = htons(remote.port);
    putAddress(request.id.idiag_src, local.address, family);
    putAddress(request.id.idiag_dst, remote.address, family);
    // There is no cookie from an earlier answer to check, so the socket is identified without one.
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<TcpSocketFacts> found;
    DiagSocket diag;
    // The result of ask() can be ignored: when an exact lookup fails, the callback has not run and
    // `found` is still empty.
    diag.ask(request, false, [&](const inet_diag_msg &m) { found = TcpSocketFacts{m.idiag_uid, m.idiag_inode}; });
    // A socket that is being torn down has no inode any more: nobody holds it.
    if (found && found->inode == 0)
        return std::nullopt;
    return found;
}

// The raw target of a symbolic link ("socket:[123]" is no path, so Qt's
// resolving lookups do not serve).
QByteArray readLink(const QString &path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    // readlink adds no terminating zero, so the length has to come from n. A failure gives an
    // empty array, which equals no "socket:[n]" text.
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

QByteArray socketLink(quint64 inode) { return "socket:[" + QByteArray::number(inode) + "]"; }

// Looks at one process only and stops at the first matching descriptor. A directory that cannot be
// listed has no entries, so the answer is then false.
bool holdsLink(qint64 pid, const QByteArray &link)
{
    QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    const QStringList entries = fds.entryList(QDir::System | QDir::NoDotAndDotDot | QDir::Files | QDir::AllEntries);
    return std::any_of(entries.begin(), entries.end(), [&](const QString &fd) { return readLink(fds.filePath(fd)) == link; });
}

} // namespace

std::optional<TcpSocketFacts> tcpSocket(const TcpEndpoint &local, const TcpEndpoint &remote)
{
    bool isV4 = false;
    normalised(local.address).toIPv4Address(&isV4);
    if (isV4) {
        // The IPv4 family goes first. If it has nothing, the lookup below repeats the question
        // with both addresses mapped, which is how a dual-stack socket carries them. A pure IPv6
        // address goes there directly.
        if (auto found = askExact(local, remote, AF_INET))
            return found;
    }
    return askExact(local, remote, AF_INET6);
}

std::optional<TcpSocketFacts> peerSocket(const TcpEndpoint &ourEnd, const TcpEndpoint &peerEnd)
{
    // The peer's end is its own end of the socket; ours is its far end.
    return tcpSocket(peerEnd, ourEnd);
}

namespace {

// Ports become host order and mapped addresses plain IPv4. Another family, such as a Unix
// socket's, gives none.
std::optional<TcpEndpoint> endpointOf(const sockaddr_storage &a)
{
    const auto *sa = reinterpret_cast<const sockaddr *>(&a);
    if (a.ss_family == AF_INET)
        return TcpEndpoint{QHostAddress(sa), ntohs(reinterpret_cast<const sockaddr_in *>(&a)->sin_port)};
    if (a.ss_family == AF_INET6)
        return TcpEndpoint{normalised(QHostAddress(sa)), ntohs(reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_port)};
    return std::nullopt;
}

} // namespace

std::optional<ConnectionEnds> connectionEnds(qintptr descriptor)
{
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getsockname(int(descriptor), reinterpret_cast<sockaddr *>(&a), &n) != 0)
        return std::nullopt;
    const auto local = endpointOf(a);
    // getsockname has overwritten n with the length it used; the full capacity must be restored
    // before the next call.
    n = sizeof a;
    // This fails for a socket without a peer, such as a listening one.
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&a), &n) != 0)
        return std::nullopt;
    const auto peer = endpointOf(a);
    if (!local || !peer)
        return std::nullopt;
    return ConnectionEnds{*local, *peer};
}

std::vector<std::vector<qint64>> inodeHolders(const std::vector<quint64> &inodes)
{
    std::vector<std::vector<qint64>> owners(inodes.size());
    if (inodes.empty())
        return owners;
    // Maps each link text to the positions that asked for it, so a repeated inode fills all its
    // lists: {7, 9, 7} puts 0 and 2 under "socket:[7]" and 1 under "socket:[9]".
    QHash<QByteArray, std::vector<size_t>> wanted;
    for (size_t i = 0; i < inodes.size(); ++i)
        wanted[socketLink(inodes[i])].push_back(i);
    const QStringList procs = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : procs) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        // Only the numeric names in /proc are processes; others, such as "sys", fail the
        // conversion.
        if (!ok)
            continue;
        QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        // A process that has ended meanwhile, or whose descriptors we may not list, simply yields
        // no entries.
        const QStringList entries = fds.entryList(QDir::System | QDir::NoDotAndDotDot | QDir::Files | QDir::AllEntries);
        for (const QString &fd : entries) {
            const auto hit = wanted.constFind(readLink(fds.filePath(fd)));
            if (hit == wanted.cend())
                continue;
            for (const size_t i : *hit) {
                // A process can hold one socket through several descriptors. They are visited in
                // one run, so comparing with the last pid is enough to list it once.
                if (owners[i].empty() || owners[i].back() != pid)
                    owners[i].push_back(pid);
            }
        }
    }
    // The directory names come in text order, where 1000 stands before 999, so the pids need a
    // numeric sort.
    for (auto &list : owners)
        std::sort(list.begin(), list.end());
    return owners;
}

std::vector<qint64> socketOwners(const TcpEndpoint &local, const TcpEndpoint &remote)
{
    const auto socket = tcpSocket(local, remote);
    if (!socket)
        return {};
    // One inode goes in, so exactly one list comes back and index 0 exists, even if that list is
    // empty.
    return inodeHolders({socket->inode})[0];
}

std::vector<ListeningSocket> listeningSockets(const TcpEndpoint &local)
{
    std::vector<ListeningSocket> out;
    std::vector<quint64> inodes;
    // Both families are asked, since an IPv6 socket bound to a mapped address also matches an IPv4
    // `local` once normalised.
    for (const int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 request{};
        request.sdiag_family = quint8(family);
        request.sdiag_protocol = IPPROTO_TCP;
        // The states are a bit mask indexed by state number: 1 << 10 selects listening sockets
        // alone.
        request.idiag_states = 1u << kTcpListen;
        DiagSocket diag;
        diag.ask(request, true, [&](const inet_diag_msg &m) {
            const TcpEndpoint end{takeAddress(m.id.idiag_src, m.idiag_family), ntohs(m.id.idiag_sport)};
            // The request carries no address or port, so the kernel's list is narrowed down here.
            if (m.idiag_inode != 0 && sameEndpoint(end, local)) {
                // The two vectors must grow together: position i has to mean the same socket in
                // both when the owners are filled in below.
                out.push_back(ListeningSocket{m.idiag_uid, {}});
                inodes.push_back(m.idiag_inode);
            }
        });
    }
    const auto holders = inodeHolders(inodes);
    for (size_t i = 0; i < out.size(); ++i)
        out[i].owners = holders[i];
    return out;
}

std::optional<quint32> processUid(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>"
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        // With the label cut off, index 1 is the effective id: "Uid:\t1000\t0\t0\t0" gives 0.
        // value() yields an empty array for a missing field, which fails the conversion and gives
        // none.
        const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
        bool ok = false;
        const quint32 uid = ids.value(1).toUInt(&ok);
        return ok ? std::optional(uid) : std::nullopt;
    }
    return std::nullopt;
}

bool isHeldBy(qint64 pid, const TcpEndpoint &local, const TcpEndpoint &remote)
{
    const auto socket = tcpSocket(local, remote);
    return socket && holdsLink(pid, socketLink(socket->inode));
}

std::vector<qint64> peerProcesses(const QAbstractSocket &connection)
{
    // The ends are swapped here, because socketOwners expects the wanted socket's own end first.
    return socketOwners({connection.peerAddress(), connection.peerPort()},
                        {connection.localAddress(), connection.localPort()});
}

std::optional<quint32> peerUser(const QAbstractSocket &connection)
{
    // Our end goes first this time, as peerSocket does the swapping itself.
    const auto socket = peerSocket({connection.localAddress(), connection.localPort()},
                                   {connection.peerAddress(), connection.peerPort()});
    if (!socket)
        return std::nullopt;
    return socket->uid;
}

std::optional<QString> processImagePath(qint64 pid)
{
    // The target is returned as the kernel writes it, including the " (deleted)" it appends once
    // the image file has been removed.
    const QByteArray target = readLink(QStringLiteral("/proc/%1/exe").arg(pid));
    if (target.isEmpty())
        return std::nullopt;
    return QFile::decodeName(target);
}

} // namespace lumaris
