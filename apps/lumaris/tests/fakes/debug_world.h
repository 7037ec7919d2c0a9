#pragma once
// The debug tools over the app's real stores and services, all in memory,
// with a fake VPN controller and the process-wide values, the clipboard and
// the machine-id read recorded here.

#include "fake_debug_vpn.h"

#include <core/consent.h>
#include <core/preferences.h>
#include <core/update_checker.h>
#include <countries/country_list_prefs.h>
#include <debug/debug_tools.h>
#include <diagnostics/dns_policy_check.h>
#include <metrics/metrics_recorder.h>
#include <metrics/metrics_store.h>
#include <metrics/usage_ledger.h>
#include <metrics/usage_reporter.h>
#include <profiles/incoming_imports.h>
#include <profiles/profile_store.h>
#include <stats/country_stats.h>
#include <stats/stats_prefs.h>

#include <fake_clock.h>

#include <memory>
#include <optional>

namespace lumaris::app::testing {

struct DebugWorld {
    DebugWorld(lumaris::testing::FakeClock &clock, Preferences &prefs);
    ~DebugWorld();

    // What a stored "debug.<id>" holds.
    void store(const QString &id, const QString &value);
    std::optional<QString> stored(const QString &id) const;
    // Runs an action to its end.
    Json run(const QString &id);
    // Adds a client profile named "p<n>".
    void addProfile(int n);

    lumaris::testing::FakeClock &clock;
    Preferences &prefs;
    FakeDebugVpn vpn;
    Consent consent;
    CountryListPrefs listPrefs;
    StatsPrefs statsPrefs;
    UpdateChecker updates;
    MetricsRecorder metrics;
    CountryStats stats;
    ProfileStore profiles;
    IncomingImports incoming;
    DeviceIdService deviceIds;
    DnsPolicyCheck dnsPolicy;
    UsageLedger ledger;
    UsageReporter reporter;

    bool apiBypass = true;
    QString motion = QStringLiteral("off");
    QString clipboard;
    // The automation target's state; none: the target does not exist yet.
    std::optional<Json> state = Json{{"phase", "idle"}};
    // The machine id a fresh read finds; none: the read never ends.
    std::optional<DeviceId> machineId =
        DeviceId{DeviceIdKind::machineGuid, QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")};
    std::unique_ptr<DebugTools> tools;

private:
    QCoro::Task<std::optional<DeviceId>> readGuid();
};

} // namespace lumaris::app::testing
