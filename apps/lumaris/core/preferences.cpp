#include "preferences.h"

#include "json_file_store.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaris::app {
namespace {

const Logger logger(QStringLiteral("app.prefs"));

FileSystemError osError(const QString &what, const QString &path, int error)
{
    return FileSystemError(what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)), path, error);
}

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
        throw osError(QStringLiteral("Cannot open settings"), path, errno);
    }
    if (!S_ISREG(st.st_mode))
        throw osError(QStringLiteral("Cannot open settings"), path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (::access(native.constData(), R_OK) != 0)
        throw osError(QStringLiteral("Cannot open settings"), path, errno);
}

} // namespace

PlatformPreferences::PlatformPreferences(std::unique_ptr<QSettings> settings) : m_settings(std::move(settings)) {}

PlatformPreferences::~PlatformPreferences() = default;

std::optional<QString> PlatformPreferences::getString(const QString &key) const
{
    const QVariant value = m_settings->value(key);
    if (!value.isValid() || value.typeId() == QMetaType::QStringList)
        return std::nullopt;
    return value.toString();
}

QCoro::Task<> PlatformPreferences::setString(QString key, QString value)
{
    m_settings->setValue(key, value);
    save(key);
    co_return;
}

QCoro::Task<> PlatformPreferences::remove(QString key)
{
    m_settings->remove(key);
    save(key);
    co_return;
}

std::optional<QStringList> PlatformPreferences::getStringList(const QString &key) const
{
    if (!m_settings->contains(key))
        return std::nullopt;
    // The INI file gives a one-element list back as a text and an empty
    // list as no value; both convert to the list they were.
    return m_settings->value(key).toStringList();
}

QCoro::Task<> PlatformPreferences::setStringList(QString key, QStringList value)
{
    m_settings->setValue(key, value);
    save(key);
    co_return;
}

void PlatformPreferences::save(const QString &key)
{
    // QSettings keeps its first error for good, so a refused save would mark
    // every later one as refused too. A fresh QSettings on the same file
    // shares the in-memory values (made before the old one goes, so the
    // unsaved ones survive) and starts without that error.
    if (m_settings->status() != QSettings::NoError) {
        auto fresh = std::make_unique<QSettings>(m_settings->fileName(), QSettings::IniFormat);
        m_settings = std::move(fresh);
    }
    m_settings->sync();
    if (m_settings->status() != QSettings::NoError) {
        logger.warning(QStringLiteral("could not save ") + key);
        return;
    }
    // QSettings writes a new file with the umask's mode; the settings are the
    // user's own (later saves keep the mode of the file they replace).
    QFile::setPermissions(m_settings->fileName(), QFile::ReadOwner | QFile::WriteOwner);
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
        auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
        // QSettings may read the file only when it is first used, and only
        // then tell that it is corrupt; by then the first save would have
        // overwritten it. Reading it now decides before anything is used.
        settings->allKeys();
        switch (settings->status()) {
        case QSettings::NoError:
            co_return std::make_unique<PlatformPreferences>(std::move(settings));
        case QSettings::FormatError:
            throw FormatError(QStringLiteral("settings file is not a valid INI file"), path);
        case QSettings::AccessError:
            throw osError(QStringLiteral("Cannot read settings"), path, EACCES);
        }
        throw StateError(QStringLiteral("settings status %1").arg(int(settings->status())));
    } catch (const std::exception &e) {
        logger.warning(QStringLiteral("preferences unavailable, using memory: ") + describeError(e));
    }
    co_return std::make_unique<MemoryPreferences>();
}

} // namespace lumaris::app
