/*
 * Carries a profile from a file, the clipboard or a link into the store through coroutines that
 * meet in importBytes, which checks the bytes, shows the sheet and adds the result. The free
 * functions turn checks and profiles into the QVariantMap data the dialogs are given. A null
 * answer from a dialog means the user backed out, and the flow ends without changing the store.
 * The flows share m_dialogs for questions and snacks, m_store for the check, the storage and the
 * outcome callbacks, and m_platform for the picker, the clipboard and the download.
 */
#include "profile_flows.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>
#include <lumaris_vpn/ovpn_profile.h>

#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScopeGuard>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaris::app {
namespace {

const Logger kProfileFlowsLog(QStringLiteral("app.ui.profiles"));

const QString kLimitKey = QStringLiteral("profiles.limit");

QVariantMap limitArgs() { return {{QStringLiteral("n"), QString::number(kMaxProfiles)}}; }

// Packs a text key and its arguments into one map, so that a text can be nested as a value inside
// a dialog's data.
QVariantMap keyText(const KeyText &text)
{
    return {{QStringLiteral("key"), text.key}, {QStringLiteral("args"), text.args}};
}

// `dialogs` is used by a coroutine, so it has to stay alive until the returned task has run.
QCoro::Task<std::optional<QString>> askForFile(DialogRequests *dialogs)
{
    auto asking = dialogs->ask(QStringLiteral("file-pick"));
    const QVariant picked = co_await std::move(asking);
    if (picked.isNull())
        co_return std::nullopt;
    const QUrl url = picked.toUrl();
    co_return url.isLocalFile() ? url.toLocalFile() : picked.toString();
}

QString clipboardText()
{
    // The cast gives null when there is no application object or only a QCoreApplication; the
    // clipboard then reads as empty.
    auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    return gui ? gui->clipboard()->text() : QString();
}

} // namespace

OfferedFile readPickedFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // Not blocking on open: a pipe or a device never holds a profile.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw FileSystemError(QStringLiteral("cannot open the picked file"), path, errno);
    // Closes the descriptor on every way out from here, the throws below included.
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat st {};
    // Asks the open descriptor and not the path, so the type checked belongs to the very file that
    // is read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0)
        throw FileSystemError(QStringLiteral("cannot read the picked file"), path, errno);
    if (!S_ISREG(st.st_mode))
        throw FileSystemError(QStringLiteral("the picked file is not a regular file"), path, EINVAL);
    // The buffer's size is the read limit. Its content is uninitialized, so only the first
    // `filled` bytes mean anything until the truncate below.
    QByteArray bytes(kMaxDownloadBytes, Qt::Uninitialized);
    qsizetype filled = 0;
    // read() may return less than asked for: a 5000-byte file can arrive as 4096, then 904, then 0
    // for the end. The loop stops at the end of the file or when the buffer is full, so a longer
    // file is cut at the limit without an error here.
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
        // A signal interrupted the call before any byte came; the same read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw FileSystemError(QStringLiteral("cannot read the picked file"), path, errno);
        if (n == 0)
            break;
        filled += n;
    }
    bytes.truncate(filled);
    return OfferedFile{bytes, QFileInfo(path).fileName()};
}

// The key is "profiles.error." plus the error's name, so each error needs a text under that name;
// the switch only adds the arguments that text takes. A check without an error is worded as
// `empty`.
KeyText importErrorText(const ImportCheck &check)
{
    const ImportError error = check.error.value_or(ImportError::empty);
    const QString key = QStringLiteral("profiles.error.") + importErrorName(error);
    switch (error) {
    case ImportError::missingFiles:
        return {key, {{QStringLiteral("files"), check.missingFiles.join(QStringLiteral(", "))}}};
    case ImportError::duplicate:
        return {key, {{QStringLiteral("name"), check.duplicateOf.value_or(QString())}}};
    case ImportError::limitReached:
        return {key, limitArgs()};
    case ImportError::tooLarge:
        // Whole kilobytes by integer division: a limit of 262144 bytes would be shown as 256.
        return {key, {{QStringLiteral("kb"), QString::number(kMaxImportBytes / 1024)}}};
    case ImportError::unsupported:
        // A reason the user can act on is said in their language.
        if (check.problemKey)
            return {QStringLiteral("profiles.problem.") + *check.problemKey, check.problemArgs};
        // Without a key for the problem, its raw wording goes into the general text, or an empty
        // string when there is none.
        return {key, {{QStringLiteral("problem"), check.problem.value_or(QString())}}};
    default:
        return {key, {}};
    }
}

// A refused check yields only `accepted` and `error`, so a reader has to look at `accepted` before
// the other entries. An accepted one carries `server` only if the check holds a parsed profile.
QVariantMap importSheetData(const ImportCheck &check)
{
    if (!check.accepted())
        return {{QStringLiteral("accepted"), false}, {QStringLiteral("error"), keyText(importErrorText(check))}};
    QVariantMap data{{QStringLiteral("accepted"), true},
                     {QStringLiteral("name"), check.suggestedName},
                     {QStringLiteral("needsLogin"), check.profile && check.profile->needsLogin()},
                     {QStringLiteral("removed"), check.removedLines.join(QLatin1Char('\n'))}};
    if (check.profile) {
        // first() needs a non-empty list, so this relies on a parsed profile having at least one
        // remote.
        const auto &remotes = check.profile->remotes();
        const QString first = remotes.first().toString();
        // One remote is named alone. With more, the first is named and `n` counts the others:
        // three remotes give n = 2.
        data.insert(QStringLiteral("server"),
                    remotes.size() == 1
                        ? keyText({QStringLiteral("profiles.server"), {{QStringLiteral("server"), first}}})
                        : keyText({QStringLiteral("profiles.servers"),
                                   {{QStringLiteral("server"), first}, {QStringLiteral("n"), int(remotes.size() - 1)}}}));
    }
    return data;
}

// Servers and login are not stored fields here but are parsed again from the profile text. If that
// fails, the servers stay empty and login is false, and the rest of the details still show.
QVariantMap profileDetailsData(const ImportedProfile &profile, Instant now)
{
    const auto digest = vpn::tryParseOpenVpnProfile(profile.ovpn);
    QStringList servers;
    if (digest)
        for (const vpn::OvpnRemote &r : digest->remotes())
            servers << r.toString();
    QVariantMap data{{QStringLiteral("name"), profile.name},
                     {QStringLiteral("servers"), servers.join(QLatin1Char('\n'))},
                     {QStringLiteral("login"), digest && digest->needsLogin()},
                     {QStringLiteral("sourceKey"), QStringLiteral("profiles.source.") + profileSourceName(profile.source)},
                     {QStringLiteral("fileName"), profile.fileName.value_or(QString())},
                     {QStringLiteral("added"), keyText(ageLabel(profile.addedAt, now))},
                     {QStringLiteral("removed"), profile.removed.join(QLatin1Char('\n'))}};
    // A profile that was never used gets no `used` entry at all, rather than an empty one.
    if (profile.lastUsedAt)
        data.insert(QStringLiteral("used"), keyText(ageLabel(*profile.lastUsedAt, now)));
    return data;
}

// Each platform part left empty gets its default, so a caller can replace one and keep the others.
// The store and the clock are kept by reference and pointer and must outlive this object.
ProfileImportFlows::ProfileImportFlows(ProfileStore &store, Clock &clock, Platform platform, QObject *parent)
    : ProfileFlows(parent), m_store(store), m_clock(&clock), m_platform(std::move(platform))
{
    if (!m_platform.pickPath)
        m_platform.pickPath = [this] { return askForFile(&m_dialogs); };
    // Inside the constructor the plain name means the free function above; the member is reached
    // through m_platform.
    if (!m_platform.clipboardText)
        m_platform.clipboardText = clipboardText;
    if (!m_platform.download)
        m_platform.download = [](QUrl url) { return downloadProfile(std::move(url)); };
}

void ProfileImportFlows::reportImport(ProfileSource source, const QString &result)
{
    if (m_store.onImportOutcome)
        m_store.onImportOutcome(source, result);
}

void ProfileImportFlows::reportDownload(const QString &result)
{
    if (m_store.onDownloadOutcome)
        m_store.onDownloadOutcome(result);
}

// The log and the outcome callback get the failure even when the dialog layer is gone; only the
// snack depends on it. The snack's key is built from the error's name, so a new kind needs its own
// "profiles.link_error." text.
void ProfileImportFlows::reportLinkFailure(ProfileDownloadError kind)
{
    const QString name = profileDownloadErrorName(kind);
    kProfileFlowsLog.warning(QStringLiteral("import link: ") + name);
    reportDownload(name);
    if (mounted())
        m_dialogs.snack(QStringLiteral("profiles.link_error.") + name);
}

// The limit is tested before the question, so a user with a full list is not led through a choice
// that cannot end in a stored profile.
QCoro::Task<> ProfileImportFlows::openProfileImport()
{
    // 1.
    if (m_store.count() >= kMaxProfiles) {
        m_dialogs.snack(kLimitKey, limitArgs());
        co_return;
    }
    // 2.
    auto asking = m_dialogs.ask(QStringLiteral("import-choice"));
    const QVariant choice = co_await std::move(asking);
    // The dialog layer can disappear while the question waits, so an answer alone is not enough to
    // go on.
    if (choice.isNull() || !mounted())
        co_return;
    // 3.
    if (choice.toString() == QLatin1String("paste")) {
        // Only the answer "paste" leads to the clipboard; any other non-null answer opens the file
        // picker.
        auto pasting = pasteProfile();
        co_await std::move(pasting);
    } else {
        auto importing = importProfileFile();
        co_await std::move(importing);
    }
}

// None means nothing was picked. Errors of the dialog and of reading the file are not caught here
// but reach the caller.
QCoro::Task<std::optional<OfferedFile>> ProfileImportFlows::pickProfileFile()
{
    auto picking = m_platform.pickPath();
    const std::optional<QString> path = co_await std::move(picking);
    if (!path)
        co_return std::nullopt;
    co_return readPickedFile(*path);
}

QCoro::Task<std::optional<ImportedProfile>> ProfileImportFlows::importProfileFile()
{
    // 1.
    std::optional<OfferedFile> file;
    // Covers both the dialog and the read, as pickProfileFile does the two in one task; either
    // failure gives the same snack.
    try {
        auto picking = pickProfileFile();
        file = co_await std::move(picking);
    } catch (const std::exception &e) {
        kProfileFlowsLog.warning(QStringLiteral("file picker failed: ") + describeError(e), e);
        if (mounted())
            m_dialogs.snack(QStringLiteral("profiles.pick_failed"));
        co_return std::nullopt;
    }
    // 2.
    if (!file || !mounted())
        co_return std::nullopt;
    // 3.
    auto importing = importBytes(file->bytes, ProfileSource::file, file->name);
    co_return co_await std::move(importing);
}

// The text is trimmed first, so a clipboard holding only spaces or line breaks counts as empty. A
// pasted profile has no file name to pass on.
QCoro::Task<std::optional<ImportedProfile>> ProfileImportFlows::pasteProfile()
{
    // 1.
    const QString text = m_platform.clipboardText().trimmed();
    // 2.
    if (!mounted())
        co_return std::nullopt;
    if (text.isEmpty()) {
        m_dialogs.snack(QStringLiteral("profiles.clipboard_empty"));
        co_return std::nullopt;
    }
    // 3.
    auto importing = importBytes(text.toUtf8(), ProfileSource::paste, std::nullopt);
    co_return co_await std::move(importing);
}

// The common end of every import: file, paste, link and bytes handed in. The sheet opens for a
// refused check too, since that is where the user reads the reason. `bytes` and `fileName` are
// taken by value because the coroutine uses its parameters after it has been suspended.
QCoro::Task<std::optional<ImportedProfile>> ProfileImportFlows::importBytes(QByteArray bytes, ProfileSource source,
                                                                           std::optional<QString> fileName)
{
    // 1., 2.
    const ImportCheck check = m_store.checkImport(bytes, fileName);
    const QString sourceName = profileSourceName(source);
    kProfileFlowsLog.info(QStringLiteral("import %1: %2")
                  .arg(sourceName, check.error ? importErrorName(*check.error) : QStringLiteral("ok")));
    // 3.
    const QVariantMap sheet = importSheetData(check);
    auto asking = m_dialogs.ask(QStringLiteral("import-sheet"), sheet);
    const QVariant name = co_await std::move(asking);
    // 4.
    if (check.error) {
        // Tested before the sheet's answer, so closing the sheet of a refused profile is reported
        // as its error and not as "dismissed".
        reportImport(source, importErrorName(*check.error));
        co_return std::nullopt;
    }
    // 5.
    if (name.isNull()) {
        // Here the check had passed, and the user closed the sheet without giving a name.
        reportImport(source, QStringLiteral("dismissed"));
        co_return std::nullopt;
    }
    // 6.
    try {
        // Adds under the name the sheet returned, not the suggested one. Only a StateError is
        // turned into a snack; any other exception leaves through the task.
        auto adding = m_store.add(check, name.toString(), source, fileName);
        const ImportedProfile stored = co_await std::move(adding);
        // Reported as saved as soon as add() has returned, before it is known whether the profile
        // was also written.
        reportImport(source, QStringLiteral("saved"));
        // Stored, but only for this run: the user has to know, and why.
        if (const auto why = m_store.notWritten()) {
            kProfileFlowsLog.warning(QStringLiteral("import kept for this run only: ") + *why);
            if (mounted())
                m_dialogs.snack(QStringLiteral("profiles.saved_not_written"),
                                {{QStringLiteral("name"), stored.name}, {QStringLiteral("reason"), *why}});
        } else if (mounted()) {
            m_dialogs.snack(QStringLiteral("profiles.saved"), {{QStringLiteral("name"), stored.name}});
        }
        co_return stored;
    } catch (const StateError &e) {
        kProfileFlowsLog.warning(QStringLiteral("import not stored: ") + describeError(e));
        reportImport(source, QStringLiteral("save_failed"));
        if (mounted())
            m_dialogs.snack(QStringLiteral("profiles.save_failed"));
    }
    co_return std::nullopt;
}

QCoro::Task<> ProfileImportFlows::importProfileBytes(QByteArray bytes, ProfileSource source, QString fileName)
{
    // An empty name becomes none, so the check and the store do not get "" as a file name.
    std::optional<QString> name;
    if (!fileName.isEmpty())
        name = fileName;
    auto importing = importBytes(std::move(bytes), source, std::move(name));
    co_await std::move(importing);
}

// Validates the link, asks the user, downloads and then hands the bytes to importBytes. Two
// outcomes are kept apart: reportDownload covers the way up to the finished download, reportImport
// what becomes of the bytes. `beforeImport` runs only after a successful download with the dialog
// layer still there, just before the sheet.
QCoro::Task<std::optional<ImportedProfile>> ProfileImportFlows::importLink(QUrl link, std::function<void()> beforeImport)
{
    // 1.
    if (m_store.count() >= kMaxProfiles) {
        reportDownload(QStringLiteral("limitReached"));
        m_dialogs.snack(kLimitKey, limitArgs());
        co_return std::nullopt;
    }
    // 2.
    QUrl url;
    try {
        // Parsed before the question, so the host shown and the address fetched both come from the
        // same checked `url`, not from the raw link.
        url = parseImportLink(link);
    } catch (const ProfileDownloadException &e) {
        reportLinkFailure(e.kind());
        co_return std::nullopt;
    }
    // 3.
    const QVariantMap confirm{{QStringLiteral("host"), linkHostLabel(url)}};
    auto asking = m_dialogs.ask(QStringLiteral("link-confirm"), confirm);
    const QVariant answer = co_await std::move(asking);
    // A closed dialog and an explicit no are the same outcome, "declined", and nothing is fetched.
    if (answer.isNull() || !answer.toBool()) {
        reportDownload(QStringLiteral("declined"));
        co_return std::nullopt;
    }
    // 4.
    if (!mounted())
        co_return std::nullopt;
    // 5.
    const int downloading = m_dialogs.show(QStringLiteral("link-downloading"));
    // 6.
    std::optional<OfferedFile> file;
    // The handlers only note the kind, so that reporting and closing the progress dialog happen in
    // one place below.
    std::optional<ProfileDownloadError> failure;
    try {
        auto fetching = m_platform.download(url);
        file = co_await std::move(fetching);
    } catch (const ProfileDownloadException &e) {
        failure = e.kind();
    } catch (const std::exception &e) {
        kProfileFlowsLog.warning(QStringLiteral("import link: download failed (%1)").arg(errorTypeName(e)));
        // Errors without a kind of their own are shown to the user as unreachable.
        failure = ProfileDownloadError::unreachable;
    }
    // Past this block `file` holds a value: the download either returned one or set `failure`. The
    // uses of file-> below depend on that.
    if (failure) {
        reportLinkFailure(*failure);
        m_dialogs.close(downloading);
        co_return std::nullopt;
    }
    // 7.
    m_dialogs.close(downloading);
    reportDownload(QStringLiteral("ok"));
    kProfileFlowsLog.info(QStringLiteral("import link: downloaded (%1 B)").arg(file->bytes.size()));
    // 8.
    if (!mounted())
        co_return std::nullopt;
    // The callback is optional; an empty std::function would throw when called.
    if (beforeImport)
        beforeImport();
    auto importing = importBytes(file->bytes, ProfileSource::link, file->name);
    co_return co_await std::move(importing);
}

// The interface's form of importLink; whoever needs the stored profile calls importLink itself.
QCoro::Task<> ProfileImportFlows::importFromLink(QUrl link, std::function<void()> beforeImport)
{
    auto importing = importLink(std::move(link), std::move(beforeImport));
    co_await std::move(importing);
}

// A remembered user name is filled in beforehand, while no password is passed to the dialog. The
// result is none when the dialog is closed or the name is blank.
QCoro::Task<std::optional<ProfileLogin>> ProfileImportFlows::askProfileLogin(ImportedProfile profile)
{
    const QVariantMap data{{QStringLiteral("name"), profile.name},
                           {QStringLiteral("username"), profile.username.value_or(QString())},
                           {QStringLiteral("remembered"), profile.username.has_value()}};
    auto asking = m_dialogs.ask(QStringLiteral("login"), data);
    const QVariant answer = co_await std::move(asking);
    if (answer.isNull())
        co_return std::nullopt;
    const QVariantMap a = answer.toMap();
    // Only the user name is trimmed; spaces in a password may belong to it and are kept.
    const QString user = a.value(QStringLiteral("username")).toString().trimmed();
    // The dialog stays open for a blank user name; an answer without one is none.
    if (user.isEmpty())
        co_return std::nullopt;
    co_return ProfileLogin{vpn::VpnCredentials{user, a.value(QStringLiteral("password")).toString()},
                           a.value(QStringLiteral("remember")).toBool()};
}

// Takes the profile by value, as a reference could dangle while the dialog waits. Errors of the
// store are not caught here and leave through the task.
QCoro::Task<> ProfileImportFlows::renameTask(ImportedProfile profile)
{
    const QVariantMap data{{QStringLiteral("name"), profile.name}};
    auto asking = m_dialogs.ask(QStringLiteral("rename"), data);
    const QVariant text = co_await std::move(asking);
    if (text.isNull())
        co_return;
    auto renaming = m_store.rename(profile.id, text.toString());
    co_await std::move(renaming);
}

QCoro::Task<> ProfileImportFlows::deleteTask(ImportedProfile profile)
{
    const QVariantMap data{{QStringLiteral("name"), profile.name}};
    auto asking = m_dialogs.ask(QStringLiteral("delete"), data);
    const QVariant answer = co_await std::move(asking);
    // Removal needs an explicit yes; a closed dialog keeps the profile.
    if (answer.isNull() || !answer.toBool())
        co_return;
    auto removing = m_store.remove(profile.id);
    co_await std::move(removing);
}

QCoro::Task<> ProfileImportFlows::detailsTask(ImportedProfile profile)
{
    // The ages are computed once, when the sheet opens, and do not advance while it stays open.
    const QVariantMap data = profileDetailsData(profile, m_clock->now());
    auto asking = m_dialogs.ask(QStringLiteral("details"), data);
    co_await std::move(asking);
}

// Lets a caller that cannot await start the rename; the logger and the label go to spawn along
// with the task.
void ProfileImportFlows::renameProfile(ImportedProfile profile)
{
    spawn(renameTask(std::move(profile)), kProfileFlowsLog, QStringLiteral("renaming a profile"));
}

void ProfileImportFlows::confirmDeleteProfile(ImportedProfile profile)
{
    spawn(deleteTask(std::move(profile)), kProfileFlowsLog, QStringLiteral("deleting a profile"));
}

void ProfileImportFlows::showProfileDetails(ImportedProfile profile)
{
    spawn(detailsTask(std::move(profile)), kProfileFlowsLog, QStringLiteral("profile details"));
}

} // namespace lumaris::app
