#pragma once
// The user-facing sequences that turn an offered profile into a stored one:
// the import button (a file or pasted text), the review sheet, the link
// import with its confirmation and download, and the small dialogs of the
// profile rows (rename, delete, details) and of a connect (login). Each flow
// reports its outcome once to the store's telemetry callbacks and tells the
// user the result in the snack bar. After every wait a flow touches the
// screen only while the dialog layer is still there.

#include "screen_services.h"

#include "profiles/profile_store.h"
#include "ui/formatters.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace lumaris::app {

// Reads a picked file: a regular file, at most kMaxDownloadBytes (one byte
// past the import limit, so a larger file still reaches the import check
// and is refused there as too large). FileSystemError when it cannot.
OfferedFile readPickedFile(const QString &path);

// What the sheet shows for a check: the data of the "import-sheet" dialog.
QVariantMap importSheetData(const ImportCheck &check);
// The refusal's text key and arguments.
KeyText importErrorText(const ImportCheck &check);
// The details sheet's data of a profile at `now`.
QVariantMap profileDetailsData(const ImportedProfile &profile, Instant now);

class ProfileImportFlows final : public ProfileFlows {
    Q_OBJECT
public:
    // The platform's parts; each replaceable (tests). Defaults: the window's
    // file-open dialog, the system clipboard and the profile download.
    struct Platform {
        // The picked file's path, none when nothing was picked; raises when the dialog failed.
        std::function<QCoro::Task<std::optional<QString>>()> pickPath;
        std::function<QString()> clipboardText;
        std::function<QCoro::Task<OfferedFile>(QUrl)> download;
    };

    ProfileImportFlows(ProfileStore &store, Clock &clock = systemClock(), Platform platform = {},
                       QObject *parent = nullptr);

    DialogRequests *dialogs() override { return &m_dialogs; }

    QCoro::Task<> openProfileImport() override;
    QCoro::Task<> importProfileBytes(QByteArray bytes, ProfileSource source, QString fileName) override;
    QCoro::Task<> importFromLink(QUrl link, std::function<void()> beforeImport) override;
    QCoro::Task<std::optional<ProfileLogin>> askProfileLogin(ImportedProfile profile) override;
    void renameProfile(ImportedProfile profile) override;
    void confirmDeleteProfile(ImportedProfile profile) override;
    void showProfileDetails(ImportedProfile profile) override;

    // The flows with their results: the stored profile, or none.
    QCoro::Task<std::optional<ImportedProfile>> importProfileFile();
    QCoro::Task<std::optional<ImportedProfile>> pasteProfile();
    QCoro::Task<std::optional<ImportedProfile>> importBytes(QByteArray bytes, ProfileSource source,
                                                           std::optional<QString> fileName);
    QCoro::Task<std::optional<ImportedProfile>> importLink(QUrl link, std::function<void()> beforeImport);
    QCoro::Task<> renameTask(ImportedProfile profile);
    QCoro::Task<> deleteTask(ImportedProfile profile);
    QCoro::Task<> detailsTask(ImportedProfile profile);

private:
    QCoro::Task<std::optional<OfferedFile>> pickProfileFile();
    bool mounted() const { return m_dialogs.presented(); }
    void reportImport(ProfileSource source, const QString &result);
    void reportDownload(const QString &result);
    void reportLinkFailure(ProfileDownloadError kind);

    ProfileStore &m_store;
    Clock *m_clock;
    Platform m_platform;
    DialogRequests m_dialogs;
};

} // namespace lumaris::app
