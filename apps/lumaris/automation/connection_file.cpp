/*
 * Publishes a small JSON file that tells other local processes how to reach the running app, and
 * takes it away again. writeConnectionFile makes the folder private first, then fills a temporary
 * file beside the target and renames it into place, so a reader finds the old content or the new,
 * not half of it. Failures there throw with the errno of the failed call. removeConnectionFile
 * stays silent instead and leaves a file it cannot read or parse.
 */
#include "connection_file.h"

#include <lumaris_base/errors.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaris::app {
namespace {

QString filePath(const QString &folder) { return folder + QLatin1Char('/') + QString::fromLatin1(AutomationConnection::kFileName); }

// The default argument is evaluated at each call, so it takes the errno of the system call that
// just failed; a caller that makes other calls in between must save errno and pass it.
[[noreturn]] void raise(const QString &message, const QString &path, int error = errno)
{
    throw FileSystemError(message, path, error);
}

void ensurePrivateFolder(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        raise(QStringLiteral("cannot create the automation folder"), folder);
    struct stat st {};
    // lstat does not follow a link, so a link in the folder's place fails the S_ISDIR test even
    // when it leads to a directory.
    if (::lstat(path.constData(), &st) != 0)
        raise(QStringLiteral("cannot read the automation folder"), folder);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        raise(QStringLiteral("the automation folder is not the user's own folder"), folder, ENOTDIR);
    if ((st.st_mode & 0777) != 0700 && ::chmod(path.constData(), 0700) != 0)
        raise(QStringLiteral("cannot restrict the automation folder"), folder);
}

} // namespace

Json AutomationConnection::toJson() const
{
    return Json{{"url", url.toStdString()}, {"token", token.toStdString()}, {"pid", pid}, {"version", version.toStdString()}};
}

AutomationConnection AutomationConnection::fromJson(const Json &value)
{
    // is_object comes first and each key is checked for presence before its type, so no lookup
    // runs on a missing key. Extra keys are accepted.
    if (!value.is_object() || !value.contains("url") || !value["url"].is_string() || !value.contains("token")
        || !value["token"].is_string() || !value.contains("pid") || !value["pid"].is_number_integer()
        || !value.contains("version") || !value["version"].is_string())
        throw FormatError(QStringLiteral("not an automation connection file"));
    return AutomationConnection{jsonString(value["url"]), jsonString(value["token"]), value["pid"].get<qint64>(),
                                jsonString(value["version"])};
}

QString automationFolder()
{
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QDir::isAbsolutePath(runtime))
        runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime + QStringLiteral("/lumaris");
}

void writeConnectionFile(const QString &folder, const AutomationConnection &connection)
{
    ensurePrivateFolder(folder);
    const QString target = filePath(folder);
    // For pid 4711 this is "automation.json.4711.tmp": the pid keeps two running processes apart,
    // and staying in the same folder lets rename swap the file in one step. A leftover of that
    // name is unlinked first, as O_EXCL would refuse it.
    const QString temporary = target + QStringLiteral(".%1.tmp").arg(::getpid());
    const QByteArray temporaryPath = QFile::encodeName(temporary);
    ::unlink(temporaryPath.constData());
    const int fd = ::open(temporaryPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        raise(QStringLiteral("cannot write the automation connection file"), temporary);
    const QByteArray bytes = toJsonBytes(connection.toJson()) + '\n';
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved at once, since close and unlink may overwrite errno.
            const int error = errno;
            ::close(fd);
            ::unlink(temporaryPath.constData());
            raise(QStringLiteral("cannot write the automation connection file"), temporary, error);
        }
        written += n;
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file. When the sync fails, rename is skipped and the previous file stays.
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    // rename replaces a link at the target itself, never what it points to.
    if (!synced || ::rename(temporaryPath.constData(), QFile::encodeName(target).constData()) != 0) {
        const int renameError = synced ? errno : error;
        ::unlink(temporaryPath.constData());
        raise(QStringLiteral("cannot write the automation connection file"), target, renameError);
    }
}

void removeConnectionFile(const QString &folder)
{
    const QString path = filePath(folder);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    try {
        // A file naming another pid belongs to another instance and is kept. One longer than 4096
        // bytes is cut here, so it normally fails to parse and is kept too.
        if (AutomationConnection::fromJson(parseJson(file.read(4096))).pid != QCoreApplication::applicationPid())
            return;
    } catch (const std::exception &) {
        return;
    }
    file.close();
    ::unlink(QFile::encodeName(path).constData());
}

} // namespace lumaris::app
