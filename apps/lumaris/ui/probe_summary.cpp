/*
 * Turns the outcomes of one race of probes into the rows and tips of a summary. One pass counts
 * outcomes by family; two more find whether every probe lacked a route and how far the clock is
 * off. Those findings choose the rows, then the tips, and standard tips fill the places left.
 */
#include "probe_summary.h"

#include <array>
#include <cstdlib>

namespace lumaris::app {
namespace {

// A server clock this far off breaks certificate checks.
constexpr Duration kClockOffLimit = std::chrono::seconds(300);
constexpr int kMaxTips = 3;
constexpr std::array<const char *, 5> kStandardTips{"tip_switch_network", "tip_wifi_login", "tip_other_vpn", "tip_wait",
                                                    "tip_dns"};

} // namespace

ProbeSummary summarizeProbes(const RaceResult &race, int failedSearches)
{
    // 1.
    std::array<int, 6> counts{};
    bool certTime = false;
    for (const auto &r : race.probes) {
        // The family's value is the index, unchecked, so a family numbered 6 or above needs a
        // larger array.
        counts[size_t(probeFamilyOf(r.outcome))] += 1;
        certTime = certTime || r.outcome == ProbeOutcome::certNotYetValid || r.outcome == ProbeOutcome::certExpired;
    }
    const auto count = [&](ProbeFamily f) { return counts[size_t(f)]; };
    // 2.
    bool offline = !race.probes.isEmpty();
    // An empty race starts false and stays so; otherwise one outcome other than noRoute clears it.
    for (const auto &r : race.probes)
        offline = offline && r.outcome == ProbeOutcome::noRoute;
    // 3.
    bool clockOff = false;
    Duration shown{0};
    for (const auto &r : race.probes) {
        if (!r.clockOffset)
            continue;
        const Duration magnitude(std::llabs(r.clockOffset->count()));
        clockOff = clockOff || magnitude > kClockOffLimit;
        if (magnitude > shown)
            shown = magnitude;
    }
    // 4.
    ProbeSummary s;
    s.rows << ProbeRow{QStringLiteral("row_checked"), {}, race.candidateCount, QStringLiteral("total"), false};
    if (clockOff) {
        // The largest offset is shown, so here it exceeds 300 s; the cast drops the remainder, and
        // 359 s gives 5 minutes.
        const qint64 minutes = std::chrono::duration_cast<std::chrono::minutes>(shown).count();
        s.rows << ProbeRow{QStringLiteral("row_clock"), {{QStringLiteral("minutes"), QString::number(minutes)}},
                           std::nullopt, QStringLiteral("n"), true};
    }
    if (offline) {
        s.rows << ProbeRow{QStringLiteral("row_offline"), {}, std::nullopt, QStringLiteral("n"), true};
    } else {
        const std::pair<ProbeFamily, const char *> familyRows[] = {
            {ProbeFamily::network, "row_network"}, {ProbeFamily::dns, "row_dns"}, {ProbeFamily::tls, "row_tls"},
            {ProbeFamily::answer, "row_answer"},   {ProbeFamily::skipped, "row_skipped"}};
        for (const auto &[family, key] : familyRows)
            if (count(family) > 0)
                s.rows << ProbeRow{QLatin1String(key), {}, count(family), QStringLiteral("n"), true};
    }
    // 5.
    QStringList tips;
    // A certificate date error alone earns the tip, without a clock row, as it measures no offset.
    if (clockOff || certTime)
        tips << QStringLiteral("tip_clock");
    if (offline)
        tips << QStringLiteral("tip_offline");
    if (count(ProbeFamily::tls) > 0)
        tips << QStringLiteral("tip_intercept");
    if (count(ProbeFamily::dns) > 0)
        tips << QStringLiteral("tip_dns");
    if (count(ProbeFamily::answer) > 0)
        tips << QStringLiteral("tip_wifi_login");
    // 6.
    const int k = std::max(failedSearches - 1, 0) % int(kStandardTips.size());
    // Failures rotate the start: 0 or 1 begins at tip_switch_network, 3 gives k = 2 and begins at
    // tip_other_vpn, 6 wraps to the first. Tips chosen above are not repeated and, coming first,
    // outlast these in the cut to kMaxTips.
    for (size_t i = 0; i < kStandardTips.size(); ++i) {
        const QString tip = QLatin1String(kStandardTips[(i + k) % kStandardTips.size()]);
        if (!tips.contains(tip))
            tips << tip;
    }
    // 7.
    s.tips = tips.mid(0, kMaxTips);
    return s;
}

} // namespace lumaris::app
