#pragma once
// What the automation server reads and drives of the app. The server checks
// a request's parameters and maps errors to replies; the target does the
// work over the app's services (app_automation_target.h). Argument errors
// become 400 replies, state errors 409.

#include <lumaris_base/json.h>
#include <lumaris_base/time.h>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::app {

class AutomationTarget {
public:
    virtual ~AutomationTarget() = default;

    // The state snapshot, built fresh on each call.
    virtual Json state() const = 0;
    // The recent log lines, oldest first.
    virtual QStringList logLines() const = 0;
    // The attempts of the last connect run, each as JSON; empty without one.
    virtual Json reports() const = 0;
    // The metrics records with the upload list under "upload".
    virtual Json metrics() const = 0;
    virtual bool hasDebugTools() const = 0;
    virtual Json describeDebug() const = 0;
    // The page layer as PNG bytes; none before anything was rendered.
    virtual std::optional<QByteArray> screenshot() = 0;

    virtual QCoro::Task<> refresh() = 0;
    virtual void search(const QString &query) = 0;
    // {"started": true, "quick": plan, "vpn_available": bool}
    virtual Json quickConnect() = 0;
    // {"started": true, "country": country, "vpn_available": bool}
    virtual Json tapCountry(const QString &code) = 0;
    virtual void toggleFavorite(const QString &code) = 0;
    // ArgumentError "unknown sort <name>" / "unknown group <name>".
    virtual void setSort(const QString &name) = 0;
    virtual void setGroup(const QString &name) = 0;
    virtual Json prefs() const = 0;
    virtual QCoro::Task<Json> debugRun(QString id) = 0;
    // False when the setting refused the value.
    virtual QCoro::Task<bool> debugSet(QString key, QString value) = 0;
    // Answers the consent record.
    virtual QCoro::Task<Json> acceptConsent() = 0;
    // Answers the diagnostics state after the run.
    virtual QCoro::Task<Json> runDiagnostics() = 0;
    // Answers the update checker's state after the check.
    virtual QCoro::Task<Json> checkUpdate() = 0;
    virtual void cancel() = 0;
    virtual QCoro::Task<> disconnect() = 0;
    // {"allow_lan": bool, "kill_switch": bool}
    virtual QCoro::Task<Json> vpnSettings(std::optional<bool> allowLan, std::optional<bool> killSwitch) = 0;
    // Answers the controller's state once no run is active or at the deadline.
    virtual QCoro::Task<Json> waitVpn(Duration timeout) = 0;
    virtual QCoro::Task<Json> checkBypass() = 0;
    virtual void openRoute(const QString &route) = 0;
    virtual void closeRoute() = 0;
};

} // namespace lumaris::app
