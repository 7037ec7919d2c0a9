#include "socket_owner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <cstring>

#include <unistd.h>

namespace lumaris {

namespace {

QHostAddress normalised(const QHostAddress &a)
{
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok); // also unwraps ::ffff:a.b.c.d
    return ok ? QHostAddress(v4) : a;
}

// "0100007F:1F90": the address as the kernel prints it (each 32-bit word of
// the address in the machine's byte order, in hex) and the port in hex.
std::optional<TcpEndpoint> parseEndpoint(QByteArrayView text)
{
    const qsizetype colon = text.indexOf(':');
    if (colon < 0)
        return std::nullopt;
    const QByteArrayView hex = text.first(colon);
    bool ok = false;
    const quint16 port = text.sliced(colon + 1).toByteArray().toUShort(&ok, 16);
    if (!ok || (hex.size() != 8 && hex.size() != 32))
        return std::nullopt;
    quint8 bytes[16] = {};
    for (qsizetype word = 0; word < hex.size() / 8; ++word) {
        const quint32 v = hex.sliced(word * 8, 8).toByteArray().toUInt(&ok, 16);
        if (!ok)
            return std::nullopt;
        std::memcpy(bytes + word * 4, &v, 4);
    }
    QHostAddress address;
    if (hex.size() == 8) {
        quint32 v4 = 0;
        for (int i = 0; i < 4; ++i)
            v4 = (v4 << 8) | bytes[i];
        address = QHostAddress(v4);
    } else {
        address = QHostAddress(bytes);
    }
    return TcpEndpoint{normalised(address), port};
}

bool sameEndpoint(const TcpEndpoint &a, const TcpEndpoint &b)
{
    return a.port == b.port && normalised(a.address) == normalised(b.address);
}

constexpr char kListenState[] = "0A";

// One row of the kernel's TCP tables.
struct TcpRow {
    TcpEndpoint local;
    TcpEndpoint remote;
    QByteArray state;
    quint32 uid = 0;
    QByteArray inode;
};

constexpr char kTcp4Table[] = "/proc/net/tcp";
constexpr char kTcp6Table[] = "/proc/net/tcp6";

// Every row of one TCP table that has a socket inode, appended to `out`.
void readTcpTable(const char *table, std::vector<TcpRow> &out)
{
    QFile f(QString::fromLatin1(table));
    if (!f.open(QIODevice::ReadOnly))
        return;
    const QList<QByteArray> rows = f.readAll().split('\n');
    for (qsizetype i = 1; i < rows.size(); ++i) {
        const QList<QByteArray> fields = rows[i].simplified().split(' ');
        if (fields.size() < 10 || fields[9] == "0")
            continue;
        const auto l = parseEndpoint(fields[1]);
        const auto r = parseEndpoint(fields[2]);
        bool ok = false;
        const quint32 uid = fields[7].toUInt(&ok);
        if (l && r && ok)
            out.push_back(TcpRow{*l, *r, fields[3], uid, fields[9]});
    }
}

// Every row of both TCP tables (IPv4 and IPv6) that has a socket inode.
std::vector<TcpRow> tcpRows()
{
    std::vector<TcpRow> out;
    readTcpTable(kTcp4Table, out);
    readTcpTable(kTcp6Table, out);
    return out;
}

// The inode of the socket with exactly this 4-tuple. The kernel prints its
// tables anew on every read, which costs milliseconds on some systems, so
// only the tables that can hold the socket are read, the likely one first:
// an IPv4 connection sits in the IPv4 table unless a dual-stack socket made
// it (then it is in the IPv6 one, as a mapped address).
std::optional<QByteArray> socketInode(const TcpEndpoint &local, const TcpEndpoint &remote)
{
    bool isV4 = false;
    normalised(local.address).toIPv4Address(&isV4);
    std::vector<const char *> tables{kTcp6Table};
    if (isV4)
        tables.insert(tables.begin(), kTcp4Table);
    for (const char *table : tables) {
        std::vector<TcpRow> rows;
        readTcpTable(table, rows);
        for (const TcpRow &row : rows) {
            if (sameEndpoint(row.local, local) && sameEndpoint(row.remote, remote))
                return row.inode;
        }
    }
    return std::nullopt;
}

// The raw target of a symbolic link ("socket:[123]" is no path, so Qt's
// resolving lookups do not serve).
QByteArray readLink(const QString &path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

bool holdsInode(qint64 pid, const QByteArray &link)
{
    QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    const QStringList entries = fds.entryList(QDir::System | QDir::NoDotAndDotDot | QDir::Files | QDir::AllEntries);
    for (const QString &fd : entries) {
        if (readLink(fds.filePath(fd)) == link)
            return true;
    }
    return false;
}

// Which of the wanted descriptor targets ("socket:[<inode>]") each process
// holds, in one pass over /proc: wanted[i] gets the pids that hold target i.
std::vector<std::vector<qint64>> holdersOf(const QList<QByteArray> &links)
{
    std::vector<std::vector<qint64>> owners(links.size());
    if (links.isEmpty())
        return owners;
    QHash<QByteArray, qsizetype> wanted;
    for (qsizetype i = 0; i < links.size(); ++i)
        wanted.insert(links[i], i);
    const QStringList procs = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : procs) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        if (!ok)
            continue;
        QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        const QStringList entries = fds.entryList(QDir::System | QDir::NoDotAndDotDot | QDir::Files | QDir::AllEntries);
        for (const QString &fd : entries) {
            const auto hit = wanted.constFind(readLink(fds.filePath(fd)));
            if (hit == wanted.cend())
                continue;
            auto &list = owners[size_t(*hit)];
            if (list.empty() || list.back() != pid)
                list.push_back(pid);
        }
    }
    for (auto &list : owners)
        std::sort(list.begin(), list.end());
    return owners;
}

std::vector<qint64> holdersOf(const QByteArray &inode) { return holdersOf(QList<QByteArray>{"socket:[" + inode + "]"})[0]; }

} // namespace

std::vector<qint64> socketOwners(const TcpEndpoint &local, const TcpEndpoint &remote)
{
    return socketOwners(std::vector<SocketEnds>{{local, remote}})[0];
}

std::vector<std::vector<qint64>> socketOwners(const std::vector<SocketEnds> &sockets)
{
    // One read of the TCP tables and one walk of the descriptors for all.
    const std::vector<TcpRow> rows = tcpRows();
    QList<QByteArray> links;
    std::vector<qsizetype> linkOf(sockets.size(), -1);
    for (size_t i = 0; i < sockets.size(); ++i) {
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const TcpRow &r) {
            return sameEndpoint(r.local, sockets[i].local) && sameEndpoint(r.remote, sockets[i].remote);
        });
        if (row == rows.end())
            continue;
        const QByteArray link = "socket:[" + row->inode + "]";
        linkOf[i] = links.indexOf(link);
        if (linkOf[i] < 0) {
            linkOf[i] = links.size();
            links.append(link);
        }
    }
    const auto holders = holdersOf(links);
    std::vector<std::vector<qint64>> out(sockets.size());
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (linkOf[i] >= 0)
            out[i] = holders[size_t(linkOf[i])];
    }
    return out;
}

std::vector<ListeningSocket> listeningSockets(const TcpEndpoint &local)
{
    std::vector<ListeningSocket> out;
    for (const TcpRow &row : tcpRows()) {
        if (row.state == kListenState && sameEndpoint(row.local, local))
            out.push_back(ListeningSocket{row.uid, holdersOf(row.inode)});
    }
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
        const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
        bool ok = false;
        const quint32 uid = ids.value(1).toUInt(&ok);
        return ok ? std::optional(uid) : std::nullopt;
    }
    return std::nullopt;
}

bool isHeldBy(qint64 pid, const TcpEndpoint &local, const TcpEndpoint &remote)
{
    const auto inode = socketInode(local, remote);
    return inode && holdsInode(pid, "socket:[" + *inode + "]");
}

std::vector<qint64> peerProcesses(const QAbstractSocket &connection)
{
    return socketOwners({connection.peerAddress(), connection.peerPort()},
                        {connection.localAddress(), connection.localPort()});
}

std::optional<quint32> peerUser(const QAbstractSocket &connection)
{
    const TcpEndpoint local{connection.peerAddress(), connection.peerPort()};
    const TcpEndpoint remote{connection.localAddress(), connection.localPort()};
    for (const TcpRow &row : tcpRows()) {
        if (sameEndpoint(row.local, local) && sameEndpoint(row.remote, remote))
            return row.uid;
    }
    return std::nullopt;
}

std::optional<QString> processImagePath(qint64 pid)
{
    const QByteArray target = readLink(QStringLiteral("/proc/%1/exe").arg(pid));
    if (target.isEmpty())
        return std::nullopt;
    return QFile::decodeName(target);
}

} // namespace lumaris
