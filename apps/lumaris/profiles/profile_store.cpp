/*
 * Holds the user's profiles in memory and writes the whole list through a repository after each
 * change. A change replaces m_profiles at once, waits for save() and then emits changed, so memory
 * is ahead of the file while a write runs. save() chains the writes, so they reach the repository
 * one by one in the order of the changes. A failed write does not throw to whoever made the
 * change: its reason stays in m_notWritten until a later write succeeds. An import goes through
 * checkImport first, and add() takes its result.
 */
#include "profile_store.h"

#include <lumaris_api/api_client.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>
#include <lumaris_base/ovpn/profile_judgement.h>
#include <lumaris_vpn/ovpn_profile.h>

#include <QPointer>
#include <QRandomGenerator>

#include <cstring>

namespace lumaris::app {

namespace {

const Logger kProfileStoreLog(QStringLiteral("app.profiles"));

constexpr int kFileFormat = 1;
constexpr int kIdBytes = 6;

// Whether openvpn would ask for a login, also for a text without a remote.
bool needsLogin(const QString &text)
{
    return ovpn::judgeProfile(ovpn::readProfile(text.toUtf8()), ovpn::Gate::helper).needsCredentials();
}

// What a user can act on: the system's reason and the file it concerns.
QString whyNotWritten(const std::exception &e)
{
    // The system's error number and the path are more use to the user than a general description,
    // so this type is tried first.
    if (const auto *fs = dynamic_cast<const FileSystemError *>(&e))
        return QStringLiteral("%1: %2").arg(QString::fromLocal8Bit(std::strerror(fs->osError())), fs->path());
    if (const auto *state = dynamic_cast<const StateError *>(&e))
        return state->message();
    return describeError(e);
}

} // namespace

// ---- the profiles file -------------------------------------------------------

ProfileFileRepository::ProfileFileRepository(QString path, FileWriteOptions options)
    : m_store(std::move(path), std::move(options))
{
}

Json ProfileFileRepository::toJson(const QList<ImportedProfile> &profiles)
{
    Json list = Json::array();
    for (const ImportedProfile &p : profiles)
        list.push_back(p.toJson());
    Json file = Json::object();
    file["format"] = kFileFormat;
    file["profiles"] = std::move(list);
    return file;
}

QList<ImportedProfile> ProfileFileRepository::fromJson(const Json &file)
{
    if (!file.is_object())
        throw FormatError(QStringLiteral("profiles file: expected an object"));
    QList<ImportedProfile> out;
    // A missing or null list reads as no profiles; any other type is an error, so that a damaged
    // file is not taken for an empty one.
    const auto list = file.find("profiles");
    if (list == file.end() || list->is_null())
        return out;
    if (!list->is_array())
        throw FormatError(QStringLiteral("profiles file: \"profiles\" must be a list"));
    // There is no skipping of single entries: one that throws fails the whole file.
    for (const Json &entry : *list)
        out << ImportedProfile::fromJson(entry);
    return out;
}

QCoro::Task<QList<ImportedProfile>> ProfileFileRepository::load(LateLoad late)
{
    // Parses and drops the result, since only a throw matters here. It is the same parse as in the
    // ok case below, so the two cannot disagree on what a valid file is.
    const JsonFileStore::ContentCheck check = [](const Json &file) { fromJson(file); };
    JsonFileStore::LateRead lateRead;
    if (late)
        lateRead = [late](Json file) { return late(fromJson(file)); };
    const StoreRead read = co_await m_store.read(check, lateRead);
    switch (read.status) {
    case StoreReadStatus::ok:
        co_return fromJson(*read.value);
    // Nothing has been stored yet, which is no failure and is not logged.
    case StoreReadStatus::missing:
        co_return QList<ImportedProfile>{};
    case StoreReadStatus::formatError:
        kProfileStoreLog.severe(QStringLiteral("profiles file unreadable, kept as .broken: %1").arg(describeError(read.error)),
                    read.error);
        co_return QList<ImportedProfile>{};
    case StoreReadStatus::ioError:
        // Not moved aside either: the user's keys may still be in it.
        kProfileStoreLog.severe(QStringLiteral("profiles file unreadable, left in place and not written until it can be read: %1")
                        .arg(describeError(read.error)),
                    read.error);
        co_return QList<ImportedProfile>{};
    }
    // Reached only for a status outside the four cases above.
    co_return QList<ImportedProfile>{};
}

QCoro::Task<> ProfileFileRepository::save(QList<ImportedProfile> profiles)
{
    // A failure to write leaves here as an exception; ProfileStore::save() catches it.
    const SharedFuture<void> written = m_store.save(toJson(profiles));
    co_await written;
}

QCoro::Task<QList<ImportedProfile>> ProfileMemoryRepository::load(LateLoad)
{
    // The const view makes this a copy, so the repository keeps its list for the next load.
    co_return std::as_const(m_profiles);
}

QCoro::Task<> ProfileMemoryRepository::save(QList<ImportedProfile> profiles)
{
    m_profiles = std::move(profiles);
    co_return;
}

// ---- the store -----------------------------------------------------------------

ProfileStore::ProfileStore(std::shared_ptr<ProfileRepository> repository, Clock &clock, QObject *parent)
    : QObject(parent), m_repository(std::move(repository)), m_clock(&clock)
{
}

QCoro::Task<> ProfileStore::load()
{
    // A reference of its own, so the repository outlives the wait below.
    auto repository = m_repository;
    // A file that could not be read at once may be read a moment later:
    // taken up while nothing was changed since.
    QPointer<ProfileStore> self(this);
    auto late = [self](QList<ImportedProfile> profiles) {
        // An empty list is the sign that nothing was changed. Returning false declines the late
        // profiles, because taking them would overwrite what was added meanwhile.
        if (!self || !self->m_profiles.isEmpty())
            return false;
        self->m_profiles = std::move(profiles);
        kProfileStoreLog.info(QStringLiteral("profiles: %1 loaded").arg(self->m_profiles.size()));
        emit self->changed();
        return true;
    };
    QList<ImportedProfile> loaded = co_await repository->load(late);
    // Replaces the list as a whole, so load() has to finish before the first change: a profile
    // added during the wait would vanish from memory.
    m_profiles = std::move(loaded);
    kProfileStoreLog.info(QStringLiteral("profiles: %1 loaded").arg(m_profiles.size()));
    emit changed();
}

std::optional<ImportedProfile> ProfileStore::byId(const QString &id) const
{
    // Returns a copy, which stays valid when a later change replaces the list.
    for (const ImportedProfile &p : m_profiles)
        if (p.id == id)
            return p;
    return std::nullopt;
}

ImportCheck ProfileStore::checkImport(const QByteArray &bytes, const std::optional<QString> &fileName) const
{
    StoredProfileTexts stored;
    // Keyed by text, because a duplicate is recognised by its text and reported by its name.
    for (const ImportedProfile &p : m_profiles)
        stored.insert(p.ovpn, p.name);
    return checkImportBytes(bytes, int(m_profiles.size()), stored, fileName);
}

QString ProfileStore::newId() const
{
    QString id;
    // Two hex digits for each byte, padded with a zero (7 gives "07"), so an id always has 12
    // characters.
    for (int i = 0; i < kIdBytes; ++i)
        id += QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(256), 2, 16, QLatin1Char('0'));
    return id;
}

SharedFuture<void> ProfileStore::save()
{
    // The lambda captures nothing on purpose: a coroutine keeps copies of its parameters, but
    // captures would be gone once save() returns. The list is thus the one at the time of the
    // call, and the shared pointers let a write finish after the store is gone.
    const auto chained = [](SharedFuture<void> previous, std::shared_ptr<ProfileRepository> repository,
                            QList<ImportedProfile> profiles, std::shared_ptr<std::optional<QString>> notWritten) -> QCoro::Task<> {
        co_await previous; // never fails
        try {
            auto saving = repository->save(std::move(profiles));
            co_await std::move(saving);
            // Each write carries the whole list, so a success also makes up for earlier failures
            // and clears their reason.
            notWritten->reset();
        } catch (const std::exception &e) {
            kProfileStoreLog.severe(QStringLiteral("profiles not saved: %1").arg(describeError(e)), e);
            *notWritten = whyNotWritten(e);
        }
    };
    // The old end of the chain is handed in as the one to wait for, then the new write takes its
    // place. With two quick changes the second write starts only after the first has ended, so the
    // older list cannot overwrite the newer.
    m_saveChain = SharedFuture<void>::fromTask(chained(m_saveChain, m_repository, m_profiles, m_notWritten));
    return m_saveChain;
}

QCoro::Task<ImportedProfile> ProfileStore::add(ImportCheck check, QString name, ProfileSource source,
                                               std::optional<QString> fileName)
{
    if (check.error || !check.text)
        throw StateError(QStringLiteral("cannot store a rejected profile (%1)")
                             .arg(check.error ? importErrorName(*check.error) : QStringLiteral("no text")));
    // Checked again although checkImport looks at the limit too, because the list may have grown
    // between the check and this call.
    if (m_profiles.size() >= kMax)
        throw StateError(QStringLiteral("profile limit %1 reached").arg(kMax));
    const QString trimmed = name.trimmed();

    ImportedProfile profile;
    profile.id = newId();
    profile.name = trimmed.isEmpty() ? check.suggestedName : trimmed;
    profile.ovpn = *check.text;
    profile.addedAt = m_clock->now();
    profile.source = source;
    profile.fileName = std::move(fileName);
    profile.removed = check.removedLines;

    // New profiles go in front; the order of the others is kept.
    QList<ImportedProfile> list{profile};
    list << m_profiles;
    // Set before the wait, so a change made during the write builds on a list that already holds
    // this profile.
    m_profiles = std::move(list);
    const SharedFuture<void> saved = save();
    // Returns normally even if the write failed; the profile then stays in the list for this run,
    // and the next write includes it.
    co_await saved;

    // Read only for the log line; a text that gives no digest is logged with 0 remotes.
    const auto digest = vpn::tryParseOpenVpnProfile(profile.ovpn);
    kProfileStoreLog.info(QStringLiteral("profile %1 added (%2, %3 remotes, %4 directives removed)")
                  .arg(profile.id, profileSourceName(source))
                  .arg(digest ? digest->remotes().size() : 0)
                  .arg(profile.removed.size()));
    emit changed();
    co_return profile;
}

QCoro::Task<> ProfileStore::remove(QString id)
{
    QList<ImportedProfile> kept;
    for (const ImportedProfile &p : m_profiles)
        if (p.id != id)
            kept << p;
    // The same length means that no profile has this id: nothing is written and nothing signalled.
    if (kept.size() == m_profiles.size())
        co_return;
    m_profiles = std::move(kept);
    const SharedFuture<void> saved = save();
    co_await saved;
    kProfileStoreLog.info(QStringLiteral("profile %1 deleted").arg(id));
    emit changed();
}

QCoro::Task<> ProfileStore::update(QString id, std::function<ImportedProfile(const ImportedProfile &)> change)
{
    const auto current = byId(id);
    if (!current)
        co_return;
    // Called once, on a copy. The result takes the old entry's place in the list, so `change` has
    // to leave the id as it is.
    const ImportedProfile changedProfile = change(*current);
    QList<ImportedProfile> list;
    for (const ImportedProfile &p : m_profiles)
        list << (p.id == id ? changedProfile : p);
    m_profiles = std::move(list);
    const SharedFuture<void> saved = save();
    co_await saved;
    emit changed();
}

QCoro::Task<> ProfileStore::rename(QString id, QString name)
{
    const QString trimmed = name.trimmed();
    // A blank name is ignored, and the old one stays.
    if (trimmed.isEmpty())
        co_return;
    std::function<ImportedProfile(const ImportedProfile &)> renamed = [trimmed](const ImportedProfile &p) {
        return p.copyWith(trimmed);
    };
    auto updating = update(std::move(id), std::move(renamed));
    co_await std::move(updating);
}

QCoro::Task<> ProfileStore::markUsed(QString id, std::optional<QString> username)
{
    // The time of the call, not of the end of the write, which may have to wait for others.
    const Instant now = m_clock->now();
    std::function<ImportedProfile(const ImportedProfile &)> used = [username, now](const ImportedProfile &p) {
        return p.copyWith(std::nullopt, username, now);
    };
    auto updating = update(std::move(id), std::move(used));
    co_await std::move(updating);
}

QCoro::Task<> ProfileStore::forgetUsername(QString id)
{
    const auto current = byId(id);
    // Without a remembered username there is nothing to forget, and the file is not rewritten.
    if (!current || !current->username)
        co_return;
    std::function<ImportedProfile(const ImportedProfile &)> forgotten = [](const ImportedProfile &p) {
        ImportedProfile changed = p;
        changed.username.reset();
        return changed;
    };
    auto updating = update(std::move(id), std::move(forgotten));
    co_await std::move(updating);
}

// A summary without the profile text, file name or username; only the first remote is named.
Json ProfileStore::toJson() const
{
    Json list = Json::array();
    for (const ImportedProfile &p : m_profiles) {
        const auto digest = vpn::tryParseOpenVpnProfile(p.ovpn);
        Json entry = Json::object();
        // Qualified, because inside this class plain toJson means the member function.
        entry["id"] = lumaris::toJson(p.id);
        entry["name"] = lumaris::toJson(p.name);
        entry["remote"] = digest ? lumaris::toJson(digest->remotes().first().toString()) : Json(nullptr);
        // A text that gives no digest has null as its remote, but whether it asks for a login is
        // still worked out from the text itself.
        entry["login"] = digest ? digest->needsLogin() : needsLogin(p.ovpn);
        list.push_back(std::move(entry));
    }
    Json out = Json::object();
    out["count"] = m_profiles.size();
    out["max"] = kMax;
    out["profiles"] = std::move(list);
    return out;
}

void wireProfileTelemetry(ProfileStore &store, std::function<api::TelemetrySink *()> telemetry)
{
    // The sink is asked for at each outcome instead of once here, so it may appear or go away
    // after the wiring. Without a function or a sink, nothing is counted.
    store.onImportOutcome = [telemetry](ProfileSource source, const QString &result) {
        if (api::TelemetrySink *sink = telemetry ? telemetry() : nullptr)
            sink->count(QStringLiteral("profile_import"),
                        {{QStringLiteral("source"), profileSourceName(source)}, {QStringLiteral("result"), result}});
    };
    store.onDownloadOutcome = [telemetry](const QString &result) {
        if (api::TelemetrySink *sink = telemetry ? telemetry() : nullptr)
            sink->count(QStringLiteral("profile_download"), {{QStringLiteral("result"), result}});
    };
}

} // namespace lumaris::app
