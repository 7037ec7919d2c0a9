#include "service_views.h"

#include "core/block_state.h"
#include "core/consent.h"
#include "core/update_checker.h"
#include "discovery/base_discovery.h"
#include "links/links.h"

#include <lumaris_base/async.h>
#include <lumaris_base/log.h>

namespace lumaris::app {
namespace {

const Logger kLog(QStringLiteral("app.ui"));

} // namespace

ConsentView::ConsentView(Consent &consent, QObject *parent) : ConsentRecord(parent), m_consent(consent)
{
    connect(&consent, &Consent::changed, this, &ConsentRecord::changed);
}

int ConsentView::version() const { return m_consent.version(); }
QCoro::Task<> ConsentView::accept(QSet<ConsentItem> items) { return m_consent.accept(std::move(items)); }
QUrl ConsentView::termsLink() const { return Consent::termsLink(); }
QUrl ConsentView::privacyLink() const { return Consent::privacyLink(); }

BlockView::BlockView(BlockState &block, QObject *parent) : BlockNotices(parent), m_block(block)
{
    connect(&block, &BlockState::changed, this, &BlockNotices::changed);
}

std::optional<BlockNotice> BlockView::notice() const { return m_block.notice(); }

UpdateView::UpdateView(UpdateChecker &updates, QObject *parent) : UpdateVerdicts(parent), m_updates(updates)
{
    connect(&updates, &UpdateChecker::changed, this, &UpdateVerdicts::changed);
}

api::UpdateStatus UpdateView::status() const { return m_updates.status(); }
std::optional<api::VersionVerdict> UpdateView::verdict() const { return m_updates.verdict(); }
bool UpdateView::offerShown() const { return m_updates.offerShown(); }
std::optional<QUrl> UpdateView::storePage() const { return m_updates.storePage(); }
void UpdateView::dismissOffer() { spawn(m_updates.dismissOffer(), kLog, QStringLiteral("dismiss update offer")); }

BaseSearchView::BaseSearchView(BaseDiscovery &discovery, QObject *parent) : BaseSearch(parent), m_discovery(discovery)
{
    connect(&discovery, &BaseDiscovery::changed, this, &BaseSearch::changed);
}

BaseStatus BaseSearchView::status() const { return m_discovery.status(); }
BaseTrigger BaseSearchView::trigger() const { return m_discovery.trigger().value_or(BaseTrigger::start); }
bool BaseSearchView::visible() const { return m_discovery.visible(); }
QList<ProbeResult> BaseSearchView::probeResults() const { return m_discovery.probes(); }
int BaseSearchView::baseServerCount() const { return m_discovery.candidateCount(); }
std::optional<RaceResult> BaseSearchView::lastRace() const { return m_discovery.lastResult(); }
int BaseSearchView::failedSearches() const { return m_discovery.failures(); }
bool BaseSearchView::isRetrying() const { return m_discovery.isRetrying(); }
void BaseSearchView::searchAgain()
{
    spawn([](BaseDiscovery *d) -> QCoro::Task<> { co_await d->searchAgain(); }(&m_discovery), kLog,
          QStringLiteral("base search again"));
}

QCoro::Task<bool> AppLinkOpener::openExternalLink(QUrl url) { return app::openExternalLink(std::move(url)); }

} // namespace lumaris::app
