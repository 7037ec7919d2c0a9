/*
 * Adapts the app's services to the interfaces the screens read. Each view over a service keeps a
 * reference to it, so the service must outlive the view; the getters forward to it, and its change
 * signal is passed on as the view's own. Methods that return a task leave the waiting to the
 * caller, while the void actions spawn theirs with a log and a label. The DNS prompt view does
 * more: it offers itself as the one who asks, and announces when the stored answer changed.
 */
#include "service_views.h"

#include "core/block_state.h"
#include "core/consent.h"
#include "core/update_checker.h"
#include "diagnostics/dns_policy_check.h"
#include "discovery/base_discovery.h"
#include "links/links.h"
#include "profiles/incoming_imports.h"
#include "profiles/profile_store.h"

#include <lumaris_base/async.h>
#include <lumaris_base/log.h>

#include <QPointer>

namespace lumaris::app {
namespace {

const Logger kServiceViewsLog(QStringLiteral("app.ui"));

// The guarded pointer is taken by value and so lives in the coroutine frame. A prompt already
// destroyed when the question comes counts as a cancel, which needs no dialog.
QCoro::Task<DnsPolicyChoice> askThrough(QPointer<DnsPolicyPrompt> prompt, DnsPolicyReport report)
{
    if (!prompt)
        co_return DnsPolicyChoice::cancel;
    auto asking = prompt->askDnsPolicy(std::move(report));
    co_return co_await std::move(asking);
}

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
// Returns before the dismissal has finished, since a void method has no task to hand back; the
// label names the work in the log.
void UpdateView::dismissOffer() { spawn(m_updates.dismissOffer(), kServiceViewsLog, QStringLiteral("dismiss update offer")); }

BaseSearchView::BaseSearchView(BaseDiscovery &discovery, QObject *parent) : BaseSearch(parent), m_discovery(discovery)
{
    connect(&discovery, &BaseDiscovery::changed, this, &BaseSearch::changed);
}

BaseStatus BaseSearchView::status() const { return m_discovery.status(); }
// Discovery may have no trigger yet; reading that as `start` makes searchingTitleKey() answer
// "base.searching" instead of "base.reconnecting".
BaseTrigger BaseSearchView::trigger() const { return m_discovery.trigger().value_or(BaseTrigger::start); }
bool BaseSearchView::visible() const { return m_discovery.visible(); }
QList<ProbeResult> BaseSearchView::probeResults() const { return m_discovery.probes(); }
int BaseSearchView::baseServerCount() const { return m_discovery.candidateCount(); }
std::optional<RaceResult> BaseSearchView::lastRace() const { return m_discovery.lastResult(); }
int BaseSearchView::failedSearches() const { return m_discovery.failures(); }
bool BaseSearchView::isRetrying() const { return m_discovery.isRetrying(); }
void BaseSearchView::searchAgain()
{
    // The pointer is a parameter, not a capture: parameters are copied into the coroutine frame,
    // while captures would die with the temporary lambda at the end of this statement, possibly
    // with the search still suspended.
    spawn([](BaseDiscovery *d) -> QCoro::Task<> { co_await d->searchAgain(); }(&m_discovery), kServiceViewsLog,
          QStringLiteral("base search again"));
}

OwnProfilesView::OwnProfilesView(ProfileStore &store, QObject *parent) : OwnProfiles(parent), m_store(store)
{
    connect(&store, &ProfileStore::changed, this, &OwnProfiles::changed);
}

QList<ImportedProfile> OwnProfilesView::profiles() const { return m_store.profiles(); }
QCoro::Task<> OwnProfilesView::markUsed(QString id, std::optional<QString> username)
{
    return m_store.markUsed(std::move(id), std::move(username));
}
QCoro::Task<> OwnProfilesView::forgetUsername(QString id) { return m_store.forgetUsername(std::move(id)); }

IncomingFilesView::IncomingFilesView(IncomingImports &incoming, QObject *parent)
    : IncomingFiles(parent), m_incoming(incoming)
{
    connect(&incoming, &IncomingImports::changed, this, &IncomingFiles::changed);
}

std::optional<OfferedFile> IncomingFilesView::takeFile() { return m_incoming.takeFile(); }
std::optional<QUrl> IncomingFilesView::takeLink() { return m_incoming.takeLink(); }
bool IncomingFilesView::hasWaiting() const { return m_incoming.hasFiles() || m_incoming.hasLinks(); }

DnsPolicyPromptView::DnsPolicyPromptView(DnsPolicyCheck &check, QObject *parent)
    : DnsPolicyPrompt(parent), m_check(check)
{
}

// The view can be destroyed while the user is being asked, so after the co_await its members may
// be touched only once `self` has proved non-null.
QCoro::Task<bool> DnsPolicyPromptView::confirmDnsPolicy(std::function<bool()> mounted)
{
    QPointer<DnsPolicyPromptView> self(this);
    // Captures the guarded pointer instead of `this`; if the view is gone when the check asks,
    // data() is null and askThrough() answers cancel.
    DnsPolicyAsker asker{[self](DnsPolicyReport report) { return askThrough(QPointer<DnsPolicyPrompt>(self.data()), std::move(report)); },
                         std::move(mounted)};
    // Read before the question so that the signal goes out only for a real change: from none to a
    // stored answer emits, the same answer before and after does not.
    const std::optional<QString> before = m_check.storedAnswer();
    // The app:: qualifier is needed, because the member of the same name hides the free function.
    auto confirming = app::confirmDnsPolicy(std::move(asker), m_check);
    const bool go = co_await std::move(confirming);
    // An "always" or "remind" answer is shown on the diagnostics screen.
    if (self && m_check.storedAnswer() != before)
        emit self->answerChanged();
    co_return go;
}

std::optional<QString> DnsPolicyPromptView::storedAnswer() const { return m_check.storedAnswer(); }

// Emits after every completed forget, without comparing as confirmDnsPolicy() does; the signal is
// skipped only when the view died during the wait.
QCoro::Task<> DnsPolicyPromptView::forgetAnswer()
{
    QPointer<DnsPolicyPromptView> self(this);
    auto forgetting = m_check.forgetAnswer();
    co_await std::move(forgetting);
    if (self)
        emit self->answerChanged();
}

// Without app:: the name would find this member and the call would recurse.
QCoro::Task<bool> AppLinkOpener::openExternalLink(QUrl url) { return app::openExternalLink(std::move(url)); }

} // namespace lumaris::app
