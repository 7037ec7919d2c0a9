#pragma once
// Diagnostics: nine checks that explain why this machine cannot connect, or
// cannot connect well (the helper service and the engine, the internet
// connection, name resolution, the API, the client version, another
// program's DNS policy, other VPN adapters, the kill switch, the app's
// memory). They run at the same time, each within 10 s; the findings are
// kept worst first.

#include "session/countries_model.h"
#include "vpn/helper_absence.h"
#include "vpn/helper_diagnosis.h"

#include <lumaris_api/api_answers.h>
#include <lumaris_api/server_catalog.h>
#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>
#include <lumaris_base/json.h>
#include <lumaris_base/process_memory.h>
#include <lumaris_vpn/ip_check.h>
#include <lumaris_vpn/vpn_enums.h>

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

namespace lumaris::app {

class HelperEngine;
class VpnController;

// In order of severity.
enum class DiagLevel { ok, info, warn, error };
QString diagLevelName(DiagLevel level);

struct DiagnosticFinding {
    QString id;      // the check's name
    QString variant; // the outcome ("ok", "offline", ..., "timeout", "failed")
    DiagLevel level = DiagLevel::ok;
    QList<QPair<QString, QString>> args; // placeholders of the finding's texts
    bool hasFix = false;                 // the screen offers fix instructions

    // {"id", "variant", "level", "args" (only when not empty)}.
    Json toJson() const;
    bool operator==(const DiagnosticFinding &) const = default;
};

struct DiagnosticCheck {
    QString name;
    std::function<QCoro::Task<QList<DiagnosticFinding>>()> run;
};

class Diagnostics : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY changed)
public:
    static constexpr Duration kCheckLimit = 10s;
    using OnFindings = std::function<void(const QList<DiagnosticFinding> &)>;

    Diagnostics(QList<DiagnosticCheck> checks, OnFindings onFindings = {}, Clock &clock = systemClock(),
                QObject *parent = nullptr);

    // Runs every check; a call while a run is under way joins it.
    QCoro::Task<> run();

    // The last run's findings, worst first.
    const QList<DiagnosticFinding> &findings() const { return m_findings; }
    bool running() const { return m_running; }
    const std::optional<Instant> &ranAt() const { return m_ranAt; }

    // {"running", "ran_at" (local time, no zone) or null, "findings"}.
    Json toJson() const;

signals:
    void changed();

private:
    QCoro::Task<> runOnce();
    QCoro::Task<QList<DiagnosticFinding>> runCheck(DiagnosticCheck check);

    QList<DiagnosticCheck> m_checks;
    OnFindings m_onFindings;
    Clock *m_clock;
    QList<DiagnosticFinding> m_findings;
    bool m_running = false;
    std::optional<Instant> m_ranAt;
    std::optional<SharedFuture<void>> m_current;
};

// What the nine checks read. Each source is a small function so that the
// checks run against fakes as well as against the app's services.
struct DiagnosticSources {
    struct HostLookup {
        QStringList addresses;
        bool socketError = false; // the resolver could not be asked or found nothing usable
    };
    struct Wishes {
        bool killSwitch = true;
        bool allowLan = false;
    };

    std::function<bool()> hasEngine;
    // Why there is no engine; none: not known (read as "not running").
    std::function<std::optional<HelperAbsence>()> engineAbsence;
    std::function<std::optional<vpn::EngineRefusalKind>()> lastRefusal;
    std::function<QCoro::Task<vpn::IpCheckResult>()> internet; // within 6 s, by address
    std::function<QCoro::Task<HostLookup>()> lookUpApiHost;   // the system resolver, any family
    std::function<std::pair<CountriesPhase, std::optional<api::SessionSource>>()> api;
    std::function<api::UpdateStatus()> updateStatus;
    // None: there is no helper engine.
    std::function<QCoro::Task<std::optional<HelperDiagnosis>>()> diagnose;
    std::function<Wishes()> wishes;
    std::function<std::optional<ProcessMemory>()> memory;
    Clock *clock = &systemClock(); // times the look-up
};

// The app's sources: the countries model, the helper engine (none when the
// VPN engine is not the helper engine), the update status, the VPN
// controller, the public-IP check's endpoints and the API's first host.
DiagnosticSources diagnosticSources(const CountriesModel &countries, HelperEngine *helper,
                                    std::function<api::UpdateStatus()> updateStatus, const VpnController &vpn,
                                    vpn::IpCheckEndpoints endpoints, QString apiHost);

// The nine checks, in their order.
QList<DiagnosticCheck> diagnosticChecks(DiagnosticSources sources);

// The icon and the colour role of a level for the screens; the warning
// colours come from a scheme built on kWarningSeed.
struct LevelStyle {
    QString icon;       // "check_circle", "info", "warning", "error"
    QString colourRole; // "primary", "secondary", "warning", "error"
};
LevelStyle levelStyle(DiagLevel level);
inline constexpr unsigned kWarningSeed = 0xE8A317; // sRGB (232, 163, 23)

} // namespace lumaris::app
