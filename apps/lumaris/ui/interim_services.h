/*
 * Answers the screens' service interfaces with fixed values, so that the screens can run unchanged
 * against them. Most methods are one-line overrides that return a constant, an empty list or no
 * value, and the answers within one class agree with each other. Nothing defined inline here emits
 * a signal, so a screen bound to such a service reads its state once and sees no change. The
 * asynchronous methods answered inline finish at once. The consent version and the base server
 * count are the only state held.
 */
#pragma once
// Stand-ins the composition root uses for the services the screens read
// until those services exist: consent kept for this process only, no block,
// no update verdict, a base server that is always known, no own profiles,
// no incoming imports, no DNS-policy conflict, and links opened with the
// desktop's default application.

#include "screen_services.h"

namespace lumaris::app {

class SessionConsent final : public ConsentRecord {
    Q_OBJECT
public:
    using ConsentRecord::ConsentRecord;
    int version() const override { return m_version; }
    QCoro::Task<> accept(QSet<ConsentItem> items) override;
    QUrl termsLink() const override;
    QUrl privacyLink() const override;

private:
    int m_version = 0;
};

class NoBlock final : public BlockNotices {
    Q_OBJECT
public:
    using BlockNotices::BlockNotices;
    std::optional<BlockNotice> notice() const override { return std::nullopt; }
};

class NoUpdateVerdict final : public UpdateVerdicts {
    Q_OBJECT
public:
    using UpdateVerdicts::UpdateVerdicts;
    // The status, the missing verdict and the hidden offer describe one state together; a change
    // to one of them needs the others looked at too.
    api::UpdateStatus status() const override { return api::UpdateStatus::recent; }
    std::optional<api::VersionVerdict> verdict() const override { return std::nullopt; }
    bool offerShown() const override { return false; }
    std::optional<QUrl> storePage() const override { return std::nullopt; }
    void dismissOffer() override {}
};

class FixedBaseServers final : public BaseSearch {
    Q_OBJECT
public:
    // The count is fixed for the object's life: there is no setter, and searching again leaves it
    // as it is.
    explicit FixedBaseServers(int count, QObject *parent = nullptr) : BaseSearch(parent), m_count(count) {}
    BaseStatus status() const override { return BaseStatus::found; }
    BaseTrigger trigger() const override { return BaseTrigger::start; }
    bool visible() const override { return false; }
    // Empty although the status is found, so a reader must not take a found status to mean that
    // there are results or a last race to show.
    QList<ProbeResult> probeResults() const override { return {}; }
    int baseServerCount() const override { return m_count; }
    std::optional<RaceResult> lastRace() const override { return std::nullopt; }
    int failedSearches() const override { return 0; }
    bool isRetrying() const override { return false; }
    void searchAgain() override {}

private:
    int m_count;
};

class NoOwnProfiles final : public OwnProfiles {
    Q_OBJECT
public:
    using OwnProfiles::OwnProfiles;
    QList<ImportedProfile> profiles() const override { return {}; }
    // The co_return makes this a coroutine that completes without waiting: a caller that awaits it
    // carries on at once.
    QCoro::Task<> markUsed(QString, std::optional<QString>) override { co_return; }
};

class NoProfileFlows final : public ProfileFlows {
    Q_OBJECT
public:
    using ProfileFlows::ProfileFlows;
    QCoro::Task<> openProfileImport() override;
    QCoro::Task<> importProfileBytes(QByteArray, ProfileSource, QString) override;
    QCoro::Task<> importFromLink(QUrl, std::function<void()>) override;
    // No value means no login was given; the caller gets this answer without any question being
    // shown.
    QCoro::Task<std::optional<ProfileLogin>> askProfileLogin(ImportedProfile) override { co_return std::nullopt; }
    void renameProfile(ImportedProfile) override {}
    void confirmDeleteProfile(ImportedProfile) override {}
};

class NoIncomingFiles final : public IncomingFiles {
    Q_OBJECT
public:
    using IncomingFiles::IncomingFiles;
    std::optional<OfferedFile> takeFile() override { return std::nullopt; }
    std::optional<QUrl> takeLink() override { return std::nullopt; }
    // Agrees with the two take methods, which hand out nothing.
    bool hasWaiting() const override { return false; }
};

class NoDnsPolicyConflict final : public DnsPolicyPrompt {
    Q_OBJECT
public:
    using DnsPolicyPrompt::DnsPolicyPrompt;
    QCoro::Task<bool> confirmDnsPolicy() override { co_return true; }
};

// Opens links with QDesktopServices; logs on "app.link".
class DesktopLinkOpener final : public LinkOpener {
public:
    // The URL is taken by value because a coroutine can run on after the caller's own copy is
    // gone.
    QCoro::Task<bool> openExternalLink(QUrl url) override;
};

} // namespace lumaris::app
