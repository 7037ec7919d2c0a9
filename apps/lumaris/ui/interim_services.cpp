/*
 * Keeps the accepted consent version in a member and opens links through the desktop, both behind
 * coroutine interfaces although neither waits for anything inside.
 */
#include "interim_services.h"

#include "core/consent.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <QDesktopServices>

namespace lumaris::app {
namespace {

const Logger kInterimConsentLog(QStringLiteral("app.consent"));
const Logger kLinkLog(QStringLiteral("app.link"));

// The service's web site.

} // namespace

QCoro::Task<> SessionConsent::accept(QSet<ConsentItem> items)
{
    // Tested before anything changes: an incomplete set throws, the version stays as it was and no
    // signal goes out.
    if (!coversAllConsentItems(items))
        throw ArgumentError(QStringLiteral("items"), QStringLiteral("every consent item must be confirmed"));
    m_version = kRequiredVersion;
    kInterimConsentLog.info(QStringLiteral("consent v5 accepted"));
    // Follows the assignment, so handlers read the new version.
    emit changed();
    co_return;
}

QUrl SessionConsent::termsLink() const { return Consent::termsLink(); }
QUrl SessionConsent::privacyLink() const { return Consent::privacyLink(); }

QCoro::Task<bool> DesktopLinkOpener::openExternalLink(QUrl url)
{
    bool opened = false;
    try {
        opened = QDesktopServices::openUrl(url);
    } catch (const std::exception &e) {
        kLinkLog.warning(QStringLiteral("could not open %1: %2").arg(url.toString(), describeError(e)));
        co_return false;
    }
    // A refusal and an exception both reach the caller as false; only the log tells them apart.
    if (!opened)
        kLinkLog.warning(QStringLiteral("no app opened ") + url.toString());
    co_return opened;
}

} // namespace lumaris::app
