/*
 * Turns the stored profiles into the rows a QML view shows and passes row actions on to the
 * profile flows. A change of the profiles, the locale or the VPN state ends in rebuild(), which
 * makes all rows anew and signals only if they differ. Actions come in with a row's id, which byId
 * looks up in the current list before a flow starts.
 */
#include "ui_support.h"
#include "profiles_controller.h"

#include <lumaris_base/async.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>
#include <lumaris_vpn/ovpn_profile.h>

namespace lumaris::app {
namespace {

const Logger kProfilesControllerLog(QStringLiteral("app.ui.profiles"));

const QString kSeparator = QStringLiteral(" · ");

} // namespace

// Reads server and login from the profile's text, so each rebuild parses every profile once. Only
// the first remote is named.
ProfileRowFacts profileRowFacts(const ImportedProfile &profile, Instant now)
{
    ProfileRowFacts facts;
    try {
        const vpn::OvpnProfile digest = vpn::parseOpenVpnProfile(profile.ovpn);
        const vpn::OvpnRemote &first = digest.remotes().first();
        facts.server = first.proto.toUpper() + kSeparator + first.host + QLatin1Char(':') + QString::number(first.port);
        facts.login = digest.needsLogin();
    } catch (const FormatError &) {
        // A stored text always has a remote; a row still shows without one.
    }
    // Stands outside the try, so the last use is shown even when the text cannot be parsed.
    if (profile.lastUsedAt)
        facts.used = ageLabel(*profile.lastUsedAt, now);
    return facts;
}

void ProfilesController::setProfiles(OwnProfiles *profiles)
{
    // followSource's result decides whether the rows are made anew at once.
    if (followSource(this, m_profiles, profiles, &OwnProfiles::changed, &ProfilesController::rebuild))
        rebuild();
}

void ProfilesController::setUi(UiKit *ui)
{
    if (followSource(this, m_ui, ui, &UiKit::localeChanged, &ProfilesController::rebuild))
        rebuild();
}

void ProfilesController::setVpn(VpnView *vpn)
{
    if (followSource(this, m_vpn, vpn, &VpnView::changed, &ProfilesController::rebuild))
        rebuild();
}

void ProfilesController::rebuild()
{
    QVariantList rows;
    if (m_profiles) {
        // One moment for all rows, so their ages are comparable. Without a UiKit the system clock
        // serves, and texts show as their bare keys.
        const Instant now = m_ui ? m_ui->clock().now() : systemClock().now();
        const VpnFacts *f = m_vpn ? &m_vpn->facts() : nullptr;
        const auto tr = [this](const KeyText &t) { return m_ui ? m_ui->tr(t.key, t.args) : t.key; };
        for (const ImportedProfile &p : m_profiles->profiles()) {
            const ProfileRowFacts facts = profileRowFacts(p, now);
            QStringList parts;
            if (facts.server)
                parts << *facts.server;
            if (facts.login)
                parts << tr({QStringLiteral("profiles.login"), {}});
            if (facts.used)
                parts << tr(*facts.used);
            // The id alone is not enough: the facts may name a profile while the phase is neither
            // connecting nor connected.
            const bool selected = f && f->profile && f->profile->id == p.id
                                  && (f->phase == VpnPhase::connecting || f->phase == VpnPhase::connected);
            rows << QVariantMap{{QStringLiteral("id"), p.id},
                                {QStringLiteral("name"), p.name},
                                {QStringLiteral("subtitle"), parts.join(kSeparator)},
                                {QStringLiteral("selected"), selected}};
        }
    }
    // The rows follow the controller only where the selection moves.
    if (rows == m_rows)
        return;
    // Stored before the signal, so a handler that reads rows() gets the new list.
    m_rows = rows;
    emit rowsChanged();
}

// Returns a copy, which stays valid if the list changes while a dialog is open.
std::optional<ImportedProfile> ProfilesController::byId(const QString &id) const
{
    if (m_profiles)
        for (const ImportedProfile &p : m_profiles->profiles())
            if (p.id == id)
                return p;
    return std::nullopt;
}

void ProfilesController::openImport()
{
    if (m_flows)
        spawn(m_flows->openProfileImport(), kProfilesControllerLog, QStringLiteral("profile import"));
}

void ProfilesController::showDetails(const QString &id)
{
    // An id no longer in the list, or missing flows, makes the action do nothing.
    if (const auto p = byId(id); p && m_flows)
        m_flows->showProfileDetails(*p);
}

void ProfilesController::rename(const QString &id)
{
    if (const auto p = byId(id); p && m_flows)
        m_flows->renameProfile(*p);
}

void ProfilesController::remove(const QString &id)
{
    if (const auto p = byId(id); p && m_flows)
        m_flows->confirmDeleteProfile(*p);
}

} // namespace lumaris::app
