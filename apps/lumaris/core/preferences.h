#pragma once
// The app's small settings: texts (and one list of texts) under dotted keys.
// Reads are synchronous and see the last value written in this process;
// writes complete at once and are rarely awaited.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <variant>

class QSettings;

namespace lumaris::app {

class Preferences {
public:
    virtual ~Preferences() = default;
    virtual std::optional<QString> getString(const QString &key) const = 0;
    virtual QCoro::Task<> setString(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
    // A copy: changing it changes nothing stored.
    virtual std::optional<QStringList> getStringList(const QString &key) const = 0;
    virtual QCoro::Task<> setStringList(QString key, QStringList value) = 0;
};

// Over an INI file through QSettings. QSettings keeps the values in memory,
// so a value whose save the disk refused is still read back in this run.
class PlatformPreferences final : public Preferences {
public:
    // Takes a QSettings that opened without error.
    explicit PlatformPreferences(std::unique_ptr<QSettings> settings);
    ~PlatformPreferences() override;

    std::optional<QString> getString(const QString &key) const override;
    QCoro::Task<> setString(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    std::optional<QStringList> getStringList(const QString &key) const override;
    QCoro::Task<> setStringList(QString key, QStringList value) override;

private:
    void save(const QString &key);

    std::unique_ptr<QSettings> m_settings;
};

// Used when the settings file cannot be opened: the same behaviour, forgotten at exit.
class MemoryPreferences final : public Preferences {
public:
    std::optional<QString> getString(const QString &key) const override;
    QCoro::Task<> setString(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    std::optional<QStringList> getStringList(const QString &key) const override;
    QCoro::Task<> setStringList(QString key, QStringList value) override;

private:
    std::map<QString, std::variant<QString, QStringList>> m_values;
};

// "<config location>/preferences.ini": QStandardPaths' AppConfigLocation,
// which is built from the organization and application names that the app's
// entry sets on QCoreApplication before this is called.
QString defaultPreferencesFile();

// Opens the settings file (the default one when none is given), creating its
// folder (0700) when missing, and reads it at once. When the file cannot be
// opened (its folder cannot be made, it is not a readable regular file, or
// QSettings finds it corrupt), logs WARNING "preferences unavailable, using
// memory: <e>" on "app.prefs" and gives an empty MemoryPreferences instead;
// the file is left as it was.
QCoro::Task<std::unique_ptr<Preferences>> openPreferences(std::optional<QString> settingsFile = std::nullopt);

} // namespace lumaris::app
