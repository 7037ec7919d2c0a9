/*
 * Runs the debug section's one-off actions and its remembered settings. Two static tables pair
 * each id with a function, and DebugTools looks the id up and calls that function with the
 * DebugContext, which carries the app's services. A required service that is absent makes need()
 * throw. A setting is applied first and stored only if it was accepted; at start the stored values
 * are applied again, and those that are refused wait until the VPN reports that it is idle. The
 * demo statistics and the sample profile used by two of the actions are made here as well.
 */
#include "debug_tools.h"

#include "core/consent.h"
#include "core/preferences.h"
#include "core/update_checker.h"
#include "countries/country_list_prefs.h"
#include "diagnostics/dns_policy_check.h"
#include "metrics/metrics_recorder.h"
#include "metrics/usage_reporter.h"
#include "profiles/incoming_imports.h"
#include "profiles/profile_store.h"
#include "session/countries_model.h"
#include "stats/country_stats.h"
#include "stats/stats_prefs.h"
#include "vpn/vpn_controller.h"

#include <lumaris_api/api_answers.h>
#include <lumaris_base/async.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <cmath>
#include <iterator>

namespace lumaris::app {
namespace {

const Logger kDebugToolsLog(QStringLiteral("app.debug"));

constexpr Duration kReadDeviceIdTimeout = 30s;
constexpr int kDemoRuns = 80;
constexpr quint64 kDemoSeed = 7;
// Used when the batch text is no number; it matches the default "3" in the settings table.
constexpr int kDefaultBatch = 3;

// Turns a context pointer that may be null into a reference, or throws a StateError naming the
// service. Actions call it before they change anything.
template <class T> T &need(T *service, const char *name)
{
    if (!service)
        throw StateError(QStringLiteral("%1 is not available").arg(QLatin1String(name)));
    return *service;
}

// The context may bring its own clock; the device-id timing and the demo statistics then follow
// that one instead of the system's.
Clock &clockOf(const DebugContext &context) { return context.clock ? *context.clock : systemClock(); }

// ---- actions ----

QCoro::Task<Json> resetConsent(DebugContext &c)
{
    Consent &consent = need(c.consent, "consent");
    co_await consent.reset();
    co_return consent.toJson();
}

QCoro::Task<Json> resetPrefs(DebugContext &c)
{
    // Both services are fetched before either is reset, so a missing one throws while all settings
    // are still untouched.
    CountryListPrefs &list = need(c.countryListPrefs, "country list settings");
    StatsPrefs &stats = need(c.statsPrefs, "statistics settings");
    co_await list.reset();
    co_await stats.reset();
    Json answer = variantToJson(list.toJson());
    answer["stats"] = stats.toJson();
    co_return answer;
}

QCoro::Task<Json> checkUpdate(DebugContext &c)
{
    UpdateChecker &updates = need(c.updateChecker, "update checker");
    // check() keeps its failures to itself, so the answer is the checker's state afterwards,
    // whether or not the check succeeded.
    co_await updates.check();
    co_return updates.toJson();
}

QCoro::Task<Json> renewSession(DebugContext &c)
{
    CountriesModel &countries = need(c.countriesModel, "countries model");
    co_await countries.refresh();
    // Snapshot and error are reported independently: without a snapshot the session and the
    // country count are null, and without an error that field is null.
    const auto &snapshot = countries.snapshot();
    Json answer = Json::object();
    answer["session"] = snapshot ? toJson(snapshot->config.session) : Json(nullptr);
    answer["countries"] = snapshot ? Json(snapshot->config.countries.size()) : Json(nullptr);
    answer["error"] = countries.lastError() ? toJson(countries.lastErrorText()) : Json(nullptr);
    co_return answer;
}

QCoro::Task<Json> refreshIp(DebugContext &c)
{
    DebugVpn &vpn = need(c.vpnController, "VPN controller");
    // No lookup is made while a tunnel is up or being built; the answer then says so instead of
    // giving an address.
    if (vpn.running() || tunnelPhase(vpn.phase()))
        co_return Json{{"skipped", "tunnel up or connecting"}};
    Json answer = co_await vpn.refreshPublicIp();
    co_return answer;
}

QCoro::Task<Json> forceDisconnect(DebugContext &c)
{
    DebugVpn &vpn = need(c.vpnController, "VPN controller");
    co_await vpn.disconnect();
    // The phase is read after the wait, so the answer shows where the disconnect left the
    // controller.
    co_return Json{{"phase", vpnPhaseName(vpn.phase()).toStdString()}};
}

// Reads the device id once and measures how long that took. Unlike the other actions it turns each
// standard exception, a missing service included, into an "error" answer, so the elapsed time is
// reported for failures too.
QCoro::Task<Json> readDeviceId(DebugContext &c)
{
    Clock &clock = clockOf(c);
    const MonotonicTime started = clock.monotonicNow();
    // Uses the monotonic clock, so a change of the system time during the reading does not distort
    // the result. Both the success and the error answer call it.
    const auto elapsedMs = [&clock, started] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - started).count();
    };
    try {
        DeviceIdService &service = need(c.deviceIdService, "device-id service");
        // A reader supplied by the context takes the place of the built-in one. The service is not
        // asked to read; it only adds its own state to the answer.
        QCoro::Task<std::optional<DeviceId>> reading = c.readMachineGuid ? c.readMachineGuid() : readMachineGuid();
        auto limited = withTimeout(std::move(reading), kReadDeviceIdTimeout, clock);
        const std::optional<DeviceId> id = co_await std::move(limited);
        Json answer = Json::object();
        // Finding no id is not an error: kind and id are null. A found id is given in its log
        // form.
        answer["kind"] = id ? toJson(deviceIdKindName(id->kind)) : Json(nullptr);
        answer["id"] = id ? toJson(id->logForm()) : Json(nullptr);
        answer["ms"] = elapsedMs();
        answer["service"] = service.toJson();
        co_return answer;
    } catch (const std::exception &e) {
        co_return Json{{"error", describeError(e).toStdString()}, {"ms", elapsedMs()}};
    }
}

QCoro::Task<Json> clearMetrics(DebugContext &c)
{
    MetricsRecorder &metrics = need(c.metricsRecorder, "metrics recorder");
    metrics.clear();
    co_return Json{{"runs", metrics.runs().size()}};
}

QCoro::Task<Json> reportUsage(DebugContext &c)
{
    UsageReporter &reporter = need(c.usageReporter, "usage reporter");
    Json answer = co_await reporter.reportNow();
    co_return answer;
}

QCoro::Task<Json> seedStats(DebugContext &c)
{
    CountryStats &stats = need(c.countryStats, "statistics");
    // Adds to what is already recorded. The demo ids are the same each time, "demo-7-0" to
    // "demo-7-79", so what a second seeding does with them is decided by addAll().
    stats.addAll(seedDemoStats(clockOf(c).now()));
    co_return stats.summary();
}

QCoro::Task<Json> openSampleProfile(DebugContext &c)
{
    IncomingImports &incoming = need(c.incomingImports, "incoming imports");
    OfferedFile file;
    file.name = QString::fromLatin1(kSampleProfileName);
    file.bytes = sampleProfile();
    incoming.addOpenedFile(std::move(file));
    // "queued" says only that the file was handed over, not that an import has finished.
    co_return Json{{"queued", true}};
}

QCoro::Task<Json> clearProfiles(DebugContext &c)
{
    ProfileStore &store = need(c.profileStore, "profile store");
    // Works on its own copy of the list, because the store's list may change with each removal
    // while this loop is suspended.
    const QList<ImportedProfile> profiles = store.profiles();
    for (const ImportedProfile &profile : profiles) {
        QCoro::Task<> removing = store.remove(profile.id);
        co_await std::move(removing);
    }
    // Counts what the store still holds, so anything but 0 shows that profiles remained or were
    // added meanwhile.
    co_return Json{{"profiles", store.profiles().size()}};
}

QCoro::Task<Json> clearStats(DebugContext &c)
{
    CountryStats &stats = need(c.countryStats, "statistics");
    stats.clear();
    co_return stats.summary();
}

QCoro::Task<Json> copyDiagnostics(DebugContext &c)
{
    MetricsRecorder &metrics = need(c.metricsRecorder, "metrics recorder");
    // Both hooks are required here and checked before the report is built, since without either
    // one there is nothing to copy or nowhere to put it.
    if (!c.stateSnapshot || !c.copyText)
        throw StateError(QStringLiteral("state snapshot is not available"));
    Json report = Json::object();
    report["state"] = c.stateSnapshot();
    report["metrics"] = metrics.toJson();
    const QString text = QString::fromStdString(report.dump(2));
    c.copyText(text);
    co_return Json{{"copied_bytes", text.size()}};
}

QCoro::Task<Json> testError(DebugContext &)
{
    // The error is really thrown and caught so that the log entry carries a live exception and a
    // stack trace; the action itself then succeeds.
    try {
        throw StateError(QStringLiteral("debug test error"));
    } catch (const StateError &e) {
        kDebugToolsLog.severe(QStringLiteral("debug test error (sent on purpose from the debug section)"), e, currentStackTrace());
    }
    co_return Json{{"reported", true}};
}

// ---- settings ----

bool simulateUpdate(DebugContext &c, const QString &value)
{
    // Stays empty when no status has the given name. "off" is such a value, and an empty status
    // ends the simulation.
    std::optional<api::UpdateStatus> status;
    for (api::UpdateStatus s : {api::UpdateStatus::recent, api::UpdateStatus::tolerated, api::UpdateStatus::required,
                                api::UpdateStatus::mandatory})
        if (api::updateStatusName(s) == value)
            status = s;
    need(c.updateChecker, "update checker").setSimulated(status);
    return true;
}

bool verifyPolicy(DebugContext &c, const QString &value)
{
    // A name that is no policy falls back to failover, the table's default. The batch size is
    // passed as not given. The controller's answer is handed on: false makes set() give up and
    // makes restoreSettings() keep the setting waiting.
    const vpn::VerifyPolicy policy = vpn::enumFromName<vpn::VerifyPolicy>(value).value_or(vpn::VerifyPolicy::failover);
    return need(c.vpnController, "VPN controller").applyDebugOptions(policy, std::nullopt);
}

bool probeBatch(DebugContext &c, const QString &value)
{
    bool ok = false;
    // A restored value does not pass the option check in set(), so text that is no number can
    // arrive here; it gives a batch of 3.
    const int parsed = value.toInt(&ok);
    return need(c.vpnController, "VPN controller").applyDebugOptions(std::nullopt, ok ? parsed : kDefaultBatch);
}

bool apiBypass(DebugContext &c, const QString &value)
{
    // Anything but "off" turns the bypass on. Without the hook the setting still counts as
    // applied, so it is stored and never waits.
    if (c.setApiBypass)
        c.setApiBypass(value != QStringLiteral("off"));
    return true;
}

bool dnsPolicyPrompt(DebugContext &c, const QString &value)
{
    // Only "skip" sets the flag; "auto" clears it again.
    need(c.dnsPolicyCheck, "DNS-policy check").setSkip(value == QStringLiteral("skip"));
    return true;
}

bool reduceMotion(DebugContext &c, const QString &value)
{
    // The text is passed on as it is, since the options name more than on and off. Like the API
    // bypass, a missing hook counts as applied.
    if (c.setReduceMotion)
        c.setReduceMotion(value);
    return true;
}

// ---- demo statistics ----

// A small deterministic generator (splitmix64): the same seed gives the same
// numbers on every platform and standard library.
class DemoRandom {
public:
    explicit DemoRandom(quint64 seed) : m_state(seed) {}
    // Uniform in [0, 1).
    double next()
    {
        // The additions and multiplications are meant to wrap at 64 bits, which unsigned
        // arithmetic guarantees.
        m_state += 0x9e3779b97f4a7c15ULL;
        quint64 z = m_state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53; the
        // largest result is therefore just below 1.
        return double(z >> 11) * 0x1.0p-53;
    }
    // A whole number from 0 to `count` - 1.
    qint64 below(qint64 count) { return qint64(std::floor(next() * double(count))); }

private:
    quint64 m_state;
};

// The typical values around which a country's demo runs are scattered: connect time in seconds,
// peak rate in millions of bytes per second, and the bound below which a random number counts as a
// successful connection.
struct DemoCountry {
    const char *code;
    double connectS;
    double peakMBps;
    double success;
};

// The order matters: seedDemoStats() picks earlier rows more often. The success values have to
// stay below 0.97, where the cancelled runs begin.
constexpr DemoCountry kDemoCountries[] = {
    {"JP", 2.8, 6.5, 0.95}, {"KR", 3.4, 4.2, 0.9}, {"US", 7.9, 9.8, 0.75}, {"DE", 2.1, 3.1, 0.92},
    {"TH", 5.5, 1.6, 0.7},  {"SG", 4.6, 2.4, 0.8}, {"GB", 6.8, 1.1, 0.6},  {"CA", 8.8, 5.0, 0.55},
};

} // namespace

// ---- groups ----

QString debugGroupName(DebugGroup group)
{
    // Without a default case a compiler can warn when a new group is not handled; the return below
    // covers a value outside the enum.
    switch (group) {
    case DebugGroup::onboarding: return QStringLiteral("onboarding");
    case DebugGroup::version: return QStringLiteral("version");
    case DebugGroup::connection: return QStringLiteral("connection");
    case DebugGroup::data: return QStringLiteral("data");
    case DebugGroup::diagnostics: return QStringLiteral("diagnostics");
    }
    return QStringLiteral("data");
}

QString debugGroupText(DebugGroup group) { return QStringLiteral("DebugGroup.") + debugGroupName(group); }

const QList<DebugGroup> &debugGroups()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The two tables below work the same way.
    static const QList<DebugGroup> groups{DebugGroup::onboarding, DebugGroup::version, DebugGroup::connection,
                                          DebugGroup::data, DebugGroup::diagnostics};
    return groups;
}

// ---- the controller ----

ControllerDebugVpn::ControllerDebugVpn(VpnController &controller, QObject *parent)
    : DebugVpn(parent), m_controller(&controller)
{
    // Passes the controller's signal on as the adapter's own; DebugTools waits for this signal to
    // learn that the VPN has become idle.
    connect(&controller, &VpnController::changed, this, &DebugVpn::changed);
}

VpnPhase ControllerDebugVpn::phase() const { return m_controller->phase(); }
bool ControllerDebugVpn::running() const { return m_controller->running(); }

bool ControllerDebugVpn::applyDebugOptions(std::optional<vpn::VerifyPolicy> verify, std::optional<int> batchSize)
{
    return m_controller->applyDebugOptions(verify, batchSize);
}

QCoro::Task<> ControllerDebugVpn::disconnect() { return m_controller->disconnect(); }

QCoro::Task<Json> ControllerDebugVpn::refreshPublicIp()
{
    vpn::PublicIpChecker &checker = m_controller->publicIp();
    // The refresh's own result is not used here; its outcome is read from the checker's state once
    // it has finished.
    co_await checker.refresh();
    co_return checker.toJson();
}

// ---- tables ----

QString debugPrefKey(const QString &id) { return QStringLiteral("debug.") + id; }

// The actions in their listed order. Ids have to be unique, because the lookup returns the first
// match. The flag marks actions that describe() reports as destructive.
const QList<DebugAction> &debugActionTable()
{
    using G = DebugGroup;
    static const QList<DebugAction> table{
        {QStringLiteral("reset_consent"), G::onboarding, QStringLiteral("assignment_late"), true, resetConsent},
        {QStringLiteral("reset_prefs"), G::onboarding, QStringLiteral("star_outline"), true, resetPrefs},
        {QStringLiteral("check_update"), G::version, QStringLiteral("system_update"), false, checkUpdate},
        {QStringLiteral("renew_session"), G::connection, QStringLiteral("autorenew"), false, renewSession},
        {QStringLiteral("refresh_ip"), G::connection, QStringLiteral("public"), false, refreshIp},
        {QStringLiteral("force_disconnect"), G::connection, QStringLiteral("power_settings_new"), false, forceDisconnect},
        {QStringLiteral("read_device_id"), G::diagnostics, QStringLiteral("fingerprint"), false, readDeviceId},
        {QStringLiteral("clear_metrics"), G::data, QStringLiteral("cleaning_services"), true, clearMetrics},
        {QStringLiteral("report_usage"), G::data, QStringLiteral("data_usage"), false, reportUsage},
        {QStringLiteral("seed_stats"), G::data, QStringLiteral("insights"), false, seedStats},
        {QStringLiteral("open_sample_profile"), G::data, QStringLiteral("file_open"), false, openSampleProfile},
        {QStringLiteral("clear_profiles"), G::data, QStringLiteral("key_off"), true, clearProfiles},
        {QStringLiteral("clear_stats"), G::data, QStringLiteral("delete_outline"), true, clearStats},
        {QStringLiteral("copy_diagnostics"), G::diagnostics, QStringLiteral("content_copy"), false, copyDiagnostics},
        {QStringLiteral("test_error"), G::diagnostics, QStringLiteral("bug_report"), false, testError},
    };
    return table;
}

// The settings with their allowed values and defaults. An id is also part of the preference key,
// so renaming one loses its stored value. restoreSettings() skips a value equal to the default, so
// each default has to name what the app does when the setting was never applied.
const QList<DebugSetting> &debugSettingTable()
{
    using G = DebugGroup;
    const auto list = [](std::initializer_list<const char *> names) {
        QStringList out;
        for (const char *n : names)
            out << QLatin1String(n);
        return out;
    };
    static const QList<DebugSetting> table{
        {QStringLiteral("simulate_update"), G::version, list({"off", "recent", "tolerated", "required", "mandatory"}),
         QStringLiteral("off"), simulateUpdate},
        {QStringLiteral("verify_policy"), G::connection, list({"failover", "logOnly", "off"}), QStringLiteral("failover"),
         verifyPolicy},
        {QStringLiteral("probe_batch"), G::connection, list({"1", "3", "5"}), QStringLiteral("3"), probeBatch},
        {QStringLiteral("api_bypass"), G::connection, list({"on", "off"}), QStringLiteral("on"), apiBypass},
        {QStringLiteral("dns_policy_prompt"), G::connection, list({"auto", "skip"}), QStringLiteral("auto"),
         dnsPolicyPrompt},
        {QStringLiteral("reduce_motion"), G::diagnostics, list({"off", "on", "aurora", "orb"}), QStringLiteral("off"),
         reduceMotion},
    };
    return table;
}

// Gives null for an unknown id. The pointer leads into the static table, so it stays valid while a
// caller is suspended.
const DebugAction *findDebugAction(const QString &id)
{
    for (const DebugAction &action : debugActionTable())
        if (action.id == id)
            return &action;
    return nullptr;
}

const DebugSetting *findDebugSetting(const QString &id)
{
    for (const DebugSetting &setting : debugSettingTable())
        if (setting.id == id)
            return &setting;
    return nullptr;
}

// A small OpenVPN profile for trying the import. Its remote address comes from a range reserved
// for documentation, and it also contains a login directive, a script directive and an inline
// certificate block.
QByteArray sampleProfile()
{
    return QByteArrayLiteral("client\n"
                             "dev tun\n"
                             "proto udp\n"
                             "remote 203.0.113.10 1194\n"
                             "auth-user-pass\n"
                             "up /etc/openvpn/update-resolv-conf\n"
                             "<ca>\n"
                             "-----BEGIN CERTIFICATE-----\n"
                             "U2FtcGxlIGNlcnRpZmljYXRlLCBub3QgYSByZWFsIG9uZQ==\n"
                             "-----END CERTIFICATE-----\n"
                             "</ca>\n");
}

// Makes 80 runs, newest first, that depend only on the seed and on `now`. The order of the random
// draws is part of the result: adding, removing or moving one changes the values that follow it,
// in later runs too.
QList<StatsRun> seedDemoStats(Instant now)
{
    DemoRandom random(kDemoSeed);
    QList<StatsRun> runs;
    constexpr qint64 kRows = qint64(std::size(kDemoCountries));
    for (int j = 0; j < kDemoRuns; ++j) {
        const double a = random.next();
        const double b = random.next();
        // The product of two uniform numbers leans towards 0, so the first rows are picked most
        // often. With a and b both 0.5 the index is 0.25 * 8 = 2, the US row. The bound keeps the
        // index inside the table.
        const DemoCountry &row = kDemoCountries[std::min(kRows - 1, qint64(std::floor(a * b * double(kRows))))];
        StatsRun run;
        run.country = QLatin1String(row.code);
        // One run for each 9 hours, shifted back by up to 299 minutes. The shift is smaller than
        // the 540-minute step, so the runs never swap places; the oldest is at most 79 * 540 + 299
        // = 42959 minutes back, just under 30 days.
        const qint64 minutesBack = 540 * qint64(j) + random.below(300);
        run.at = now - std::chrono::minutes(minutesBack);
        const double u = random.next();
        // One draw decides the outcome, with the cancelled range tested first. For a success value
        // of 0.6, a draw of 0.98 is cancelled, 0.5 is connected and 0.7 is exhausted.
        const QString outcome = u > 0.97 ? QStringLiteral("cancelled")
                                : u < row.success ? QStringLiteral("connected")
                                                  : QStringLiteral("exhausted");
        const bool connected = outcome == QStringLiteral("connected");
        // A connected session lasts 120 to 5519 seconds; other outcomes get no length, traffic or
        // connect time.
        if (connected)
            run.sessionS = 120 + random.below(5400);
        // Scales the country's rate by 0.6 to 1.1, so 6.5 gives about 3.9 to 7.15 million bytes
        // per second. It is drawn for failed runs too, though only connected ones keep it.
        const qint64 peak = std::llround(row.peakMBps * 1'000'000 * (random.next() * 0.5 + 0.6));
        if (connected)
            run.in = std::llround(double(run.sessionS) * double(peak) * 0.04 * random.next());
        run.id = QStringLiteral("demo-%1-%2").arg(kDemoSeed).arg(j);
        run.result = outcome;
        // The connect time varies from 0.7 to 1.4 times the country's value: 2.8 seconds become
        // 1960 to 3920 ms.
        if (connected)
            run.connectMs = std::llround(row.connectS * 1000 * (random.next() * 0.7 + 0.7));
        // A connected run tried 1 to 3 servers, any other 3 to 8.
        run.tried = connected ? 1 + random.below(3) : 3 + random.below(6);
        if (connected)
            run.proto = random.below(2) != 0 ? QStringLiteral("tcp") : QStringLiteral("udp");
        run.out = std::llround(double(run.in) * 0.08);
        run.peakIn = connected ? peak : 0;
        run.peakOut = connected ? std::llround(double(peak) * 0.3) : 0;
        RunOrigin origin;
        origin.country = QStringLiteral("DE");
        origin.city = QStringLiteral("Berlin");
        run.from = origin;
        runs << run;
    }
    return runs;
}

// ---- the service ----

DebugTools::DebugTools(DebugContext context, QObject *parent) : QObject(parent), m_context(std::move(context)) {}

DebugTools::~DebugTools() = default;

// The stored text wins over the default and is returned unchecked, even if it is no longer among
// the options. Without preferences each setting reads as its default.
QString DebugTools::value(const DebugSetting &setting) const
{
    if (m_context.preferences)
        if (const std::optional<QString> stored = m_context.preferences->getString(debugPrefKey(setting.id)))
            return *stored;
    return setting.defaultValue;
}

// The id is taken by value because the coroutine may still need it after the caller's string is
// gone. An unknown id and an action's own exception both reach whoever awaits the task.
QCoro::Task<Json> DebugTools::run(QString id)
{
    const DebugAction *action = findDebugAction(id);
    if (!action)
        throw ArgumentError(QString(), QStringLiteral("unknown debug action ") + id);
    kDebugToolsLog.info(QStringLiteral("debug action ") + id);
    Json answer = co_await action->run(m_context);
    co_return answer;
}

QCoro::Task<bool> DebugTools::set(QString id, QString value)
{
    const DebugSetting *setting = findDebugSetting(id);
    if (!setting)
        throw ArgumentError(QString(), QStringLiteral("unknown debug setting ") + id);
    // The match is exact and case-sensitive: "logOnly" is accepted, "logonly" is rejected with the
    // list of allowed values.
    if (!setting->options.contains(value))
        throw ArgumentError(QString(), QStringLiteral("%1 must be one of %2").arg(id, setting->options.join(QLatin1Char('|'))));
    // Applied before it is stored: a refused value returns false and leaves the stored value and
    // the waiting list as they were.
    if (!setting->apply(m_context, value))
        co_return false;
    // What was asked is in force now, whatever waited before.
    m_waiting.removeAll(id);
    // With nothing left waiting, the VPN's changes no longer need to be watched.
    if (m_waiting.isEmpty())
        disconnect(m_waitingForIdle);
    QCoro::Task<> storing = need(m_context.preferences, "preferences").setString(debugPrefKey(id), value);
    // The signal below comes after the finished write because value() reads from the preferences;
    // sent earlier, it could make a listener show the old value.
    co_await std::move(storing);
    kDebugToolsLog.info(QStringLiteral("debug setting %1=%2").arg(id, value));
    emit settingsChanged();
    co_return true;
}

// Lists the actions as an array in table order and the settings as an object keyed by id, each
// with its current value and its options.
Json DebugTools::describe() const
{
    Json actions = Json::array();
    for (const DebugAction &action : debugActionTable()) {
        Json entry{{"id", action.id.toStdString()}, {"group", debugGroupName(action.group).toStdString()}};
        // Written only when true, so a missing key means the action is not destructive.
        if (action.destructive)
            entry["destructive"] = true;
        actions.push_back(std::move(entry));
    }
    Json settings = Json::object();
    for (const DebugSetting &setting : debugSettingTable()) {
        Json options = Json::array();
        for (const QString &option : setting.options)
            options.push_back(option.toStdString());
        Json entry{{"value", value(setting).toStdString()}, {"options", std::move(options)}};
        // Appears only as false, for a value that is stored but not applied; a missing key means
        // it is in force.
        if (!inForce(setting.id))
            entry["in_force"] = false;
        settings[setting.id.toStdString()] = std::move(entry);
    }
    return Json{{"actions", std::move(actions)}, {"settings", std::move(settings)}};
}

// Applies the stored settings again after a start. Values equal to the default are skipped, since
// the app already behaves that way.
void DebugTools::restoreSettings()
{
    for (const DebugSetting &setting : debugSettingTable()) {
        const QString stored = value(setting);
        if (stored == setting.defaultValue)
            continue;
        if (setting.apply(m_context, stored)) {
            kDebugToolsLog.info(QStringLiteral("debug setting %1=%2 restored").arg(setting.id, stored));
            continue;
        }
        // The controller is busy (a tunnel it took over at start is up):
        // the stored value is kept and applied once the VPN is idle again.
        kDebugToolsLog.info(QStringLiteral("debug setting %1=%2 not in force: the VPN is busy, applied once it is idle")
                      .arg(setting.id, stored));
        m_waiting << setting.id;
    }
    // The connection handle tests false both before the first connect and after a disconnect, so
    // calling this again never connects twice, yet can connect anew once the earlier wait has
    // ended.
    if (!m_waiting.isEmpty() && m_context.vpnController && !m_waitingForIdle)
        m_waitingForIdle = connect(m_context.vpnController, &DebugVpn::changed, this, &DebugTools::applyWaiting);
}

// Runs on each change of the VPN and does nothing until it neither runs nor is in a tunnel phase.
// Settings that are refused once more stay on the list for the next change.
void DebugTools::applyWaiting()
{
    DebugVpn *vpn = m_context.vpnController;
    if (m_waiting.isEmpty() || !vpn || vpn->running() || tunnelPhase(vpn->phase()))
        return;
    bool changed = false;
    // Walks the table rather than the waiting list, so ids can be removed from that list inside
    // the loop.
    for (const DebugSetting &setting : debugSettingTable()) {
        if (!m_waiting.contains(setting.id))
            continue;
        // Read again at this point, so the value stored now is applied, not the one seen at start.
        const QString stored = value(setting);
        if (!setting.apply(m_context, stored))
            continue;
        kDebugToolsLog.info(QStringLiteral("debug setting %1=%2 restored").arg(setting.id, stored));
        m_waiting.removeAll(setting.id);
        changed = true;
    }
    if (m_waiting.isEmpty())
        disconnect(m_waitingForIdle);
    // One signal after the loop covers all the settings that came into force in this pass.
    if (changed)
        emit settingsChanged();
}

} // namespace lumaris::app
