#pragma once
// The user's own OpenVPN profiles ("theirs"): at most 20, newest first, each
// sanitised when it was imported. The store owns the list, keeps it in
// "profiles.json" in the application-support folder (in memory without
// one), saves every change in order, and tells its listeners after each.
// Profiles hold the user's keys: a file that cannot be read is never saved
// over, and a broken one is kept aside.

#include "profiles/import_check.h"
#include "vpn/imported_profile.h"

#include "core/json_file_store.h"

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>
#include <lumaris_base/json.h>

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace lumaris::api {
class TelemetrySink;
}

namespace lumaris::app {

class ProfileRepository {
public:
    // Takes up a list that could be read only after load() answered; false
    // when the store has changed meanwhile and keeps its own.
    using LateLoad = std::function<bool(QList<ImportedProfile>)>;

    virtual ~ProfileRepository() = default;
    // The stored list, newest first; a repository handles its own read
    // failures. A list it can read only later goes to `late`.
    virtual QCoro::Task<QList<ImportedProfile>> load(LateLoad late = {}) = 0;
    // Stores the whole list; fails when it could not.
    virtual QCoro::Task<> save(QList<ImportedProfile> profiles) = 0;
};

// "profiles.json": {"format": 1, "profiles": [...]}.
class ProfileFileRepository final : public ProfileRepository {
public:
    static constexpr const char *kFileName = "profiles.json";

    // `path` is the file itself ("<support folder>/profiles.json").
    explicit ProfileFileRepository(QString path, FileWriteOptions options = {});
    const QString &path() const { return m_store.path(); }

    // A broken file (not JSON, not the profiles file's shape) is set aside
    // under the first free ".broken" name and the list starts empty; a file
    // that cannot be read stays where it is, and this run never writes it,
    // unless it can be read a moment later (then `late` gets its list).
    QCoro::Task<QList<ImportedProfile>> load(LateLoad late = {}) override;
    QCoro::Task<> save(QList<ImportedProfile> profiles) override;

    // The file's object and its reading; a profile that does not read makes
    // the whole file unreadable (FormatError).
    static Json toJson(const QList<ImportedProfile> &profiles);
    static QList<ImportedProfile> fromJson(const Json &file);

private:
    JsonFileStore m_store;
};

// Without a support folder: nothing survives the process.
class ProfileMemoryRepository final : public ProfileRepository {
public:
    QCoro::Task<QList<ImportedProfile>> load(LateLoad late = {}) override;
    QCoro::Task<> save(QList<ImportedProfile> profiles) override;

private:
    QList<ImportedProfile> m_profiles;
};

class ProfileStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY changed)
public:
    static constexpr int kMax = kMaxProfiles;

    explicit ProfileStore(std::shared_ptr<ProfileRepository> repository, Clock &clock = systemClock(),
                          QObject *parent = nullptr);

    // Reads the repository and replaces the list; logs "profiles: <n> loaded".
    QCoro::Task<> load();

    // Newest first; every change replaces the list as a whole.
    const QList<ImportedProfile> &profiles() const { return m_profiles; }
    int count() const { return int(m_profiles.size()); }
    std::optional<ImportedProfile> byId(const QString &id) const;

    // The import check against the stored profiles.
    ImportCheck checkImport(const QByteArray &bytes, const std::optional<QString> &fileName = std::nullopt) const;

    // Stores an accepted check first in the list. StateError "cannot store a
    // rejected profile (<error>)" or "profile limit 20 reached"; a blank
    // name stores the suggested one.
    QCoro::Task<ImportedProfile> add(ImportCheck check, QString name, ProfileSource source = ProfileSource::file,
                                     std::optional<QString> fileName = std::nullopt);
    // An id that is not stored changes nothing (no save, no notification).
    QCoro::Task<> remove(QString id);
    QCoro::Task<> update(QString id, std::function<ImportedProfile(const ImportedProfile &)> change);
    // Renames to the trimmed text; a blank text changes nothing.
    QCoro::Task<> rename(QString id, QString name);
    // Sets the last use to now; a given user name is remembered, none keeps the old one.
    QCoro::Task<> markUsed(QString id, std::optional<QString> username = std::nullopt);
    // Forgets the remembered user name (the file then holds none); a profile
    // without one changes nothing.
    QCoro::Task<> forgetUsername(QString id);

    // {"count", "max": 20, "profiles": [{"id", "name", "remote", "login"}]};
    // "remote" is null for a text without a usable remote.
    Json toJson() const;

    // 12 lower-case hex digits from the system's secure random source.
    QString newId() const;
    // Chains a save of the list as it is now behind every earlier save; the
    // answer never fails (a failure is logged "profiles not saved: <e>").
    SharedFuture<void> save();
    // Why the last save that ended could not write the file (what the system
    // said, and where), or none when it did: the list is then kept for this
    // run only. A later save that writes clears it.
    std::optional<QString> notWritten() const { return *m_notWritten; }

    // Outcome callbacks of the import flows (telemetry); each optional.
    std::function<void(ProfileSource source, const QString &result)> onImportOutcome;
    std::function<void(const QString &result)> onDownloadOutcome;

signals:
    void changed();

private:
    std::shared_ptr<ProfileRepository> m_repository;
    Clock *m_clock;
    QList<ImportedProfile> m_profiles;
    SharedFuture<void> m_saveChain = SharedFuture<void>::ready();
    std::shared_ptr<std::optional<QString>> m_notWritten = std::make_shared<std::optional<QString>>();
};

// Counts "profile_import" {source, result} and "profile_download" {result}
// through the telemetry queue the getter gives (none: not counted).
void wireProfileTelemetry(ProfileStore &store, std::function<api::TelemetrySink *()> telemetry);

} // namespace lumaris::app
