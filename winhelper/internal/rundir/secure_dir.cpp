/*
 * Creates, opens and removes files by walking an absolute path from "/" one folder at a time, each
 * step relative to the handle of the folder before it. Each parent below "/" is checked on its
 * open handle, so the folder that passed is the one used next, even if its name is moved
 * meanwhile. The last element is then handled relative to its parent's handle. Missing parents are
 * created on the way, whichever operation asked. The size query is the exception: it looks at the
 * path directly and creates nothing.
 */
#include "secure_dir.h"

#include "common/helper_error.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaris::helper {

namespace {

// Owns one descriptor and closes it on destruction, so a throw anywhere in the walk leaks nothing;
// -1 means it holds none.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd &&o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    // Swapping hands the old descriptor to the temporary on the right, which closes it at the end
    // of the statement. In the walk this keeps the parent open until its child has been opened.
    Fd &operator=(Fd &&o) noexcept
    {
        std::swap(m_fd, o.m_fd);
        return *this;
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

QByteArray enc(const QString &s) { return QFile::encodeName(s); }

// Parents may be shared system folders: they must belong to root or to us
// and others may not rename entries in them (unless the sticky bit stops it).
void checkParent(int fd, const QString &shown)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        throw SystemError(QStringLiteral("stat"), shown, errno);
    // The effective uid counts, as it is the one that file access goes by.
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        throw Error(QStringLiteral("%1: owned by uid %2, not by root").arg(shown).arg(st.st_uid));
    // Mode 1777, as on a shared temporary folder, passes; 0777 and 0775 are refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        throw Error(QStringLiteral("%1: writable by other users").arg(shown));
}

Fd openParentStep(int dirFd, const QByteArray &name, const QString &shown)
{
    int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // EEXIST after ENOENT means someone else made the entry in between. The second open and the
    // caller's check then judge it like any other parent.
    if (fd < 0 && errno == ENOENT) {
        // A parent the helper makes is its own alone, like what it holds.
        if (::mkdirat(dirFd, name.constData(), 0700) != 0 && errno != EEXIST)
            throw SystemError(QStringLiteral("mkdir"), shown, errno);
        fd = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // A link opened with O_DIRECTORY and O_NOFOLLOW can fail with either code, and a plain file
    // gives ENOTDIR as well, so the entry itself must be looked at.
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        struct stat lst{};
        if (::fstatat(dirFd, name.constData(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) {
            if (lst.st_uid != 0)
                throw Error(QStringLiteral("%1: a link not owned by root").arg(shown));
            // Follows root's link this time; the caller's check then applies to the folder it
            // leads to.
            fd = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } else {
            // The lookup above may have changed errno, which the throw below reports.
            errno = ENOTDIR;
        }
    }
    if (fd < 0)
        throw SystemError(QStringLiteral("open"), shown, errno);
    return Fd(fd);
}

// Opens the folder that holds path's last element; gives the element's name.
Fd openParentOf(const QString &path, QByteArray *leaf)
{
    // Resolves ".." as text before any link is looked at: "/run/a/../b" becomes "/run/b", which
    // gives the leaf "b" and a walk through "/run" alone.
    const QString clean = QDir::cleanPath(path);
    if (!QDir::isAbsolutePath(clean) || clean == QStringLiteral("/"))
        throw Error(QStringLiteral("%1: not an absolute path").arg(path));
    QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    *leaf = enc(parts.takeLast());
    Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        throw SystemError(QStringLiteral("open"), QStringLiteral("/"), errno);
    QString shown;
    for (const QString &p : parts) {
        shown += QLatin1Char('/') + p;
        dir = openParentStep(dir.get(), enc(p), shown);
        checkParent(dir.get(), shown);
    }
    return dir;
}

} // namespace

// Creates first and inspects afterwards: whether the folder is new or was already there, the same
// checks run on its open handle.
void secureDir(const QString &path)
{
    QByteArray leaf;
    Fd parent = openParentOf(path, &leaf);
    if (::mkdirat(parent.get(), leaf.constData(), 0700) != 0 && errno != EEXIST)
        throw SystemError(QStringLiteral("mkdir"), path, errno);
    Fd dir(::openat(parent.get(), leaf.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            throw Error(QStringLiteral("%1: not a folder (a link or a file is in the way)").arg(path));
        throw SystemError(QStringLiteral("open"), path, errno);
    }
    struct stat st{};
    if (::fstat(dir.get(), &st) != 0)
        throw SystemError(QStringLiteral("stat"), path, errno);
    // Must come before the chmod, which root could do on anyone's folder and so would prove
    // nothing about the owner.
    if (st.st_uid != ::geteuid())
        throw Error(QStringLiteral("%1: owned by uid %2, not by the helper").arg(path).arg(st.st_uid));
    // Tightens an older folder and also restores owner bits that the umask may have taken from the
    // mode given to mkdirat.
    if (::fchmod(dir.get(), 0700) != 0)
        throw SystemError(QStringLiteral("chmod"), path, errno);
}

void writeNewFile(const QString &path, const QByteArray &data)
{
    QByteArray leaf;
    Fd parent = openParentOf(path, &leaf);
    // O_EXCL makes an existing name fail with EEXIST, even when it is a link that leads nowhere.
    Fd fd(::openat(parent.get(), leaf.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        throw SystemError(QStringLiteral("open"), path, errno);
    qsizetype done = 0;
    // One write may take only part of the data: if 4 of 10 bytes go out, the next call starts at
    // offset 4 with 6 left. Empty data leaves an empty file.
    while (done < data.size()) {
        const ssize_t n = ::write(fd.get(), data.constData() + done, size_t(data.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved because unlinkat may overwrite it. The partial file is removed, since O_EXCL
            // would otherwise refuse the next attempt at this path.
            const int err = errno;
            ::unlinkat(parent.get(), leaf.constData(), 0);
            throw SystemError(QStringLiteral("write"), path, err);
        }
        done += n;
    }
}

int openAppendFile(const QString &path)
{
    QByteArray leaf;
    Fd parent = openParentOf(path, &leaf);
    Fd fd(::openat(parent.get(), leaf.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        if (errno == ELOOP)
            throw Error(QStringLiteral("%1: a link; not appending through it").arg(path));
        throw SystemError(QStringLiteral("open"), path, errno);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0)
        throw SystemError(QStringLiteral("stat"), path, errno);
    // A link count of 2 means the same file also has another name, so appending here would change
    // it there too.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        throw Error(QStringLiteral("%1: not a plain file of its own; not appending to it").arg(path));
    // The caller now owns the descriptor and must close it; on the throws above, Fd closes it.
    return fd.release();
}

void removeFile(const QString &path)
{
    QByteArray leaf;
    Fd parent = openParentOf(path, &leaf);
    // Without AT_REMOVEDIR this does not remove folders; one at this path raises.
    if (::unlinkat(parent.get(), leaf.constData(), 0) != 0 && errno != ENOENT)
        throw SystemError(QStringLiteral("remove"), path, errno);
}

qint64 regularFileSize(const QString &path)
{
    struct stat st{};
    if (::lstat(enc(path).constData(), &st) != 0) {
        // Only a missing entry gives -1; other failures raise, so they can't be taken for a
        // missing file.
        if (errno == ENOENT)
            return -1;
        throw SystemError(QStringLiteral("stat"), path, errno);
    }
    if (!S_ISREG(st.st_mode))
        throw Error(QStringLiteral("%1: not a plain file").arg(path));
    return st.st_size;
}

} // namespace lumaris::helper
