#pragma once
// Connections around the tunnel. For one request the connector finds the
// uplink, resolves the server with DNS over HTTPS, and tries its addresses
// one after another within a fixed budget, each attempt bound to the
// uplink's device and source address, pinned to that address and given its
// share of the budget as connect limit. It stops at the first attempt that
// sent the request: from then on the answer or the error is the request's.

#include "bypass_errors.h"
#include "dns_over_https.h"
#include "uplink_chooser.h"

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>
#include <lumaris_base/http_client.h>

#include <functional>
#include <memory>
#include <optional>

namespace lumaris::app {

class BypassConnector;

// An HTTP client whose requests go around the tunnel through the connector.
// Requests under way keep it alive; `close` ends them (CancelledException).
class BypassClient : public std::enable_shared_from_this<BypassClient> {
public:
    BypassClient(BypassConnector &connector, Duration budget);
    QCoro::Task<HttpResponse> send(HttpRequest request);
    void close();
    Duration budget() const { return m_budget; }

private:
    BypassConnector *m_connector;
    Duration m_budget;
    std::shared_ptr<HttpClient> m_http;
    CancelToken m_closed;
};

class BypassConnector {
public:
    static constexpr Duration kDohBudget = std::chrono::seconds(2);

    // One connection attempt: the request as prepared for one address. The
    // product sends it with the client; tests watch or replace it.
    using Attempt = std::function<QCoro::Task<HttpResponse>(std::shared_ptr<HttpClient> client, HttpRequest request,
                                                            std::optional<CancelToken> cancel)>;

    // What the connector takes from the platform; tests replace parts.
    struct Platform {
        std::unique_ptr<RouteTable> routes;
        InterfaceLister interfaces;
        SystemResolver resolver;
        DohEndpoints doh = DohEndpoints::standard();
        Attempt attempt; // none: the client's own send
        static Platform system();
    };

    BypassConnector(DnsCache &cache, Platform platform, Clock &clock = systemClock());
    BypassConnector(const BypassConnector &) = delete;
    BypassConnector &operator=(const BypassConnector &) = delete;

    // A client whose connections go around the tunnel within `budget` each.
    std::shared_ptr<BypassClient> httpClient(Duration budget);

    // The uplink; BypassUnavailable "no physical uplink" or "network
    // interfaces: <error>"; the routing table's BypassUnavailable unchanged.
    QCoro::Task<Uplink> uplink();
    // DNS over HTTPS only, within 2 s; lookup failures become BypassFailed.
    QCoro::Task<QList<QHostAddress>> lookup(QString host);

    // One request around the tunnel (see the class comment). Raises
    // BypassUnavailable (the uplink is gone or cannot be bound: forgotten),
    // BypassFailed (nothing was sent), CancelledException, or the request's
    // own error once it was sent.
    QCoro::Task<HttpResponse> send(std::shared_ptr<HttpClient> client, HttpRequest request, Duration budget,
                                   std::optional<CancelToken> cancel = std::nullopt);

    UplinkChooser &chooser() { return m_chooser; }
    DnsOverHttpsResolver &resolver() { return m_resolver; }
    DnsCache &cache() { return *m_cache; }

private:
    DnsCache *m_cache;
    Clock *m_clock;
    Attempt m_attempt;
    UplinkChooser m_chooser;
    DnsOverHttpsResolver m_resolver;
};

// Errors of an attempt that say the uplink cannot be used at all (its
// address or device is gone, or nothing routes from it).
bool isUplinkBindError(int osErrno);

} // namespace lumaris::app
