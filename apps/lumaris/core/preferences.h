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

#include <QVariant>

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

// Over an INI file in QSettings' format. The values live in memory, so a
// value whose save the disk refused is still read back in this run. Each
// save writes the whole file anew beside it and moves it into place, under
// the lock file "<file>.lock" that QSettings itself uses. The lock is never
// waited for (this runs on the UI thread): a save that cannot take it at
// once is refused with a WARNING, and the next save writes its value too.
class PlatformPreferences final : public Preferences {
public:
    // Reads the file at once; raises when it cannot be read.
    explicit PlatformPreferences(QString file);
    ~PlatformPreferences() override;

    std::optional<QString> getString(const QString &key) const override;
    QCoro::Task<> setString(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    std::optional<QStringList> getStringList(const QString &key) const override;
    QCoro::Task<> setStringList(QString key, QStringList value) override;

    // A lock that nobody holds any more: empty (its writer was killed
    // between making it and writing who it is) or of a process that is
    // gone. An empty lock this young may still be getting its contents.
    static constexpr int kEmptyLockGraceMs = 2000;

private:
    void save(const QString &key);
    bool writeFile();

    QString m_file;
    std::map<QString, QVariant> m_values;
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
// folder (0700) when missing, and reads it at once; a lock file left behind
// by a process that was killed while saving is removed first (and logged),
// so that no later save finds it in the way. When the file cannot be
// opened (its folder cannot be made, it is not a readable regular file, or
// QSettings finds it corrupt), logs WARNING "preferences unavailable, using
// memory: <e>" on "app.prefs" and gives an empty MemoryPreferences instead;
// the file is left as it was.
QCoro::Task<std::unique_ptr<Preferences>> openPreferences(std::optional<QString> settingsFile = std::nullopt);

} // namespace lumaris::app
