#pragma once
// What the home screen, the connection panel, the connected view and the
// details read of the VPN controller, as one value (`VpnFacts`), the calls
// they make (`VpnScreenSource`), and the display logic over those facts:
// pure functions that the view models bind and the tests table.

#include "formatters.h"
#include "theme.h"
#include "vpn/helper_absence.h"
#include "vpn/session_metrics.h"
#include "vpn/vpn_phase.h"
#include "vpn/imported_profile.h"

#include <lumaris_api/server_catalog.h>
#include <lumaris_vpn/connector_run.h>
#include <lumaris_vpn/run_result.h>
#include <lumaris_vpn/tunnel_monitor.h>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <deque>
#include <optional>

namespace lumaris::app {

class VpnController;

struct VpnFacts {
    VpnPhase phase = VpnPhase::idle;
    bool hasEngine = false;
    std::optional<HelperAbsence> absence; // why there is no engine, when known
    bool hasHelper = false;          // the engine is the helper engine (kill-switch tiles)
    bool running = false;            // a connect run is under way
    std::optional<api::CountryInfo> country;
    std::optional<ImportedProfile> profile;
    std::optional<api::QuickConnectPlan> quickPlan;
    std::optional<vpn::RunProgress> progress;
    std::optional<vpn::RunResult> result;
    std::optional<QString> lostReason;
    std::optional<SessionCause> lostCause;
    std::optional<vpn::TunnelSnapshot> snapshot;
    std::optional<QString> publicIp;
    bool ipChecking = false;
    bool killSwitchActive = false;
    bool killSwitchWanted = false;
    bool allowLan = false;
    bool killSwitchBlocking = false;
    QStringList dnsServers;
    // Connected, but the tunnel's DNS is not set: why (the helper's words).
    std::optional<QString> tunnelDnsProblem;
    std::optional<QString> exitIp;
    bool verified = false;
    bool verifying = false;
    int triedCount = 0;
    std::optional<api::QuickConnectPlan> quickTarget;
    QStringList quickCountriesInSession;
    std::optional<api::GeoPoint> clientPoint;
    std::deque<ConnectRun> recentRuns; // newest first
};

// The controller as the screens use it.
class VpnScreenSource : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the app")
public:
    using QObject::QObject;
    virtual VpnFacts facts() const = 0;
    virtual void cancel(const QString &reason) = 0;
    virtual QCoro::Task<> retry() = 0;
    virtual void dismiss() = 0;
    virtual QCoro::Task<> disconnect() = 0;
    virtual QCoro::Task<> quickConnect(api::QuickConnectPlan plan) = 0;
    virtual QCoro::Task<> switchCountry(api::CountryInfo country) = 0;
    virtual QCoro::Task<> connectProfile(ImportedProfile profile, std::optional<vpn::VpnCredentials> credentials) = 0;
    virtual void setKillSwitch(bool wanted) = 0;
    // False when the helper refused or did not take the change.
    virtual QCoro::Task<bool> setAllowLan(bool allowed) = 0;
    virtual void refreshPublicIp() = 0;
signals:
    void changed();
};

// The real controller behind the screens. `recentRuns` gives the metrics
// recorder's runs, newest first; `clientPoint` the session's client location.
class ControllerScreenSource final : public VpnScreenSource {
    Q_OBJECT
public:
    ControllerScreenSource(VpnController &controller, std::function<std::deque<ConnectRun>()> recentRuns,
                           std::function<std::optional<api::GeoPoint>()> clientPoint, QObject *parent = nullptr);
    VpnFacts facts() const override;
    void cancel(const QString &reason) override;
    QCoro::Task<> retry() override;
    void dismiss() override;
    QCoro::Task<> disconnect() override;
    QCoro::Task<> quickConnect(api::QuickConnectPlan plan) override;
    QCoro::Task<> switchCountry(api::CountryInfo country) override;
    QCoro::Task<> connectProfile(ImportedProfile profile, std::optional<vpn::VpnCredentials> credentials) override;
    void setKillSwitch(bool wanted) override;
    QCoro::Task<bool> setAllowLan(bool allowed) override;
    void refreshPublicIp() override;

private:
    VpnController *m_vpn;
    std::function<std::deque<ConnectRun>()> m_recentRuns;
    std::function<std::optional<api::GeoPoint>()> m_clientPoint;
};

// ---- The connection panel ----

struct PanelStyle {
    QString headlineKey;
    Theme::Role background;
    Theme::Role foreground;
    Theme::Role accent;
    bool operator==(const PanelStyle &) const = default;
};
PanelStyle panelStyleOf(const VpnFacts &f);

enum class PanelBody { idle, progress, none, result };
PanelBody panelBodyOf(const VpnFacts &f);
// The quick button is offered when not mandatory and a quick target exists;
// in the result body only when the finished run was not a quick run.
bool quickButtonOffered(const VpnFacts &f, bool mandatory);
// Without an engine, why: "vpn.engine_refused" (the service is not
// running), "vpn.helper_not_member", "vpn.helper_not_admitted" or
// "vpn.helper_in_use"; else "panel.update_to_connect", "panel.tap_country"
// or "panel.quick_or_country".
QString idleHintKey(const VpnFacts &f, bool mandatory);
// "vpn.trying" {n, total}, "panel.probing" or "panel.preparing".
KeyText progressStatus(const VpnFacts &f);
// The quick run's "panel.quick_trying" {n, total}, or none.
std::optional<KeyText> quickTrying(const VpnFacts &f);
bool engineRefused(const VpnFacts &f);
KeyText resultMessage(const VpnFacts &f);
// An own profile, a country or a quick plan to try again with.
bool hasLastTarget(const VpnFacts &f);
// True while a tunnel runs, starts or stops, or the helper's kill switch
// still blocks after a run: the screens keep its controls uncovered.
bool tunnelControlsShown(const VpnFacts &f);
// The name shown for the target: own profile, country, or empty.
QString targetName(const VpnFacts &f);

// ---- The connected view ----

enum class OrbMode { protected_, reconnecting, stopping };
QString orbModeName(OrbMode mode);

struct StatusStyle {
    Theme::Role accent;
    Theme::Role onAccent;
    QList<Theme::Role> glowColors;
    QString label;
    OrbMode orbMode;
    bool operator==(const StatusStyle &) const = default;
};
StatusStyle statusStyleOf(const VpnFacts &f);

// The winning attempt's server, else the progress attempt's, else the progress's.
std::optional<vpn::ServerCandidate> currentServer(const VpnFacts &f);
// The winning attempt of the result, else the progress's attempt.
std::optional<vpn::ConnectAttempt> currentAttempt(const VpnFacts &f);
// City and region joined by ", " when both are known and differ, else either.
std::optional<QString> placeOf(const vpn::ServerCandidate &server);
// Place and ISP joined by " · "; empty when neither is known.
QString locationSubtitle(const VpnFacts &f);
// The snapshot's connection time, else the progress's connected-at time.
std::optional<Instant> connectedSince(const VpnFacts &f);
// The orb's size in the wide layout: 0.36 of the column's height, 150 to 280.
double wideOrbSize(double columnHeight);
// The entrance interval of part i of seven (start, end) as fractions of the run.
std::pair<double, double> entranceInterval(int part);

// ---- The details grid and sheet ----

struct DetailTile {
    QString id;        // "download", "upload", ..., "kill_switch", "local_network", "attempt"
    QString icon;      // an icon name
    Theme::Role iconColor;
    QString label;     // translated
    QString value;     // translated
    std::optional<QString> detail;
    bool monospace = false;
    qint64 rate = -1;  // the download and upload tiles animate this number
};
// The tiles in order; the two switch tiles only with the helper engine.
QList<DetailTile> detailTiles(const VpnFacts &f, const StatusStyle &style, const Translate &tr, bool fakeIp);
// Grid columns: floor(width / 170), 2 to 4; and the tile width.
int detailColumns(double width);
double detailTileWidth(double width);
// The translated network type, or the raw text as received.
QString networkTypeText(const Translate &tr, const QString &raw);
// The plain-text lines of the details sheet ("-" stands for a divider).
QStringList detailsSheetLines(const VpnFacts &f, const Translate &tr, Instant now);

} // namespace lumaris::app
