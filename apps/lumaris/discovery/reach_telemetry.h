#pragma once
// The telemetry of the API's reach: how requests went while a tunnel was up,
// and how each base search ended.

#include "base_discovery.h"
#include "bypass/api_http_transport.h"

#include <lumaris_api/api_client.h>

namespace lumaris::app {

// "bypass" {route, reason}.
void countBypass(api::TelemetrySink &sink, BypassRoute route, const QString &reason);
// "base_search" {result, trigger, sticky}, "base_search_time" {result} in
// seconds, "base_probe" {outcome} per probe, "base_clock_off" when a
// server's clock is off.
void reportBaseSearch(api::TelemetrySink &sink, const SearchReport &report);

} // namespace lumaris::app
