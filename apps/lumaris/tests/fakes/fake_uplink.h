#pragma once
// The uplink's platform parts for tests: a routing table and an interface
// list the test writes, and a bypass platform that uses them with DNS over
// HTTPS stand-ins and a system resolver that never leaves the process.

#include "bypass/bypass_connector.h"
#include "bypass/route_table.h"

#include <QHash>
#include <QHostAddress>

#include <memory>
#include <optional>

namespace lumaris::testing {

class FakeRouteTable final : public app::RouteTable {
public:
    struct State {
        QHash<int, app::RouteChoice> routes; // by interface index; absent: no route
        bool unavailable = false;            // raise BypassUnavailable
        int questions = 0;
    };
    explicit FakeRouteTable(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::optional<app::RouteChoice> bestRoute(int index, const QHostAddress &destination) override;

private:
    std::shared_ptr<State> m_state;
};

// Names the fake system resolver knows; anything else fails as a lookup
// error. No lookup ever leaves the process.
struct FakeNames {
    QHash<QString, QList<QHostAddress>> answers;
    int lookups = 0;
    // Never answers (the caller's time limit ends the wait).
    bool hang = false;
};
app::SystemResolver fakeResolver(std::shared_ptr<FakeNames> names);

// One physical uplink "eth0" (#2, 192.0.2.10, metric 10) and whatever the
// state holds besides.
struct FakeUplinkWorld {
    std::shared_ptr<FakeRouteTable::State> routes = std::make_shared<FakeRouteTable::State>();
    std::shared_ptr<QList<app::NetworkInterfaceInfo>> interfaces = std::make_shared<QList<app::NetworkInterfaceInfo>>();
    std::shared_ptr<FakeNames> names = std::make_shared<FakeNames>();

    FakeUplinkWorld();
    // The platform of a connector over this world; DoH goes to `doh`.
    app::BypassConnector::Platform platform(app::DohEndpoints doh = {}, app::BypassConnector::Attempt attempt = {}) const;
};

} // namespace lumaris::testing
