/*
 * Turns bypass events and finished base searches into counters and one duration on the sink it is
 * given. Both functions keep no state, and labels are passed as text.
 */
#include "reach_telemetry.h"

namespace lumaris::app {

void countBypass(api::TelemetrySink &sink, BypassRoute route, const QString &reason)
{
    sink.count(QStringLiteral("bypass"), {{QStringLiteral("route"), bypassRouteName(route)}, {QStringLiteral("reason"), reason}});
}

void reportBaseSearch(api::TelemetrySink &sink, const SearchReport &report)
{
    // The same label goes to the counter and the duration, so the two can be compared by result.
    const QString result = report.result.winner ? QStringLiteral("found") : QStringLiteral("exhausted");
    sink.count(QStringLiteral("base_search"), {{QStringLiteral("result"), result},
                                              {QStringLiteral("trigger"), baseTriggerName(report.trigger)},
                                              {QStringLiteral("sticky"), report.sticky ? QStringLiteral("true")
                                                                                       : QStringLiteral("false")}});
    // The sink gets seconds with millisecond resolution: 1234 ms is recorded as 1.234.
    sink.record(QStringLiteral("base_search_time"), {{QStringLiteral("result"), result}},
                double(wholeMillis(report.result.elapsed)) / 1000.0);
    // Adds one count per probe, so a search with three probes counts three outcomes.
    for (const ProbeResult &p : report.result.probes)
        sink.count(QStringLiteral("base_probe"), {{QStringLiteral("outcome"), probeOutcomeName(p.outcome)}});
    if (report.result.clockOff())
        sink.count(QStringLiteral("base_clock_off"), {});
}

} // namespace lumaris::app
