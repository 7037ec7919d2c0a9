/*
 * Takes one snapshot of the tunnel state, exit address and base server, then awaits a ping, a
 * probe of the base server and a probe of each other host, one after the other. Every answer is
 * judged against that same snapshot, and mergeBypassVerdict folds the single verdicts into the
 * overall one. Without a base server the check ends before anything is awaited.
 */
#include "automation_hooks.h"

#include "discovery/bypass_verdict.h"

#include <lumaris_base/errors.h>

namespace lumaris::app {
namespace {

// An absent value becomes JSON null, so a reader can tell "no path known" from "direct".
Json viaName(const std::optional<api::PingVia> &via)
{
    if (!via)
        return nullptr;
    return *via == api::PingVia::vpn ? "vpn" : "direct";
}

// A probe that did not end in ok counts as failed, whatever address or path it carries; only an ok
// one is compared with the exit address.
BypassVerdict probeVerdict(const ProbeResult &probe, const std::optional<QString> &exit, bool up)
{
    return probe.outcome == ProbeOutcome::ok ? bypassVerdictOf(exit, probe.ip, up, probe.via) : BypassVerdict::failed;
}

} // namespace

QCoro::Task<Json> AutomationHooks::checkBypass() const
{
    // 1.
    const std::optional<QUrl> base = baseServer ? baseServer() : std::nullopt;
    // The hooks may be unset: a missing tunnelUp reads as tunnel down, a missing exitIp as no exit
    // address.
    const bool up = tunnelUp && tunnelUp();
    const std::optional<QString> exit = exitIp ? exitIp() : std::nullopt;
    Json result{{"kind", kind.toStdString()}, {"tunnel_up", up}, {"exit_ip", toJsonOrNull(exit)}};
    // 2.
    if (!base) {
        result["verdict"] = "failed";
        result["error"] = "no base server yet";
        co_return result;
    }
    // 3. A failing ping is part of the answer.
    Json apiPart;
    // Starts as failed so that a ping that throws still enters the merge below as a failure.
    BypassVerdict apiVerdict = BypassVerdict::failed;
    try {
        // Tasks are named before they are awaited (docs/coroutines.md).
        QCoro::Task<api::PingAnswer> pinging = ping(*base);
        const api::PingAnswer answer = co_await std::move(pinging);
        apiVerdict = bypassVerdictOf(exit, answer.ip, up, answer.via);
        apiPart = Json{{"via", viaName(answer.via)}, {"ip", toJsonOrNull(answer.ip)},
                       {"verdict", bypassVerdictName(apiVerdict).toStdString()}};
    } catch (const std::exception &e) {
        apiPart = Json{{"error", describeError(e).toStdString()}, {"verdict", "failed"}};
    }
    // 4.
    QCoro::Task<ProbeResult> probing = probe(*base);
    const ProbeResult baseProbe = co_await std::move(probing);
    const BypassVerdict baseVerdict = probeVerdict(baseProbe, exit, up);
    // 5.
    BypassVerdict overall = mergeBypassVerdict(apiVerdict, baseVerdict);
    // 6.
    Json hostList = Json::array();
    const QList<QUrl> configured = hosts ? hosts() : QList<QUrl>();
    for (const QUrl &host : configured) {
        // The base server's result is reused when it is listed among the hosts. With base A and
        // hosts A and B, two probes run in all: A above and B here.
        ProbeResult h = baseProbe;
        if (host != *base) {
            QCoro::Task<ProbeResult> probingHost = probe(host);
            h = co_await std::move(probingHost);
        }
        const BypassVerdict v = probeVerdict(h, exit, up);
        hostList.push_back(Json{{"host", host.toString().toStdString()},
                                {"outcome", probeOutcomeName(h.outcome).toStdString()},
                                {"via", viaName(h.via)},
                                {"ip", toJsonOrNull(h.ip)},
                                {"verdict", bypassVerdictName(v).toStdString()}});
        overall = mergeBypassVerdict(overall, v);
    }
    // 7.
    result["base"] = base->toString().toStdString();
    result["api"] = std::move(apiPart);
    result["probe"] = Json{{"outcome", probeOutcomeName(baseProbe.outcome).toStdString()},
                           {"via", viaName(baseProbe.via)},
                           {"ip", toJsonOrNull(baseProbe.ip)},
                           {"verdict", bypassVerdictName(baseVerdict).toStdString()}};
    result["hosts"] = std::move(hostList);
    result["verdict"] = bypassVerdictName(overall).toStdString();
    co_return result;
}

} // namespace lumaris::app
