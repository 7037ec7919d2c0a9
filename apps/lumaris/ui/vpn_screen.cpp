/*
 * Gathers the state of a VpnController into one VpnFacts value and derives from it the text keys,
 * colours, tiles and lines that the screens show. ControllerScreenSource fills that value in
 * facts(), forwards user actions to the controller and passes its change signals on as changed(),
 * after which facts() has to be read again because the value does not follow later changes. The
 * other functions work only on their arguments and keep no state, so the same facts give the same
 * answer. They share small helpers such as currentServer, panelBodyOf and engineRefused, so a
 * change to the precedence in one of these shows in several places.
 */
#include "vpn_screen.h"

#include "vpn/vpn_controller.h"

#include <lumaris_base/async.h>
#include <lumaris_base/log.h>

#include <algorithm>
#include <cmath>

namespace lumaris::app {
namespace {

const Logger kVpnScreenLog(QStringLiteral("app.ui"));

constexpr auto kUnknown = "—";
constexpr double kOrbShare = 0.36, kOrbMin = 150, kOrbMax = 280;
constexpr int kEntranceParts = 7;
// Spread and length add up to 1, so a start within the spread leaves room for a full-length
// interval inside the run.
constexpr double kEntranceSpread = 0.6, kEntranceLength = 0.4;
constexpr double kDetailCell = 170, kDetailGap = 10;

// The dash is not ASCII, so its bytes must be decoded as UTF-8; a Latin-1 conversion would turn
// each byte into a character of its own.
QString unknownText() { return QString::fromUtf8(kUnknown); }

// An own profile outranks a quick plan: with both set, the run does not count as quick. targetName
// gives the profile the same precedence.
bool isQuickRun(const VpnFacts &f) { return f.quickPlan.has_value() && !f.profile; }

// Dart-style plain map text of a JSON object: {key: value, ...}.
QString plainText(const Json &value)
{
    // Only objects are walked recursively, so nested objects get the same style:
    // {"a":"x","b":{"c":1}} becomes {a: x, b: {c: 1}}. Nothing is escaped, so the text is for
    // reading and cannot be parsed back.
    if (value.is_object()) {
        QStringList parts;
        for (auto it = value.begin(); it != value.end(); ++it)
            parts << QString::fromStdString(it.key()) + QStringLiteral(": ") + plainText(it.value());
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    // Has to come before the dump() below, which would put the string in quotes.
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null())
        return QStringLiteral("null");
    // Numbers, booleans and arrays end here. An array keeps its JSON form, with quotes around the
    // strings in it.
    return QString::fromStdString(value.dump());
}

// Divides in floating point, so 1500 goes in as 1.5. The unit is left to the caller:
// connectTimeText adds " s", while the details sheet puts a bare "s" after it.
QString secondsOneDecimal(qint64 ms) { return formatDecimal(double(ms) / 1000.0, 1); }

// A connect under a second reads in whole milliseconds ("42 ms"): one decimal
// of a second would show a fast connect as "0.0 s".
QString connectTimeText(qint64 ms)
{
    // A negative time is shown as "0 ms". 999 is the last value in milliseconds, and 1000 already
    // takes the seconds form.
    if (ms < 1000)
        return QString::number(std::max<qint64>(ms, 0)) + QStringLiteral(" ms");
    return secondsOneDecimal(ms) + QStringLiteral(" s");
}

} // namespace

// ---- The real source ----

ControllerScreenSource::ControllerScreenSource(VpnController &controller,
                                               std::function<std::deque<ConnectRun>()> recentRuns,
                                               std::function<std::optional<api::GeoPoint>()> clientPoint,
                                               QObject *parent)
    : VpnScreenSource(parent), m_vpn(&controller), m_recentRuns(std::move(recentRuns)),
      m_clientPoint(std::move(clientPoint))
{
    // Signal-to-signal connections merge two sources into one changed(). The IP checker needs its
    // own because facts() also reads its address and checking state. The controller is held as a
    // plain pointer and not owned, so it must outlive the calls made through this object.
    connect(m_vpn, &VpnController::changed, this, &VpnScreenSource::changed);
    connect(&m_vpn->publicIp(), &vpn::PublicIpChecker::changed, this, &VpnScreenSource::changed);
}

// Builds a new value on each call, and fields not assigned here keep the defaults from VpnFacts.
VpnFacts ControllerScreenSource::facts() const
{
    const VpnController &c = *m_vpn;
    VpnFacts f;
    f.phase = c.phase();
    f.hasEngine = c.available();
    f.absence = c.engineAbsence();
    f.hasHelper = c.killSwitch() != nullptr;
    f.running = c.running();
    f.country = c.target();
    f.profile = c.ownProfile();
    f.quickPlan = c.quickPlan();
    f.progress = c.lastProgress();
    f.result = c.lastResult();
    f.lostReason = c.lostStage();
    f.lostCause = c.lostCause();
    f.snapshot = c.monitorSnapshot();
    f.publicIp = c.publicIp().ip();
    f.ipChecking = c.publicIp().checking();
    // Without a kill-switch control the three flags stay false, which looks the same as a switch
    // that is off. hasHelper tells the two cases apart, and detailTiles depends on it.
    if (KillSwitchControl *ks = c.killSwitch()) {
        f.killSwitchActive = ks->killSwitchActive();
        f.killSwitchWanted = ks->killSwitchWanted();
        f.allowLan = ks->allowLan();
    }
    // Asked of the controller itself and outside the branch above, so it is filled in even when
    // there is no kill-switch control.
    f.killSwitchBlocking = c.killSwitchBlocking();
    f.dnsServers = c.engineOptions().profile().dnsServers;
    // The engine pointer is tested before it is used, and the problem is read only in the
    // connected phase. In other phases the field stays empty and the DNS tile takes its normal
    // form.
    if (c.engine() && c.phase() == VpnPhase::connected)
        f.tunnelDnsProblem = c.engine()->tunnelDnsProblem();
    f.exitIp = c.exitIp();
    f.verified = c.verified();
    f.verifying = c.verifying();
    f.triedCount = c.triedCount();
    f.quickTarget = c.quickTarget();
    f.quickCountriesInSession = c.quickCountriesInSession();
    // Both callbacks may be left empty, and calling an empty std::function throws. Without them
    // the point stays unset and the list of runs stays empty, which the tiles and the sheet
    // accept.
    if (m_clientPoint)
        f.clientPoint = m_clientPoint();
    if (m_recentRuns)
        f.recentRuns = m_recentRuns();
    return f;
}

void ControllerScreenSource::cancel(const QString &reason) { m_vpn->cancel(reason); }
QCoro::Task<> ControllerScreenSource::retry() { co_await m_vpn->retry(); }
void ControllerScreenSource::dismiss() { m_vpn->dismiss(); }
QCoro::Task<> ControllerScreenSource::disconnect() { co_await m_vpn->disconnect(); }
// The plan is taken by value because a coroutine keeps its own copy of such a parameter across
// suspension; a reference could outlive the caller's object. The same holds for the country,
// profile and credentials below.
QCoro::Task<> ControllerScreenSource::quickConnect(api::QuickConnectPlan plan) { co_await m_vpn->quickConnect(std::move(plan)); }
QCoro::Task<> ControllerScreenSource::switchCountry(api::CountryInfo country)
{
    co_await m_vpn->switchCountry(std::move(country));
}
QCoro::Task<> ControllerScreenSource::connectProfile(ImportedProfile profile,
                                                     std::optional<vpn::VpnCredentials> credentials)
{
    co_await m_vpn->connectProfile(std::move(profile), std::move(credentials));
}
void ControllerScreenSource::setKillSwitch(bool wanted) { m_vpn->setKillSwitch(wanted); }
QCoro::Task<bool> ControllerScreenSource::setAllowLan(bool allowed) { co_return co_await m_vpn->setAllowLan(allowed); }
void ControllerScreenSource::refreshPublicIp() { m_vpn->publicIp().refresh(); }

// ---- The connection panel ----

PanelStyle panelStyleOf(const VpnFacts &f)
{
    // Reconnecting is a state of the tunnel snapshot and not a phase of its own. It counts only in
    // the connected phase, so a snapshot that still says reconnecting during a disconnect does not
    // change the panel.
    const bool reconnecting = f.snapshot && f.snapshot->state == vpn::TunnelState::reconnecting;
    switch (f.phase) {
    case VpnPhase::connected:
        if (reconnecting)
            return {QStringLiteral("panel.reconnecting"), Theme::TertiaryContainer, Theme::OnTertiaryContainer,
                    Theme::Tertiary};
        return {QStringLiteral("panel.protected"), Theme::PrimaryContainer, Theme::OnPrimaryContainer, Theme::Primary};
    case VpnPhase::connecting:
        return {QStringLiteral("panel.connecting"), Theme::TertiaryContainer, Theme::OnTertiaryContainer,
                Theme::Tertiary};
    case VpnPhase::disconnecting:
        return {QStringLiteral("panel.disconnecting"), Theme::SurfaceContainerHighest, Theme::OnSurface,
                Theme::Outline};
    case VpnPhase::idle:
    case VpnPhase::finished:
        // Idle and finished share the not-protected style below, whether the run failed, was
        // cancelled or never started.
        break;
    }
    return {QStringLiteral("panel.not_protected"), Theme::SurfaceContainerHigh, Theme::OnSurface, Theme::ErrorRole};
}

bool tunnelControlsShown(const VpnFacts &f)
{
    // Idle and finished qualify only through killSwitchBlocking, which can hold after the run
    // itself is over.
    return f.phase == VpnPhase::connecting || f.phase == VpnPhase::connected || f.phase == VpnPhase::disconnecting
           || f.killSwitchBlocking;
}

PanelBody panelBodyOf(const VpnFacts &f)
{
    // Tested before the phase, so a finished run whose engine has gone shows the idle body, where
    // idleHintKey gives the reason, and not the result.
    if (!f.hasEngine)
        return PanelBody::idle;
    switch (f.phase) {
    case VpnPhase::idle:
        return PanelBody::idle;
    case VpnPhase::connecting:
        return PanelBody::progress;
    case VpnPhase::connected:
    case VpnPhase::disconnecting:
        return PanelBody::none;
    case VpnPhase::finished:
        return PanelBody::result;
    }
    return PanelBody::idle;
}

bool quickButtonOffered(const VpnFacts &f, bool mandatory)
{
    // These conditions hold for every body: no button during a mandatory update, without a quick
    // target or without an engine.
    if (mandatory || !f.quickTarget || !f.hasEngine)
        return false;
    // After a finished run the button is held back if that run was itself quick or if the engine
    // refused. A failed run to a chosen country or with an own profile still offers it.
    if (panelBodyOf(f) == PanelBody::result)
        return !isQuickRun(f) && !engineRefused(f);
    // The progress and none bodies get here as well as idle, so this function alone does not hide
    // the button while connecting or connected.
    return true;
}

QString idleHintKey(const VpnFacts &f, bool mandatory)
{
    if (!f.hasEngine) {
        // An absence without a known reason is treated as notRunning and ends in the general
        // refusal text after the switch.
        switch (f.absence.value_or(HelperAbsence::notRunning)) {
        case HelperAbsence::notMember:
            return QStringLiteral("vpn.helper_not_member");
        case HelperAbsence::notAdmitted:
            return QStringLiteral("vpn.helper_not_admitted");
        case HelperAbsence::inUse:
            return QStringLiteral("vpn.helper_in_use");
        case HelperAbsence::notRunning:
            break;
        }
        return QStringLiteral("vpn.engine_refused");
    }
    // The order matches quickButtonOffered: a mandatory update outranks a missing quick target,
    // and the last hint, which mentions the quick choice, is reached only when a target exists.
    if (mandatory)
        return QStringLiteral("panel.update_to_connect");
    if (!f.quickTarget)
        return QStringLiteral("panel.tap_country");
    return QStringLiteral("panel.quick_or_country");
}

KeyText progressStatus(const VpnFacts &f)
{
    // The counter needs a server as well as the attempting phase. On server 2 of 5 it gives n = 2
    // and total = 5; attempting without a server falls through to the preparing text.
    if (f.progress && f.progress->phase == vpn::ConnectorPhase::attempting && f.progress->server)
        return {QStringLiteral("vpn.trying"),
                {{QStringLiteral("n"), f.progress->server->attempt}, {QStringLiteral("total"), f.progress->server->total}}};
    if (f.progress && f.progress->phase == vpn::ConnectorPhase::fetching)
        return {QStringLiteral("panel.probing"), {}};
    return {QStringLiteral("panel.preparing"), {}};
}

std::optional<KeyText> quickTrying(const VpnFacts &f)
{
    if (!f.quickPlan || !f.country)
        return std::nullopt;
    // The position in the plan's list becomes the number shown, counted from 1. With countries DE,
    // NL, SE and the current country NL, the index is 1, so n = 2 and total = 3.
    const qsizetype e = f.quickPlan->countries.indexOf(f.country->code);
    // indexOf gives -1 for a country that is not in the plan. Without this return the text would
    // read "0" of the total.
    if (e < 0)
        return std::nullopt;
    return KeyText{QStringLiteral("panel.quick_trying"),
                   {{QStringLiteral("n"), int(e + 1)}, {QStringLiteral("total"), int(f.quickPlan->countries.size())}}};
}

bool engineRefused(const VpnFacts &f)
{
    // A refusal of kind profile is not blamed on the engine when an own profile was used, so
    // resultMessage goes on to the run's phase. Without an own profile every refusal kind counts,
    // and with one every kind except profile does.
    return f.result && f.result->refusalKind && (!f.profile || *f.result->refusalKind != vpn::EngineRefusalKind::profile);
}

KeyText resultMessage(const VpnFacts &f)
{
    // A lost session is reported ahead of any result, so a result that is still held cannot hide
    // the loss. An empty lostCause compares unequal to revoked and gives the plain lost text.
    if (f.lostReason)
        return {f.lostCause == SessionCause::revoked ? QStringLiteral("panel.lost_external") : QStringLiteral("panel.lost"),
                {}};
    if (engineRefused(f))
        return {QStringLiteral("vpn.engine_refused"), {}};
    if (f.result) {
        // Counts the attempts recorded in the result, not those planned. Only the exhausted texts
        // use it.
        const int attempts = int(f.result->attempts.size());
        switch (f.result->phase) {
        case vpn::ConnectorPhase::exhausted:
            return {isQuickRun(f) ? QStringLiteral("vpn.quick_exhausted") : QStringLiteral("vpn.exhausted"),
                    {{QStringLiteral("n"), attempts}}};
        case vpn::ConnectorPhase::cancelled:
            return {QStringLiteral("vpn.cancelled"), {}};
        case vpn::ConnectorPhase::denied:
            return {QStringLiteral("vpn.denied"), {}};
        // Other phases share the generic error below with facts that have no result at all.
        default:
            break;
        }
    }
    return {QStringLiteral("errors.generic"), {}};
}

bool hasLastTarget(const VpnFacts &f) { return f.profile || f.country || f.quickPlan; }

QString targetName(const VpnFacts &f)
{
    // Profile before country, as in isQuickRun. A quick plan that has no country yet gives an
    // empty name.
    if (f.profile)
        return f.profile->name;
    if (f.country)
        return f.country->name;
    return {};
}

// ---- The connected view ----

QString orbModeName(OrbMode mode)
{
    switch (mode) {
    // The enumerator ends in an underscore because protected is a C++ keyword; the name handed out
    // does not carry it.
    case OrbMode::protected_:
        return QStringLiteral("protected");
    case OrbMode::reconnecting:
        return QStringLiteral("reconnecting");
    case OrbMode::stopping:
        return QStringLiteral("stopping");
    }
    return {};
}

StatusStyle statusStyleOf(const VpnFacts &f)
{
    // Stopping is tested first, so it wins over a snapshot that still says reconnecting.
    if (f.phase == VpnPhase::disconnecting || f.lostReason)
        return {Theme::Outline, Theme::Surface, {Theme::OutlineVariant, Theme::SurfaceContainerHighest},
                QStringLiteral("connected.status_disconnecting"), OrbMode::stopping};
    if (f.snapshot && f.snapshot->state == vpn::TunnelState::reconnecting)
        return {Theme::Tertiary, Theme::OnTertiary, {Theme::Tertiary, Theme::TertiaryContainer, Theme::ErrorRole},
                QStringLiteral("connected.status_reconnecting"), OrbMode::reconnecting};
    // This is the fallback and does not check for the connected phase: idle facts without a loss
    // or a snapshot get it too. Use the function only for a view that is shown while a tunnel is
    // up or going down.
    return {Theme::Primary, Theme::OnPrimary, {Theme::Primary, Theme::Secondary, Theme::Tertiary},
            QStringLiteral("connected.status_protected"), OrbMode::protected_};
}

std::optional<vpn::ServerCandidate> currentServer(const VpnFacts &f)
{
    if (f.result && f.result->attempt)
        return f.result->attempt->candidate;
    if (f.progress && f.progress->attempt)
        return f.progress->attempt->candidate;
    // A server under trial has no attempt yet, which is why currentAttempt lacks this step. The
    // tiles can therefore name a server while the connect time is still a dash.
    if (f.progress && f.progress->server)
        return f.progress->server;
    return std::nullopt;
}

std::optional<vpn::ConnectAttempt> currentAttempt(const VpnFacts &f)
{
    if (f.result && f.result->attempt)
        return f.result->attempt;
    if (f.progress && f.progress->attempt)
        return f.progress->attempt;
    return std::nullopt;
}

std::optional<QString> placeOf(const vpn::ServerCandidate &server)
{
    // Differing names are joined, as in "Munich, Bavaria"; a city state is named once, "Berlin"
    // and not "Berlin, Berlin".
    if (server.city && server.region && *server.city != *server.region)
        return *server.city + QStringLiteral(", ") + *server.region;
    if (server.city)
        return server.city;
    // May itself be empty, which means that neither name is known.
    return server.region;
}

QString locationSubtitle(const VpnFacts &f)
{
    const auto server = currentServer(f);
    if (!server)
        return {};
    // Only known parts enter the list, so the separator never stands at an end or next to a gap.
    QStringList parts;
    if (const auto place = placeOf(*server))
        parts << *place;
    if (server->isp)
        parts << *server->isp;
    return parts.join(QStringLiteral(" · "));
}

std::optional<Instant> connectedSince(const VpnFacts &f)
{
    // Once there is a snapshot its time is used and the progress is not consulted.
    if (f.snapshot)
        return f.snapshot->connectedAt;
    if (f.progress)
        return f.progress->connectedAt;
    return std::nullopt;
}

// A height of 500 gives 180. A height of 300 would give 108 and is raised to 150, and 900 would
// give 324 and is cut to 280.
double wideOrbSize(double columnHeight) { return std::clamp(kOrbShare * columnHeight, kOrbMin, kOrbMax); }

// Parts count from 0 and overlap: part 0 runs from 0 to 0.4, part 1 starts at about 0.086, and
// part 6 runs from about 0.51 to 0.91. The upper limit of 1 only takes effect for a part number
// above 7.
std::pair<double, double> entranceInterval(int part)
{
    const double start = double(part) / kEntranceParts * kEntranceSpread;
    return {start, std::min(1.0, start + kEntranceLength)};
}

// ---- The details grid and sheet ----

int detailColumns(double width) { return std::clamp(int(std::floor(width / kDetailCell)), 2, 4); }

double detailTileWidth(double width)
{
    // The column count ignores the gaps, so a tile can come out narrower than the 170 cell: a
    // width of 700 gives 4 columns and (700 - 30) / 4 = 167.5. There are at least 2 columns, so
    // the division cannot be by zero.
    const int columns = detailColumns(width);
    return (width - (columns - 1) * kDetailGap) / columns;
}

QString networkTypeText(const Translate &tr, const QString &raw)
{
    // The comparison ignores case. "Cable/DSL" is handled apart because its slash form differs
    // from its translation key; the names in the loop serve as keys themselves.
    const QString lower = raw.toLower();
    if (lower == QLatin1String("cable/dsl"))
        return tr(QStringLiteral("network_types.cable_dsl"), {});
    for (const char *known : {"corporate", "cellular", "satellite", "dialup"})
        if (lower == QLatin1String(known))
            return tr(QStringLiteral("network_types.") + lower, {});
    // An unlisted type keeps its original spelling and is never used to build a translation key.
    return raw;
}

// Missing data shows as a dash or a zero and does not remove a tile, so the positions stay stable:
// 12 tiles with the helper engine, 10 without it.
QList<DetailTile> detailTiles(const VpnFacts &f, const StatusStyle &style, const Translate &tr, bool fakeIp)
{
    const auto server = currentServer(f);
    const auto attempt = currentAttempt(f);
    // Points into the caller's facts and is used only within this call. The empty check comes
    // first because constLast() requires an element.
    const vpn::TrafficSample *last =
        f.snapshot && !f.snapshot->samples.isEmpty() ? &f.snapshot->samples.constLast() : nullptr;
    const auto n = [](auto v) { return QVariantMap{{QStringLiteral("n"), v}}; };
    QList<DetailTile> tiles;

    // 1, 2.
    tiles << DetailTile{QStringLiteral("download"), QStringLiteral("arrow_downward"), style.accent,
                        tr(QStringLiteral("connected.download"), {}), {},
                        formatBytes(f.snapshot ? f.snapshot->bytesIn : 0), false, last ? last->speedIn : 0};
    tiles << DetailTile{QStringLiteral("upload"), QStringLiteral("arrow_upward"), Theme::Secondary,
                        tr(QStringLiteral("connected.upload"), {}), {},
                        formatBytes(f.snapshot ? f.snapshot->bytesOut : 0), false, last ? last->speedOut : 0};
    // Fills in the value left blank in the two speed tiles. It must run while they are the only
    // ones in the list, since it would overwrite the value of every later tile with a rate.
    // Without a sample the rate is 0, not the default -1 that the other tiles keep.
    for (DetailTile &t : tiles)
        t.value = formatRate(t.rate);
    // 3.
    std::optional<int> port;
    // The port is asked for only when the endpoint contains a colon; otherwise the protocol tile
    // has no detail.
    if (server && server->endpoint.contains(QLatin1Char(':')))
        port = server->port();
    tiles << DetailTile{QStringLiteral("protocol"), QStringLiteral("swap_vert"), Theme::OnSurfaceVariant,
                        tr(QStringLiteral("connected.protocol"), {}),
                        server && !server->proto.isEmpty() ? server->proto.toUpper() : unknownText(),
                        port ? std::optional(tr(QStringLiteral("connected.port"), n(*port))) : std::nullopt};
    // 4.
    tiles << DetailTile{QStringLiteral("server"), QStringLiteral("dns"), Theme::OnSurfaceVariant,
                        tr(QStringLiteral("connected.server"), {}),
                        server && server->uptime
                            ? tr(QStringLiteral("connected.uptime"), n(QString::number(*server->uptime, 'f', 0)))
                            : unknownText(),
                        server && server->rttMs ? std::optional(tr(QStringLiteral("connected.rtt"), n(*server->rttMs)))
                                                : std::nullopt};
    // 5.
    tiles << DetailTile{QStringLiteral("connect_time"), QStringLiteral("bolt"), Theme::OnSurfaceVariant,
                        tr(QStringLiteral("connected.connect_time"), {}),
                        attempt && attempt->connectedMs ? connectTimeText(*attempt->connectedMs)
                                                        : unknownText(),
                        attempt && attempt->probe
                            ? std::optional(tr(QStringLiteral("connected.probe"),
                                               n(qint64(wholeMillis(attempt->probe->elapsed)))))
                            : std::nullopt};
    // 6.
    {
        QStringList parts;
        std::optional<api::GeoPoint> serverPoint;
        // A point needs both coordinates; one alone leaves it unset. The distance part is then
        // added only if distanceBetween returns a value.
        if (server && server->lat && server->lon)
            serverPoint = api::GeoPoint{*server->lat, *server->lon};
        if (const auto d = api::distanceBetween(f.clientPoint, serverPoint))
            parts << tr(QStringLiteral("connected.from_you"), {{QStringLiteral("d"), formatDistance(tr, *d)}});
        if (server && server->accuracyKm)
            parts << tr(QStringLiteral("connected.accuracy"), n(*server->accuracyKm));
        if (server && server->timeZone)
            parts << *server->timeZone;
        const auto place = server ? placeOf(*server) : std::nullopt;
        // With no parts the detail is unset rather than an empty string, so a reader can tell that
        // there is none.
        tiles << DetailTile{QStringLiteral("location"), QStringLiteral("place"), Theme::OnSurfaceVariant,
                            tr(QStringLiteral("connected.location"), {}), place.value_or(unknownText()),
                            parts.isEmpty() ? std::nullopt : std::optional(parts.join(QStringLiteral(" · ")))};
    }
    // 7.
    tiles << DetailTile{QStringLiteral("network"), QStringLiteral("router"), Theme::OnSurfaceVariant,
                        tr(QStringLiteral("connected.network"), {}),
                        server && server->connectionType ? networkTypeText(tr, *server->connectionType) : unknownText(),
                        server ? server->isp : std::nullopt};
    // 8.
    {
        std::optional<QString> real;
        // The address recorded with the run comes first. f.publicIp is the checker's latest answer
        // and may have changed since the run began, so it serves only when no baseline is known.
        if (f.result && f.result->baselineIp)
            real = f.result->baselineIp;
        else if (f.progress && f.progress->baselineIp)
            real = f.progress->baselineIp;
        else
            real = f.publicIp;
        tiles << DetailTile{QStringLiteral("real_ip"), QStringLiteral("visibility_off"), Theme::OnSurfaceVariant,
                            tr(QStringLiteral("connected.real_ip"), {}), maskIp(real, fakeIp).value_or(unknownText()),
                            tr(QStringLiteral("connected.real_ip_hidden"), {}), true};
    }
    // 9. A tunnel whose DNS is not set resolves nothing (the DNS guard
    // holds lookups to it): said where the DNS is shown, with the reason.
    if (f.tunnelDnsProblem)
        tiles << DetailTile{QStringLiteral("dns"), QStringLiteral("travel_explore"), Theme::ErrorRole,
                            tr(QStringLiteral("connected.dns"), {}), tr(QStringLiteral("connected.dns_not_set"), {}),
                            *f.tunnelDnsProblem};
    else
        tiles << DetailTile{QStringLiteral("dns"), QStringLiteral("travel_explore"), Theme::OnSurfaceVariant,
                            tr(QStringLiteral("connected.dns"), {}),
                            f.dnsServers.isEmpty() ? tr(QStringLiteral("connected.dns_pushed"), {}) : f.dnsServers.first(),
                            f.dnsServers.size() >= 2 ? std::optional(f.dnsServers.mid(1).join(QStringLiteral(", ")))
                                                     : std::nullopt};
    // 10, 11.
    if (f.hasHelper) {
        // The value knows on and off, while the detail has three cases. Wanted but not active
        // reads as off in the error colour, with the "next" detail in place of the plain off
        // detail.
        const bool active = f.killSwitchActive;
        tiles << DetailTile{QStringLiteral("kill_switch"), active ? QStringLiteral("gpp_good") : QStringLiteral("gpp_maybe"),
                            active ? style.accent : Theme::ErrorRole, tr(QStringLiteral("connected.kill_switch"), {}),
                            tr(active ? QStringLiteral("connected.kill_switch_on") : QStringLiteral("connected.kill_switch_off"), {}),
                            tr(active ? QStringLiteral("connected.kill_switch_on_detail")
                                      : (f.killSwitchWanted ? QStringLiteral("connected.kill_switch_next")
                                                            : QStringLiteral("connected.kill_switch_off_detail")),
                               {})};
        // Follows the setting alone, whether or not the kill switch is active at the moment.
        const bool allowed = f.allowLan;
        tiles << DetailTile{QStringLiteral("local_network"), allowed ? QStringLiteral("device_hub") : QStringLiteral("lan"),
                            Theme::OnSurfaceVariant, tr(QStringLiteral("connected.local_network"), {}),
                            tr(allowed ? QStringLiteral("connected.local_network_allowed")
                                       : QStringLiteral("connected.local_network_blocked"), {}),
                            tr(allowed ? QStringLiteral("connected.local_network_allowed_detail")
                                       : QStringLiteral("connected.local_network_blocked_detail"), {})};
    }
    // 12.
    tiles << DetailTile{QStringLiteral("attempt"), QStringLiteral("format_list_numbered"), Theme::OnSurfaceVariant,
                        tr(QStringLiteral("connected.attempt"), {}),
                        server ? QStringLiteral("%1/%2").arg(server->attempt).arg(server->total) : unknownText(),
                        tr(QStringLiteral("connected.tried"), n(f.triedCount))};
    return tiles;
}

// Only the title, the "no attempts" line and the heading of the recent runs are translated. The
// rest is fixed text with enum names and numbers, and sections without data are left out, except
// for the attempts, which then get a line saying so.
QStringList detailsSheetLines(const VpnFacts &f, const Translate &tr, Instant now)
{
    const QString divider = QStringLiteral("-");
    QStringList lines;
    // 1.
    lines << tr(QStringLiteral("details.title"), {});
    // 2.
    if (f.progress) {
        const QString server = f.progress->server ? f.progress->server->toString() : QString();
        lines << vpn::enumName(f.progress->phase) + QStringLiteral("  ") + server;
        // Without this check an empty set of outcomes would add a blank line.
        if (!f.progress->outcomes.empty()) {
            QStringList counts;
            for (const auto &[outcome, count] : f.progress->outcomes)
                counts << vpn::enumName(outcome) + QLatin1Char('=') + QString::number(count);
            lines << counts.join(QStringLiteral("  "));
        }
    }
    // 3.
    if (f.snapshot)
        lines << QStringLiteral("tunnel ") + plainText(f.snapshot->toJson());
    // 4.
    lines << divider;
    // 5.
    if (!f.result || f.result->attempts.empty()) {
        lines << tr(QStringLiteral("details.no_attempts"), {});
    } else {
        for (const auto &a : f.result->attempts) {
            // The two numbers go in first, then both texts in a single arg() call. That call
            // replaces its markers in one pass, so a percent sequence inside the server text is
            // not taken for a marker.
            QString line = QStringLiteral("%1/%2 %3  %4")
                               .arg(a.candidate.attempt)
                               .arg(a.candidate.total)
                               .arg(a.candidate.toString(), vpn::enumName(a.outcome));
            // Needs both the verdict and a time; a connect time alone adds nothing to the line.
            if (a.judgedConnected && a.connectedMs)
                line += QStringLiteral(" (judged connected at %1ms)").arg(*a.connectedMs);
            // An attempt without a recorded total falls back to its elapsed time.
            line += QStringLiteral("  %1ms").arg(a.totalMs ? *a.totalMs : a.elapsedMs());
            lines << line;
        }
    }
    // 6.
    if (!f.recentRuns.empty()) {
        lines << divider << tr(QStringLiteral("details.recent"), {});
        for (const ConnectRun &run : f.recentRuns) {
            // A run without a result yet shows "…" in that place.
            QString line = QStringLiteral("%1 %2  tried %3")
                               .arg(run.country, run.result.value_or(QStringLiteral("…")))
                               .arg(run.attempts.size());
            if (run.session) {
                const SessionRecord &s = *run.session;
                // The connect time is the gap between the start of the run and the start of its
                // session: 2500 ms goes in as 2.5 seconds.
                line += QStringLiteral("  connect %1s").arg(secondsOneDecimal(wholeMillis(s.startedAt - run.startedAt)));
                // A session without an end time is measured up to when it was last seen, not up to
                // the present, so its uptime does not grow between sightings.
                const Instant end = s.endedAt.value_or(s.lastSeenAt);
                // Uptime drops the fraction of a second: 59,999 ms reads "up 59s". The word in
                // brackets comes from the recorded end, or is "open" when none is set.
                line += QStringLiteral("  up %1s (%2)")
                            .arg(wholeMillis(end - s.startedAt) / 1000)
                            .arg(s.end ? nameOf(*s.end) : QStringLiteral("open"));
            }
            lines << line;
        }
    }
    Q_UNUSED(now);
    return lines;
}

} // namespace lumaris::app
