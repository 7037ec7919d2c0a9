#pragma once
// The app's services as the screens read them: thin views that forward to
// the consent record, the block state, the update checker, base discovery
// and the external-link opener, and pass their change notices on.

#include "screen_services.h"

namespace lumaris::app {

class BaseDiscovery;
class BlockState;
class Consent;
class UpdateChecker;

class ConsentView final : public ConsentRecord {
public:
    explicit ConsentView(Consent &consent, QObject *parent = nullptr);
    int version() const override;
    QCoro::Task<> accept(QSet<ConsentItem> items) override;
    QUrl termsLink() const override;
    QUrl privacyLink() const override;

private:
    Consent &m_consent;
};

class BlockView final : public BlockNotices {
public:
    explicit BlockView(BlockState &block, QObject *parent = nullptr);
    std::optional<BlockNotice> notice() const override;

private:
    BlockState &m_block;
};

class UpdateView final : public UpdateVerdicts {
public:
    explicit UpdateView(UpdateChecker &updates, QObject *parent = nullptr);
    api::UpdateStatus status() const override;
    std::optional<api::VersionVerdict> verdict() const override;
    bool offerShown() const override;
    std::optional<QUrl> storePage() const override;
    void dismissOffer() override;

private:
    UpdateChecker &m_updates;
};

class BaseSearchView final : public BaseSearch {
public:
    explicit BaseSearchView(BaseDiscovery &discovery, QObject *parent = nullptr);
    BaseStatus status() const override;
    BaseTrigger trigger() const override;
    bool visible() const override;
    QList<ProbeResult> probeResults() const override;
    int baseServerCount() const override;
    std::optional<RaceResult> lastRace() const override;
    int failedSearches() const override;
    bool isRetrying() const override;
    void searchAgain() override;

private:
    BaseDiscovery &m_discovery;
};

// Opens only the app's own links (see openExternalLink).
class AppLinkOpener final : public LinkOpener {
public:
    QCoro::Task<bool> openExternalLink(QUrl url) override;
};

} // namespace lumaris::app
