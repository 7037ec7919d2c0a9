/*
 * Turns one stored copy of the VPN facts into the values that QML bindings read. A change
 * announced by the source replaces that copy, remakes the tiles and is then passed on; theme,
 * locale and fake-IP changes remake the tiles from the facts already held. User actions go the
 * other way, straight to the source, and the facts show their outcome once they are read again.
 * Tasks the source returns are handed to spawn, so the calls from QML do not wait for them.
 */
#include "vpn_view.h"

#include "core/own_pages.h"

#include <lumaris_base/async.h>
#include <lumaris_base/log.h>

namespace lumaris::app {
namespace {

const Logger kVpnViewLog(QStringLiteral("app.ui"));

// Shown by exitIp() while no exit address is known. The dash is not a Latin-1 character, so
// exitIp() has to decode it as UTF-8.
constexpr auto kNoExitIp = "—";

QString keyText(const UiKit &ui, const KeyText &k) { return ui.tr(k.key, k.args); }

} // namespace

VpnView::VpnView(VpnScreenSource &source, UpdateVerdicts &updates, UiKit &ui, QObject *parent)
    : QObject(parent), m_source(&source), m_updates(&updates), m_ui(&ui)
{
    connect(m_source, &VpnScreenSource::changed, this, &VpnView::refresh);
    // Forwarded without a rebuild: the verdict feeds only quickOffered() and idleHint(), which
    // compute on each read, and no tile uses it.
    connect(m_updates, &UpdateVerdicts::changed, this, &VpnView::changed);
    connect(m_ui->theme(), &Theme::changed, this, &VpnView::rebuild);
    connect(m_ui, &UiKit::fakeIpChanged, this, &VpnView::rebuild);
    connect(m_ui, &UiKit::localeChanged, this, &VpnView::rebuild);
    // The facts come before the tiles, since makeTiles() reads m_facts.
    m_facts = m_source->facts();
    m_tiles = makeTiles();
}

void VpnView::refresh()
{
    m_facts = m_source->facts();
    rebuild();
}

void VpnView::rebuild()
{
    // Made once per change: every tile binding reads the list.
    m_tiles = makeTiles();
    // Emitted after the list is replaced; a binding that reads at once would otherwise get the old
    // tiles.
    emit changed();
}

bool VpnView::showConnected() const
{
    // Disconnecting still counts, so the connected view stays up until the phase moves on.
    return m_facts.phase == VpnPhase::connected || m_facts.phase == VpnPhase::disconnecting;
}

QString VpnView::targetCode() const { return m_facts.country ? m_facts.country->code : QString(); }

QString VpnView::panelHeadline() const { return m_ui->tr(panelStyleOf(m_facts).headlineKey); }
QColor VpnView::panelBackground() const { return roleColor(panelStyleOf(m_facts).background); }
QColor VpnView::panelForeground() const { return roleColor(panelStyleOf(m_facts).foreground); }
QColor VpnView::panelAccent() const { return roleColor(panelStyleOf(m_facts).accent); }

QString VpnView::panelBody() const
{
    switch (panelBodyOf(m_facts)) {
    case PanelBody::idle:
        return QStringLiteral("idle");
    case PanelBody::progress:
        return QStringLiteral("progress");
    case PanelBody::none:
        return QStringLiteral("none");
    case PanelBody::result:
        return QStringLiteral("result");
    }
    return {};
}

bool VpnView::quickOffered() const { return quickButtonOffered(m_facts, m_updates->mandatory()); }
QString VpnView::idleHint() const { return m_ui->tr(idleHintKey(m_facts, m_updates->mandatory())); }

QString VpnView::publicIp() const
{
    const auto ip = maskIp(m_facts.publicIp, m_ui->fakeIp());
    if (ip)
        return *ip;
    return m_ui->tr(m_facts.ipChecking ? QStringLiteral("panel.ip_checking") : QStringLiteral("panel.ip_unknown"));
}

QString VpnView::progressText() const { return keyText(*m_ui, progressStatus(m_facts)); }

QString VpnView::quickTryingText() const
{
    const auto k = quickTrying(m_facts);
    return k ? keyText(*m_ui, *k) : QString();
}

QString VpnView::failedSoFarText() const
{
    // No progress counts as zero tries, and zero gives an empty text; with tried at 2 the message
    // gets n = 2.
    const int tried = m_facts.progress ? m_facts.progress->tried : 0;
    return tried > 0 ? m_ui->tr(QStringLiteral("vpn.failed_so_far"), {{QStringLiteral("n"), tried}}) : QString();
}

QString VpnView::resultText() const { return keyText(*m_ui, resultMessage(m_facts)); }

QString VpnView::statusLabel() const { return m_ui->tr(statusStyleOf(m_facts).label).toUpper(); }
QColor VpnView::accent() const { return roleColor(statusStyleOf(m_facts).accent); }
QColor VpnView::onAccent() const { return roleColor(statusStyleOf(m_facts).onAccent); }

QVariantList VpnView::glowColors() const
{
    QVariantList colors;
    for (Theme::Role role : statusStyleOf(m_facts).glowColors)
        colors << roleColor(role);
    return colors;
}

QString VpnView::orbCountry() const
{
    // An own profile wins over a country and gives an empty code; with neither, the code is UN.
    if (m_facts.profile)
        return {};
    return m_facts.country ? m_facts.country->code : QStringLiteral("UN");
}

double VpnView::connectedSinceMs() const
{
    // A double holds whole milliseconds exactly up to 2^53, where a 32-bit int would end after
    // about 25 days' worth. -1 means no start time.
    const auto since = connectedSince(m_facts);
    return since ? double(since->millis()) : -1;
}

QString VpnView::exitIp() const { return m_facts.exitIp.value_or(QString::fromUtf8(kNoExitIp)); }

// A set lostReason makes this busy whatever the phase says.
bool VpnView::disconnectBusy() const { return m_facts.phase == VpnPhase::disconnecting || m_facts.lostReason; }

QVariantList VpnView::chartSamples() const
{
    QVariantList out;
    if (!m_facts.snapshot)
        return out;
    // Each sample goes in as one QVariant holding [in, out]. Streaming the bare inner list would
    // append its elements instead: samples (1, 2) and (3, 4) would arrive as four numbers, not two
    // pairs.
    for (const auto &s : m_facts.snapshot->samples)
        out << QVariant(QVariantList{s.speedIn, s.speedOut});
    return out;
}

QVariantList VpnView::makeTiles() const
{
    // The translator, the fake-IP setting and the theme's colours are applied here and the result
    // is kept in m_tiles, which is why a change to one of them has to come through rebuild().
    QVariantList out;
    for (const DetailTile &t : detailTiles(m_facts, statusStyleOf(m_facts), m_ui->translate(), m_ui->fakeIp())) {
        out << QVariantMap{{QStringLiteral("id"), t.id},
                           {QStringLiteral("icon"), t.icon},
                           {QStringLiteral("iconColor"), roleColor(t.iconColor)},
                           {QStringLiteral("label"), t.label},
                           {QStringLiteral("value"), t.value},
                           {QStringLiteral("detail"), t.detail.value_or(QString())},
                           {QStringLiteral("monospace"), t.monospace},
                           {QStringLiteral("rate"), t.rate}};
    }
    return out;
}

QStringList VpnView::sheetLines() const
{
    return detailsSheetLines(m_facts, m_ui->translate(), m_ui->clock().now());
}

void VpnView::cancel() { m_source->cancel(QStringLiteral("cancel button")); }

void VpnView::retry() { spawn(m_source->retry(), kVpnViewLog, QStringLiteral("try again")); }

void VpnView::dismiss() { m_source->dismiss(); }

void VpnView::disconnect() { spawn(m_source->disconnect(), kVpnViewLog, QStringLiteral("disconnect")); }

void VpnView::toggleKillSwitch()
{
    // Read before the call: setKillSwitch() may make the source announce a change, and refresh()
    // would then replace m_facts. With wanted true, false is sent and the snack says turned off.
    const bool wanted = m_facts.killSwitchWanted;
    m_source->setKillSwitch(!wanted);
    m_ui->showSnack(wanted ? QStringLiteral("connected.kill_switch_turned_off")
                           : QStringLiteral("connected.kill_switch_turned_on"));
}

void VpnView::toggleLocalNetwork()
{
    const bool allowed = m_facts.allowLan;
    // Said before the source has answered; changeLocalNetwork() follows with an error snack if the
    // change is not taken.
    m_ui->showSnack(allowed ? QStringLiteral("connected.local_network_turned_off")
                            : QStringLiteral("connected.local_network_turned_on"));
    spawn(changeLocalNetwork(!allowed), kVpnViewLog, QStringLiteral("local network change"));
}

QCoro::Task<> VpnView::changeLocalNetwork(bool allowed)
{
    // The view may be destroyed while the answer is awaited, so after co_await m_ui may be touched
    // only if self is still set.
    QPointer<VpnView> self(this);
    const bool taken = co_await m_source->setAllowLan(allowed);
    // The controller has put the wish back; the tile follows its facts.
    if (!taken && self)
        m_ui->showSnack(QStringLiteral("errors.generic"));
}

void VpnView::copyExitIp()
{
    // Tests the fact, not exitIp(), which would put a dash on the clipboard.
    if (!m_facts.exitIp)
        return;
    m_ui->copyText(*m_facts.exitIp);
    m_ui->snack()->hide();
    m_ui->showSnack(QStringLiteral("connected.copied"));
}

void VpnView::openIpInfo(QObject *view)
{
    m_ui->openLink(QUrl(QString::fromLatin1(own_pages::kIpInformation)), QStringLiteral("connected.ip8_failed"), view);
}

} // namespace lumaris::app
