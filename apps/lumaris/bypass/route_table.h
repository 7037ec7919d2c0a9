#pragma once
// The routing question behind the uplink choice: which route would carry
// traffic from one interface to an address, at what metric, and from which
// source address. The platform's routing table answers it; tests use a fake.

#include <QHostAddress>

#include <optional>

namespace lumaris::app {

struct RouteChoice {
    qint64 metric = 0;
    QHostAddress source;
};

class RouteTable {
public:
    virtual ~RouteTable() = default;
    // The best route from interface `index` to the IPv4 `destination`, or
    // none when there is none through that interface. Raises
    // BypassUnavailable when the routing table cannot be asked at all.
    virtual std::optional<RouteChoice> bestRoute(int index, const QHostAddress &destination) = 0;
};

// The kernel's routing table over a NETLINK_ROUTE socket. The route must
// exist in the table (RTM_F_FIB_MATCH: for a plain lookup with an output
// interface the kernel makes up an on-link route for any device) and leave
// through `index`; its RTA_PRIORITY is the metric (routes carry the whole
// metric here; there is no separate interface metric). The source is what
// a plain lookup through that interface would pick (RTA_PREFSRC).
class NetlinkRouteTable final : public RouteTable {
public:
    std::optional<RouteChoice> bestRoute(int index, const QHostAddress &destination) override;
};

} // namespace lumaris::app
