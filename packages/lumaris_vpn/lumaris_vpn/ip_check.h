#pragma once
// Which public IP address the machine shows: ask HTTPS echo endpoints in
// order within a budget and take the first IPv4 address one reports.

#include "cancel.h"
#include "vpn_enums.h"

#include <lumaris_base/clock.h>
#include <lumaris_base/http_client.h>
#include <lumaris_base/json.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace lumaris::vpn {

// Sends one request; the default opens a fresh HttpClient per request and
// closes it at once, so no connection is kept for reuse.
using IpCheckSender = std::function<QCoro::Task<HttpResponse>(HttpRequest, std::optional<CancelToken>)>;

// The echo endpoints: `literal` ones are addressed by IPv4 literal and answer
// "/cdn-cgi/trace" lines (one is "ip=<address>"); `hostname` ones are reached
// by name and answer the address as text, proving name resolution too.
struct IpCheckEndpoints {
    QStringList literal;
    QStringList hostname;
    // Extra trust anchors and pinned addresses for every request (tests
    // address loopback services by name with a throw-away CA).
    QString caFile;
    QStringList pinnedAddresses;
    // How requests are sent; none sends with a fresh HttpClient.
    IpCheckSender sender;

    // The URLs that a mode asks, in order.
    QStringList urls(IpCheckMode mode) const;
    // The public endpoints the app uses.
    static IpCheckEndpoints standard();
};

struct IpCheckResult {
    std::optional<QString> ip;
    std::optional<QString> via; // the URL that gave the address
    QStringList errors;         // one per endpoint that failed before the answer
    qint64 ms = 0;

    // {"ip" (or null), "via" (when set), "ms", "errors" (when not empty)}.
    Json toJson() const;
    // "<ip> via <via> (<ms>ms)", or "none (<ms>ms: <errors joined by "; ">)".
    QString toString() const;
};

// The time each endpoint gets: the budget split evenly, but at least 3 s
// (or the whole budget when that is shorter).
Duration perEndpointTimeout(Duration budget, int endpoints);

// The first IPv4 address of an echo answer: lines trimmed, an "ip=" prefix
// dropped. Only valid addresses count (no group above 255).
std::optional<QString> parseEchoIp(const QString &body);

// Asks the mode's endpoints in order within the budget. Network failures
// become error texts, never errors; a fired token aborts the request in
// flight and raises CancelledException.
QCoro::Task<IpCheckResult> runIpCheck(IpCheckEndpoints endpoints, Duration budget, IpCheckMode mode = IpCheckMode::any,
                                      std::optional<CancelToken> cancel = std::nullopt, Clock &clock = systemClock());

} // namespace lumaris::vpn
