#include "preferences.h"

#include "json_file_store.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaris::app {
namespace {

const Logger kPreferencesLog(QStringLiteral("app.prefs"));

// QSettings opens a missing file as empty; anything else at the path must be
// a regular file we can read, or the store is not usable.
void checkSettingsFile(const QString &path)
{
    createFolders(QFileInfo(path).absolutePath());
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::stat(native.constData(), &st) != 0) {
        if (errno == ENOENT)
            return;
        throw FileSystemError::fromErrno(QStringLiteral("Cannot open settings"), path, errno);
    }
    if (!S_ISREG(st.st_mode))
        throw FileSystemError::fromErrno(QStringLiteral("Cannot open settings"), path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (::access(native.constData(), R_OK) != 0)
        throw FileSystemError::fromErrno(QStringLiteral("Cannot open settings"), path, errno);
}

// Removes the lock of `file` when nobody holds it: empty (its writer was
// killed between making it and writing who it is; `emptyGraceMs` gives a
// live writer that time to write it), unreadable, or of a process on this
// machine that is gone. Answers whether it removed one.
bool clearAbandonedLock(const QString &file, int emptyGraceMs)
{
    const QString path = file + QStringLiteral(".lock");
    const QFileInfo info(path);
    if (!info.exists() || info.isSymLink() || !info.isFile())
        return false;
    bool abandoned = false;
    if (info.size() == 0) {
        abandoned = info.lastModified().msecsTo(QDateTime::currentDateTime()) >= emptyGraceMs;
    } else {
        QLockFile lock(path);
        qint64 pid = 0;
        QString host;
        QString app;
        if (!lock.getLockInfo(&pid, &host, &app))
            abandoned = true;
        else if (host.isEmpty() || host == QSysInfo::machineHostName())
            abandoned = pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
    }
    return abandoned && QFile::remove(path);
}

// What saves that were killed left beside the file: the copy being written
// and the temporary files QSettings writes it through.
void removeUnfinishedSaves(const QString &file)
{
    const QFileInfo info(file);
    QDir folder = info.absoluteDir();
    const QStringList left = folder.entryList({info.fileName() + QStringLiteral(".saving*")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : left)
        folder.remove(name);
}

} // namespace

PlatformPreferences::PlatformPreferences(QString file) : m_file(std::move(file))
{
    QSettings settings(m_file, QSettings::IniFormat);
    // QSettings may read the file only when it is first used, and only
    // then tell that it is corrupt; by then the first save would have
    // overwritten it. Reading it now decides before anything is used.
    const QStringList keys = settings.allKeys();
    switch (settings.status()) {
    case QSettings::NoError:
        break;
    case QSettings::FormatError:
        throw FormatError(QStringLiteral("settings file is not a valid INI file"), m_file);
    case QSettings::AccessError:
        throw FileSystemError::fromErrno(QStringLiteral("Cannot read settings"), m_file, EACCES);
    }
    for (const QString &key : keys)
        m_values[key] = settings.value(key);
}

PlatformPreferences::~PlatformPreferences() = default;

std::optional<QString> PlatformPreferences::getString(const QString &key) const
{
    const auto it = m_values.find(key);
    if (it == m_values.end() || !it->second.isValid() || it->second.typeId() == QMetaType::QStringList)
        return std::nullopt;
    return it->second.toString();
}

QCoro::Task<> PlatformPreferences::setString(QString key, QString value)
{
    m_values[key] = value;
    save(key);
    co_return;
}

QCoro::Task<> PlatformPreferences::remove(QString key)
{
    // QSettings removes a key's whole group with it.
    const QString prefix = key + QLatin1Char('/');
    std::erase_if(m_values, [&](const auto &entry) { return entry.first == key || entry.first.startsWith(prefix); });
    save(key);
    co_return;
}

std::optional<QStringList> PlatformPreferences::getStringList(const QString &key) const
{
    const auto it = m_values.find(key);
    if (it == m_values.end())
        return std::nullopt;
    // The INI file gives a one-element list back as a text and an empty
    // list as no value; both convert to the list they were.
    return it->second.toStringList();
}

QCoro::Task<> PlatformPreferences::setStringList(QString key, QStringList value)
{
    m_values[key] = value;
    save(key);
    co_return;
}

void PlatformPreferences::save(const QString &key)
{
    QLockFile lock(m_file + QStringLiteral(".lock"));
    // Only the lock of a process that is gone counts as stale while we run;
    // QSettings' own rule (any lock older than 30 s) would also break the
    // lock of a live writer.
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0) && (!clearAbandonedLock(m_file, kEmptyLockGraceMs) || !lock.tryLock(0))) {
        if (lock.error() == QLockFile::LockFailedError)
            kPreferencesLog.warning(QStringLiteral("could not save ") + key,
                           StateError(QStringLiteral("the settings file is locked by another process")));
        else
            kPreferencesLog.warning(QStringLiteral("could not save ") + key);
        return;
    }
    if (!writeFile())
        kPreferencesLog.warning(QStringLiteral("could not save ") + key);
}

bool PlatformPreferences::writeFile()
{
    // Written whole beside the file and moved over it: a kill at any moment
    // leaves the old file or the new one, never a part of either.
    // Nobody else writes beside the file while we hold its lock: what a
    // killed save left there (QSettings' own lock of it among them, which it
    // would wait for) goes.
    const QString temp = m_file + QStringLiteral(".saving");
    QFile::remove(temp);
    QFile::remove(temp + QStringLiteral(".lock"));
    {
        QSettings out(temp, QSettings::IniFormat);
        for (const auto &[key, value] : m_values)
            out.setValue(key, value);
        out.sync();
        if (out.status() != QSettings::NoError) {
            QFile::remove(temp);
            return false;
        }
    }
    // Without a value QSettings writes no file at all.
    if (m_values.empty()) {
        QFile empty(temp);
        if (!empty.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
    }
    // The settings are the user's own.
    QFile::setPermissions(temp, QFile::ReadOwner | QFile::WriteOwner);
    if (::rename(QFile::encodeName(temp).constData(), QFile::encodeName(m_file).constData()) != 0) {
        QFile::remove(temp);
        return false;
    }
    return true;
}

std::optional<QString> MemoryPreferences::getString(const QString &key) const
{
    const auto it = m_values.find(key);
    if (it == m_values.end())
        return std::nullopt;
    if (const auto *text = std::get_if<QString>(&it->second))
        return *text;
    return std::nullopt;
}

QCoro::Task<> MemoryPreferences::setString(QString key, QString value)
{
    m_values[key] = std::move(value);
    co_return;
}

QCoro::Task<> MemoryPreferences::remove(QString key)
{
    m_values.erase(key);
    co_return;
}

std::optional<QStringList> MemoryPreferences::getStringList(const QString &key) const
{
    const auto it = m_values.find(key);
    if (it == m_values.end())
        return std::nullopt;
    if (const auto *list = std::get_if<QStringList>(&it->second))
        return *list;
    return QStringList{std::get<QString>(it->second)};
}

QCoro::Task<> MemoryPreferences::setStringList(QString key, QStringList value)
{
    m_values[key] = std::move(value);
    co_return;
}

QString defaultPreferencesFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/preferences.ini");
}

QCoro::Task<std::unique_ptr<Preferences>> openPreferences(std::optional<QString> settingsFile)
{
    const QString path = settingsFile.value_or(defaultPreferencesFile());
    try {
        checkSettingsFile(path);
        if (clearAbandonedLock(path, 0)) {
            kPreferencesLog.info(QStringLiteral("removed the settings lock of a process that is gone: ") + path
                        + QStringLiteral(".lock"));
            removeUnfinishedSaves(path);
        }
        co_return std::make_unique<PlatformPreferences>(path);
    } catch (const std::exception &e) {
        kPreferencesLog.warning(QStringLiteral("preferences unavailable, using memory: ") + describeError(e));
    }
    co_return std::make_unique<MemoryPreferences>();
}

} // namespace lumaris::app
