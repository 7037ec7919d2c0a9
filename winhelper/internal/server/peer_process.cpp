/*
 * Gathers facts about a process from its /proc folder and judges whether an installed program's
 * path is under root's control. The constructor opens the folder once and the queries go through
 * that handle, so a later process that gets the same pid is not mistaken for the first: once the
 * process is gone, lookups fail. A failed lookup gives false or nullopt. Files and namespaces are
 * both identified by device and inode, so the image of a process can be compared with the
 * installed program, and its user namespace with our own.
 */
#include "peer_process.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaris::helper::server {

namespace {

// Both numbers are needed, as an inode number is unique only within its own filesystem.
FileIdentity identityOf(const struct stat &st) { return FileIdentity{st.st_dev, st.st_ino}; }

QByteArray readLinkAt(int dir, const char *name)
{
    char buffer[PATH_MAX];
    // The result has no terminating zero, so its length must be passed on. A failure gives an
    // empty array.
    const ssize_t n = ::readlinkat(dir, name, buffer, sizeof buffer);
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

QString osText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Why the entry at this path (not followed) cannot be trusted, or empty.
QString untrustedEntry(const QByteArray &path, bool last)
{
    struct stat st;
    if (::lstat(path.constData(), &st) != 0)
        return QStringLiteral("%1: %2").arg(QFile::decodeName(path), osText(errno));
    if (st.st_uid != 0)
        return QStringLiteral("%1 is not owned by root").arg(QFile::decodeName(path));
    // Must come before the write-bit test: Linux reports links with mode 0777, so each of them
    // would be refused there.
    if (S_ISLNK(st.st_mode))
        return {}; // its folder decides who may change it
    const bool othersWrite = st.st_mode & (S_IWGRP | S_IWOTH);
    // The program itself gets no sticky-bit exception, as that bit does not stop others from
    // writing to a file.
    if (last) {
        if (!S_ISREG(st.st_mode))
            return QStringLiteral("%1 is not a regular file").arg(QFile::decodeName(path));
        if (othersWrite)
            return QStringLiteral("%1 is writable by others than root").arg(QFile::decodeName(path));
        return {};
    }
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("%1 is not a folder").arg(QFile::decodeName(path));
    // The sticky bit keeps others from renaming or deleting root's entries, so a folder with mode
    // 1777 passes and one with 0777 does not.
    if (othersWrite && !(st.st_mode & S_ISVTX))
        return QStringLiteral("%1 is writable by others than root").arg(QFile::decodeName(path));
    return {};
}

// Every element of an absolute path, from "/" to the last.
QString untrustedPath(const QByteArray &path)
{
    // "/usr/bin/app" splits into "", "usr", "bin" and "app". The empty part is skipped, "/" is
    // checked on its own, and then come "/usr", "/usr/bin" and "/usr/bin/app", the last one as a
    // file.
    const QList<QByteArray> parts = path.split('/');
    QByteArray prefix;
    if (QString problem = untrustedEntry("/", false); !problem.isEmpty())
        return problem;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (parts[i].isEmpty())
            continue;
        prefix += '/' + parts[i];
        if (QString problem = untrustedEntry(prefix, i == parts.size() - 1); !problem.isEmpty())
            return problem;
    }
    return {};
}

} // namespace

PeerProcess::PeerProcess(qint64 pid) : m_pid(pid)
{
    if (pid > 0)
        m_dir = ::open(QByteArray("/proc/" + QByteArray::number(pid)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

PeerProcess::~PeerProcess()
{
    if (m_dir >= 0)
        ::close(m_dir);
}

// Compares the process's open descriptors with the socket's inode number; false can also mean that
// they could not be read.
bool PeerProcess::holdsSocket(quint64 inode) const
{
    if (m_dir < 0)
        return false;
    const int fds = ::openat(m_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0)
        return false;
    // From here the stream owns fds and closedir closes it; only when fdopendir fails must it be
    // closed by hand.
    DIR *d = ::fdopendir(fds);
    if (!d) {
        ::close(fds);
        return false;
    }
    // The link of a socket descriptor reads like "socket:[12345]", with the inode in the brackets.
    const QByteArray wanted = "socket:[" + QByteArray::number(inode) + "]";
    bool held = false;
    while (const dirent *e = ::readdir(d)) {
        // The dot test skips "." and "..". A descriptor closed since it was listed reads as an
        // empty link and does not match.
        if (e->d_name[0] != '.' && readLinkAt(fds, e->d_name) == wanted) {
            held = true;
            break;
        }
    }
    ::closedir(d);
    return held;
}

// The result is the kernel's text for the link, which gains " (deleted)" once the file is
// unlinked; image() identifies the file without relying on its name.
std::optional<QString> PeerProcess::imagePath() const
{
    const QByteArray target = m_dir >= 0 ? readLinkAt(m_dir, "exe") : QByteArray();
    if (target.isEmpty())
        return std::nullopt;
    return QFile::decodeName(target);
}

std::optional<FileIdentity> PeerProcess::image() const
{
    if (m_dir < 0)
        return std::nullopt;
    // O_PATH needs no read permission on the program, and opening the link reaches the file being
    // run even if another now has its name.
    const int fd = ::openat(m_dir, "exe", O_PATH | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st;
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return identityOf(st);
}

std::optional<FileIdentity> PeerProcess::userNamespace() const
{
    struct stat st;
    // Flags 0 follow the link, so the inode is that of the namespace and not of the /proc entry.
    if (m_dir < 0 || ::fstatat(m_dir, "ns/user", &st, 0) != 0)
        return std::nullopt;
    return identityOf(st);
}

std::optional<std::pair<uid_t, uid_t>> PeerProcess::users() const
{
    if (m_dir < 0)
        return std::nullopt;
    const int fd = ::openat(m_dir, "status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    QFile f;
    // With AutoCloseHandle the file closes fd itself once it is open; after a failed open it is
    // still ours to close.
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>"
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
        bool realOk = false;
        bool effectiveOk = false;
        // value() gives an empty array when a field is missing, which fails the conversion, so a
        // short line ends in nullopt and not in uid 0.
        const uid_t real = ids.value(0).toUInt(&realOk);
        const uid_t effective = ids.value(1).toUInt(&effectiveOk);
        if (realOk && effectiveOk)
            return std::pair{real, effective};
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<FileIdentity> ownUserNamespace()
{
    struct stat st;
    if (::stat("/proc/self/ns/user", &st) != 0)
        return std::nullopt;
    return identityOf(st);
}

InstalledApp installedApp(const QString &path)
{
    const QByteArray given = QFile::encodeName(QDir::cleanPath(path));
    if (!given.startsWith('/'))
        return {std::nullopt, QStringLiteral("%1 is not an absolute path").arg(path)};
    // The way it is named, and the file it leads to.
    if (QString problem = untrustedPath(given); !problem.isEmpty())
        return {std::nullopt, problem};
    char resolved[PATH_MAX];
    // Both paths need the check because a link passes on its owner alone. If "/usr/bin/app" links
    // to "/opt/app/run", the first pass covers "/usr/bin" and the link, the second "/opt/app" and
    // the file itself.
    if (!::realpath(given.constData(), resolved))
        return {std::nullopt, QStringLiteral("%1: %2").arg(path, osText(errno))};
    if (QString problem = untrustedPath(QByteArray(resolved)); !problem.isEmpty())
        return {std::nullopt, problem};
    struct stat st;
    if (::stat(resolved, &st) != 0)
        return {std::nullopt, QStringLiteral("%1: %2").arg(path, osText(errno))};
    return {identityOf(st), {}};
}

} // namespace lumaris::helper::server
