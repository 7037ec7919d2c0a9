/*
 * Builds the services that DebugTools works on, backed by memory stores, a fake clock and API
 * calls that throw, then hands the tools pointers to them. A test prepares the world through its
 * members, store() and addProfile(), calls run() and looks at what changed. Asynchronous work goes
 * through runTask, so these helpers are plain calls for the test.
 */
#include "debug_world.h"

#include <lumaris_base/errors.h>

#include <test_support.h>

namespace lumaris::app::testing {
namespace {

const QString kVersion = QStringLiteral("0.1.12");

// With no co_await or co_return this is an ordinary function, so it throws at the call itself and
// not when the task is awaited. noUsageApi behaves the same way.
QCoro::Task<api::VersionVerdict> noVerdict() { throw StateError(QStringLiteral("no API here")); }

QCoro::Task<api::UsageAnswer> noUsageApi(api::UsageReport) { throw StateError(QStringLiteral("no API here")); }

} // namespace

// Members are initialized in the order the class declares them, not the order listed here, so
// clock, prefs and ledger must be declared ahead of the members built from them.
DebugWorld::DebugWorld(lumaris::testing::FakeClock &fakeClock, Preferences &p)
    : clock(fakeClock), prefs(p), consent(prefs, kVersion, clock), listPrefs(prefs), statsPrefs(prefs),
      updates(noVerdict, prefs, kVersion, clock),
      metrics(QStringLiteral("win"), std::make_shared<MetricsMemoryStore>(), clock),
      stats([] { return std::optional<RunOrigin>(); }, std::make_shared<CountryStatsMemoryStore>()),
      profiles(std::make_shared<ProfileMemoryRepository>(), clock), incoming(IncomingImports::CountLink{}),
      deviceIds(DeviceIdService::kTimeout, {}, [this] { return readGuid(); }, clock), dnsPolicy({}, prefs, {}, clock),
      ledger(std::make_shared<UsageMemoryStore>(), clock, QTimeZone::utc()),
      reporter([] { return true; }, clock.now() - std::chrono::hours(24 * 20), ledger, noUsageApi, prefs, clock,
               [] { return 0; })
{
    lumaris::testing::runTask(stats.load());
    lumaris::testing::runTask(profiles.load());
    lumaris::testing::runTask(ledger.load());
    DebugContext c;
    c.consent = &consent;
    c.countryListPrefs = &listPrefs;
    c.updateChecker = &updates;
    c.vpnController = &vpn;
    c.preferences = &prefs;
    c.metricsRecorder = &metrics;
    c.countryStats = &stats;
    c.statsPrefs = &statsPrefs;
    c.profileStore = &profiles;
    c.incomingImports = &incoming;
    c.deviceIdService = &deviceIds;
    c.dnsPolicyCheck = &dnsPolicy;
    c.usageReporter = &reporter;
    // The state is looked up on each call, so a test can set it after construction; until then a
    // snapshot throws.
    c.stateSnapshot = [this]() -> Json {
        if (!state)
            throw StateError(QStringLiteral("late field 'target' has not been initialized"));
        return *state;
    };
    c.setApiBypass = [this](bool on) { apiBypass = on; };
    c.setReduceMotion = [this](const QString &v) { motion = v; };
    c.copyText = [this](const QString &t) { clipboard = t; };
    c.readMachineGuid = [this] { return readGuid(); };
    c.clock = &clock;
    // The context holds the addresses of members and lambdas capturing this, so the world must
    // stay at one address while the tools are in use.
    tools = std::make_unique<DebugTools>(std::move(c));
}

DebugWorld::~DebugWorld() = default;

QCoro::Task<std::optional<DeviceId>> DebugWorld::readGuid()
{
    if (machineId)
        co_return std::as_const(machineId);
    // Without a machineId the read never finishes: the promise lives in the suspended coroutine
    // and nothing resolves it. This lets a test exercise a read that hangs.
    Promise<std::optional<DeviceId>> never;
    auto waiting = never.future();
    co_return co_await waiting;
}

void DebugWorld::store(const QString &id, const QString &value)
{
    // Writes straight to the preference under the key that stored() reads, without going through
    // the tools.
    lumaris::testing::runTask(prefs.setString(debugPrefKey(id), value));
}

std::optional<QString> DebugWorld::stored(const QString &id) const { return prefs.getString(debugPrefKey(id)); }

Json DebugWorld::run(const QString &id) { return lumaris::testing::runTask(tools->run(id)); }

void DebugWorld::addProfile(int n)
{
    const QByteArray text = "client\nremote 192.0.2." + QByteArray::number(n + 1) + " 1194\n<ca>\nMIIB\n</ca>\n<cert>\nMIIB\n</cert>\n<key>\nMIIB\n</key>\n";
    lumaris::testing::runTask(profiles.add(profiles.checkImport(text), QStringLiteral("p%1").arg(n)));
}

} // namespace lumaris::app::testing
