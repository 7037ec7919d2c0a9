/*
 * Keeps the services given at construction and answers the root view from them: menu entries,
 * route names, log lines and country names. It also builds the UI kit and the VPN view, and
 * refreshes the latter when the country model changes. ConsentForm holds a set of ticked items:
 * toggle() edits it, and accept() starts a coroutine that passes it to the consent record set
 * earlier. What the form shows is derived from that set, the record and a busy flag, and one
 * changed() signal announces it.
 */
#include "app_root.h"

#include "core/logging.h"

#include <lumaris_base/async.h>
#include <lumaris_base/log.h>

#include <QCoreApplication>

namespace lumaris::app {
namespace {

const Logger kMenuLog(QStringLiteral("app.ui.menu"));
const Logger kConsentScreenLog(QStringLiteral("app.ui.consent"));

const std::pair<ConsentItem, const char *> kConsentItems[] = {
    {ConsentItem::termsAndPrivacy, "termsAndPrivacy"}, {ConsentItem::adult, "adult"}, {ConsentItem::updates, "updates"}};

} // namespace

// The vpn, updates and links pointers are dereferenced here, so they must not be null; a missing
// clock falls back to the system clock. m_vpn takes a reference to m_ui, so m_ui must stay
// declared before it in the class.
AppRoot::AppRoot(Services services, QObject *parent)
    : QObject(parent), m_s(services),
      m_ui(services.flavor, services.clock ? *services.clock : systemClock(), *services.links, services.translator),
      m_vpn(*services.vpn, *services.updates, m_ui)
{
    // The quick target and the client's place come with the server list,
    // which may arrive after the controller last changed (the first start).
    if (m_s.countries)
        connect(m_s.countries, &CountriesModel::changed, &m_vpn, &VpnView::refresh);
}

AppRoot::~AppRoot() = default;

QVariantList AppRoot::menuEntries() const
{
    const auto entry = [](const char *id, const char *route, const char *icon, const char *label) {
        return QVariantMap{{QStringLiteral("id"), QLatin1String(id)},
                           {QStringLiteral("route"), QLatin1String(route)},
                           {QStringLiteral("icon"), QLatin1String(icon)},
                           {QStringLiteral("labelKey"), QLatin1String(label)}};
    };
    return {entry("profiles", "/profiles", "vpn_key", "menu.profiles"),
            entry("stats", "/stats", "insights", "menu.stats"),
            entry("diagnostics", "/diagnostics", "health_and_safety", "menu.diagnostics"),
            entry("support", "/support", "support_agent", "menu.support")};
}

QStringList AppRoot::routeNames() const
{
    QStringList names{QStringLiteral("/"), QStringLiteral("/profiles"), QStringLiteral("/logs")};
    if (m_s.support)
        names << QStringLiteral("/support");
    if (m_s.diagnostics)
        names << QStringLiteral("/diagnostics");
    // Both objects are needed; one alone does not add the route.
    if (m_s.stats && m_s.statsPrefs)
        names << QStringLiteral("/stats");
    if (hasDebugTools())
        names << QStringLiteral("/debug");
    return names;
}

QStringList AppRoot::logLines() const { return m_s.logLines ? m_s.logLines() : recentLogLines(); }

// Searches the current session's list in order. With no model, no snapshot or no match, the code
// itself comes back, so a caller can show the result without checking it.
QString AppRoot::countryName(const QString &code) const
{
    if (m_s.countries && m_s.countries->snapshot())
        for (const auto &c : m_s.countries->snapshot()->config.countries)
            if (c.code == code)
                return c.name;
    return code;
}

void AppRoot::logMenuRoute(const QString &route) const { kMenuLog.info(QStringLiteral("open ") + route); }

void AppRoot::exitApp() const { QCoreApplication::quit(); }

void ConsentForm::setConsent(ConsentRecord *consent)
{
    // Setting the same record again would otherwise add a second connection and emit changed()
    // twice for one change.
    if (consent == m_consent)
        return;
    if (m_consent)
        disconnect(m_consent, nullptr, this, nullptr);
    m_consent = consent;
    if (consent)
        connect(consent, &ConsentRecord::changed, this, &ConsentForm::changed);
    emit changed();
}

QStringList ConsentForm::ticked() const
{
    QStringList names;
    // Walks the fixed table instead of the set because QSet has no defined order. Ticking updates
    // and then adult still gives adult, updates.
    for (const auto &[v, name] : kConsentItems)
        if (m_ticked.contains(v))
            names << QLatin1String(name);
    return names;
}

bool ConsentForm::olderConsent() const
{
    // No record counts as version 0. Versions 1 to 4 select the "again" wording; 0 and 5 get the
    // plain one.
    const int v = m_consent ? m_consent->version() : 0;
    return v >= 1 && v <= 4;
}

QString ConsentForm::titleKey() const
{
    return olderConsent() ? QStringLiteral("consent.title_again") : QStringLiteral("consent.title");
}

QString ConsentForm::leadKey() const
{
    return olderConsent() ? QStringLiteral("consent.lead_again") : QStringLiteral("consent.lead");
}

void ConsentForm::toggle(const QString &item)
{
    const auto v = consentItemNamed(item);
    if (!v)
        return;
    // remove() returns false when the item was not in the set, and only then is it inserted.
    if (!m_ticked.remove(*v))
        m_ticked.insert(*v);
    emit changed();
}

void ConsentForm::accept()
{
    // Checked here too, so a call made while an acceptance runs, or before the needed items are
    // ticked, does nothing.
    if (!canContinue() || !m_consent)
        return;
    spawn(acceptTask(), kConsentScreenLog, QStringLiteral("accepting consent"));
}

QCoro::Task<> ConsentForm::acceptTask()
{
    // The form can be destroyed while the coroutine is suspended, and this guard then turns null.
    // On success m_busy stays true, so canContinue() stays false and accept() cannot start again.
    QPointer<ConsentForm> self(this);
    m_busy = true;
    emit changed();
    try {
        co_await m_consent->accept(m_ticked);
    } catch (const std::exception &e) {
        // Not left stuck: the button comes back and the user hears of it.
        kConsentScreenLog.warning(QStringLiteral("accepting consent failed"), e);
        // The warning above uses only the file's logger, so it may come before this check;
        // everything below touches members.
        if (!self)
            co_return;
        m_busy = false;
        emit changed();
        if (m_ui)
            m_ui->showSnack(QStringLiteral("errors.generic"));
    }
}

void ConsentForm::openTerms()
{
    if (m_ui && m_consent)
        m_ui->openLink(m_consent->termsLink(), QStringLiteral("errors.link_failed"), this);
}

void ConsentForm::openPrivacy()
{
    if (m_ui && m_consent)
        m_ui->openLink(m_consent->privacyLink(), QStringLiteral("errors.link_failed"), this);
}

} // namespace lumaris::app
