#pragma once
// The automation target over the app's long-lived services: the state
// snapshot and every operation the automation server drives. The composition
// root builds it after the root view; the screens are reached through
// `AutomationScreens`, the mounted home screen only through `ScreenHandles`.

#include "automation_hooks.h"
#include "automation_target.h"

#include <lumaris_base/clock.h>

#include <QPointer>
#include <QStringList>

#include <functional>
#include <optional>

class QQuickWindow;

namespace lumaris::app {

class Consent;
class CountriesModel;
class CountryListPrefs;
class CountryStats;
class DeviceIdService;
class Diagnostics;
class MetricsRecorder;
class ProfileStore;
class ScreenHandles;
class UpdateChecker;
class UsageReporter;
class VpnController;

// The root view as the automation sees it: its named routes, its navigator
// and the page layer a screenshot is taken of.
class AutomationScreens {
public:
    virtual ~AutomationScreens() = default;
    virtual QStringList routeNames() const = 0;
    // False until the root view exists.
    virtual bool hasNavigator() const = 0;
    virtual void push(const QString &route) = 0;
    // Pops the top page when there is one above the first.
    virtual void pop() = 0;
    // The page layer as PNG bytes at pixel ratio 1; none when nothing is rendered.
    virtual std::optional<QByteArray> screenshot() = 0;
};

// The main window's navigator and its page layer "screenshot"; the window is
// asked for each time, as it exists only once the UI runs.
class WindowScreens final : public AutomationScreens {
public:
    explicit WindowScreens(std::function<QQuickWindow *()> window) : m_window(std::move(window)) {}
    QStringList routeNames() const override;
    bool hasNavigator() const override;
    void push(const QString &route) override;
    void pop() override;
    std::optional<QByteArray> screenshot() override;

private:
    QObject *navigator() const;
    std::function<QQuickWindow *()> m_window;
};

// The debug tools as the automation drives them; none in builds without them.
struct AutomationDebug {
    std::function<Json()> describe;
    std::function<QCoro::Task<Json>(QString id)> run;
    std::function<QCoro::Task<bool>(QString key, QString value)> set;
};

class AppAutomationTarget final : public AutomationTarget {
public:
    struct Services {
        CountriesModel *countries = nullptr;
        VpnController *vpn = nullptr;
        CountryListPrefs *listPrefs = nullptr;
        UpdateChecker *updates = nullptr;
        Consent *consent = nullptr;
        AutomationScreens *screens = nullptr;
        ScreenHandles *handles = nullptr;
        MetricsRecorder *metrics = nullptr;
        CountryStats *stats = nullptr;
        ProfileStore *profiles = nullptr;
        DeviceIdService *deviceIds = nullptr;
        std::optional<AutomationDebug> debug;
        AutomationHooks hooks;
        UsageReporter *usage = nullptr;
        Diagnostics *diagnostics = nullptr;
        std::function<QStringList()> logLines;
        Clock *clock = nullptr; // none: the system clock
    };

    static constexpr Duration kFirstLook = std::chrono::milliseconds(200);
    static constexpr Duration kLookAgain = std::chrono::milliseconds(250);

    explicit AppAutomationTarget(Services services);

    Json state() const override;
    QStringList logLines() const override;
    Json reports() const override;
    Json metrics() const override;
    bool hasDebugTools() const override { return m_s.debug.has_value(); }
    Json describeDebug() const override;
    std::optional<QByteArray> screenshot() override;

    QCoro::Task<> refresh() override;
    void search(const QString &query) override;
    Json quickConnect() override;
    Json tapCountry(const QString &code) override;
    void toggleFavorite(const QString &code) override;
    void setSort(const QString &name) override;
    void setGroup(const QString &name) override;
    Json prefs() const override;
    QCoro::Task<Json> debugRun(QString id) override;
    QCoro::Task<bool> debugSet(QString key, QString value) override;
    QCoro::Task<Json> acceptConsent() override;
    QCoro::Task<Json> runDiagnostics() override;
    QCoro::Task<Json> checkUpdate() override;
    void cancel() override;
    QCoro::Task<> disconnect() override;
    QCoro::Task<Json> vpnSettings(std::optional<bool> allowLan, std::optional<bool> killSwitch) override;
    QCoro::Task<Json> waitVpn(Duration timeout) override;
    QCoro::Task<Json> checkBypass() override;
    void openRoute(const QString &route) override;
    void closeRoute() override;

private:
    // Whether a run or a tunnel is around (the phase is connecting,
    // connected or disconnecting, or a run is active).
    bool vpnBusy() const;
    void requireConsent() const;

    Services m_s;
    Clock *m_clock;
};

// (resident, peak resident) memory of this process in MiB; zeros when unknown.
std::pair<double, double> processMemoryMb();

} // namespace lumaris::app
