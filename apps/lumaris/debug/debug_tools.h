#pragma once
// The developer's toolbox of development builds: named actions that reset,
// refresh, seed or clear parts of the app's state, and named settings that
// change how the app behaves until they are changed back. The debug screen
// shows them grouped; the automation server lists them and runs them by id.
// Settings are kept in the preferences ("debug.<id>") and restored at start.

#include "core/device_id.h"
#include "vpn/vpn_phase.h"

#include <lumaris_base/clock.h>
#include <lumaris_base/json.h>
#include <lumaris_vpn/vpn_enums.h>

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace lumaris::app {

class Consent;
class CountriesModel;
class CountryListPrefs;
class CountryStats;
class DnsPolicyCheck;
class IncomingImports;
class MetricsRecorder;
class Preferences;
class ProfileStore;
class StatsPrefs;
class UpdateChecker;
class UsageReporter;
class VpnController;
struct StatsRun;

// The screen's sections, in screen order.
enum class DebugGroup { onboarding, version, connection, data, diagnostics };

// "connection".
QString debugGroupName(DebugGroup group);
// "DebugGroup.connection".
QString debugGroupText(DebugGroup group);
// Every group in screen order.
const QList<DebugGroup> &debugGroups();

// The VPN controller as the debug tools use it: its phase, its debug options,
// the user's disconnect and the public-IP check.
class DebugVpn : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual VpnPhase phase() const = 0;
    // A connect run is under way.
    virtual bool running() const = 0;
    // False while a run or a tunnel is around; nothing changes then.
    virtual bool applyDebugOptions(std::optional<vpn::VerifyPolicy> verify, std::optional<int> batchSize) = 0;
    virtual QCoro::Task<> disconnect() = 0;
    // Refreshes the public IP and answers {"ip", "checked_at", "checking"}.
    virtual QCoro::Task<Json> refreshPublicIp() = 0;

signals:
    void changed();
};

// The app's VPN controller behind DebugVpn.
class ControllerDebugVpn final : public DebugVpn {
    Q_OBJECT
public:
    explicit ControllerDebugVpn(VpnController &controller, QObject *parent = nullptr);
    VpnPhase phase() const override;
    bool running() const override;
    bool applyDebugOptions(std::optional<vpn::VerifyPolicy> verify, std::optional<int> batchSize) override;
    QCoro::Task<> disconnect() override;
    QCoro::Task<Json> refreshPublicIp() override;

private:
    VpnController *m_controller;
};

// The services the actions and settings work on. Everything is kept by the
// composition root for the life of the process; an action whose service is
// missing fails with a state error.
struct DebugContext {
    Consent *consent = nullptr;
    CountryListPrefs *countryListPrefs = nullptr;
    UpdateChecker *updateChecker = nullptr;
    DebugVpn *vpnController = nullptr;
    CountriesModel *countriesModel = nullptr;
    Preferences *preferences = nullptr; // required: the stored setting values
    MetricsRecorder *metricsRecorder = nullptr;
    CountryStats *countryStats = nullptr;
    StatsPrefs *statsPrefs = nullptr;
    ProfileStore *profileStore = nullptr;
    IncomingImports *incomingImports = nullptr;
    DeviceIdService *deviceIdService = nullptr;
    DnsPolicyCheck *dnsPolicyCheck = nullptr;
    UsageReporter *usageReporter = nullptr;
    // The automation target's state snapshot.
    std::function<Json()> stateSnapshot;
    // The process-wide values the settings change: the API-bypass switch
    // and the reduce-motion setting.
    std::function<void(bool)> setApiBypass;
    std::function<void(const QString &)> setReduceMotion;
    // Puts text on the system clipboard.
    std::function<void(const QString &)> copyText;
    // Reads the machine's id afresh; none: readMachineGuid.
    DeviceIdService::Reader readMachineGuid;
    Clock *clock = nullptr; // none: the system clock
};

struct DebugAction {
    QString id;
    DebugGroup group;
    QString icon;      // the icon font's name
    bool destructive;  // the screen asks before running it
    std::function<QCoro::Task<Json>(DebugContext &)> run;
};

struct DebugSetting {
    QString id;
    DebugGroup group;
    QStringList options; // the allowed values, in display order
    QString defaultValue;
    // True when the value took effect; false when the setting refuses to
    // change now. Copes with values outside the options (edited by hand).
    std::function<bool(DebugContext &, const QString &value)> apply;
};

// "debug.<id>".
QString debugPrefKey(const QString &id);
const QList<DebugAction> &debugActionTable();
const QList<DebugSetting> &debugSettingTable();
const DebugAction *findDebugAction(const QString &id);
const DebugSetting *findDebugSetting(const QString &id);

// The built-in sample profile the action open_sample_profile queues: a short
// client profile that needs a login and has one line the import removes.
QByteArray sampleProfile();
constexpr auto kSampleProfileName = "Sample_Office.ovpn";

// 80 demo statistics runs, the newest at `now`, the same ones for the same
// `now` every time (a generator seeded with 7; ids "demo-7-0".."demo-7-79").
QList<StatsRun> seedDemoStats(Instant now);

class DebugTools : public QObject {
    Q_OBJECT
public:
    explicit DebugTools(DebugContext context, QObject *parent = nullptr);
    ~DebugTools() override;

    // Runs an action; ArgumentError "unknown debug action <id>" for an id
    // without one. The action's own failures reach the caller.
    QCoro::Task<Json> run(QString id);
    // Changes a setting: ArgumentError for an unknown id or a value outside
    // the options; false when the setting refuses now (nothing is stored);
    // true once the value took effect and is stored.
    QCoro::Task<bool> set(QString id, QString value);
    // {"actions": [{"id", "group", "destructive"?}], "settings": {<id>:
    // {"value", "options", "in_force": false while a restored value waits}}}.
    Json describe() const;
    // Once at start: applies every stored value that differs from the
    // default. A value the controller refuses now (a tunnel it took over is
    // up) waits and is applied once the VPN is idle or finished.
    void restoreSettings();

    // The stored value, else the default.
    QString value(const DebugSetting &setting) const;
    // False while the stored value waits to be applied.
    bool inForce(const QString &id) const { return !m_waiting.contains(id); }
    const DebugContext &context() const { return m_context; }

signals:
    // A setting's value or its being in force changed.
    void settingsChanged();

private:
    void applyWaiting();

    DebugContext m_context;
    QStringList m_waiting; // setting ids whose stored value is not in force yet
    QMetaObject::Connection m_waitingForIdle;
};

} // namespace lumaris::app
