/*
 * Answers route, interface and name questions from state the test can edit at any time.
 * FakeUplinkWorld owns that state through shared pointers and platform() hands the same pointers
 * on, so a connector sees later edits and the test sees the counters.
 */
#include "fake_uplink.h"

#include "bypass/bypass_errors.h"

namespace lumaris::testing {

std::optional<app::RouteChoice> FakeRouteTable::bestRoute(int index, const QHostAddress &)
{
    // Counted first, so questions that fail or find no route are included.
    ++m_state->questions;
    if (m_state->unavailable)
        throw app::BypassUnavailable(QStringLiteral("netlink: socket: Address family not supported by protocol"));
    auto it = m_state->routes.find(index);
    if (it == m_state->routes.end())
        return std::nullopt;
    return *it;
}

app::SystemResolver fakeResolver(std::shared_ptr<FakeNames> names)
{
    return [names](QString host) -> QCoro::Task<QList<QHostAddress>> {
        ++names->lookups;
        if (names->hang) {
            // The promise lives in the coroutine's frame and is never fulfilled, so the wait stays
            // open.
            Promise<QList<QHostAddress>> never;
            const auto waiting = never.future();
            co_return co_await waiting;
        }
        auto it = names->answers.find(host);
        // A name listed with no addresses is different: it returns an empty list.
        if (it == names->answers.end())
            throw app::hostLookupFailed(host, QStringLiteral("Name or service not known"));
        co_return *it;
    };
}

FakeUplinkWorld::FakeUplinkWorld()
{
    interfaces->append(app::NetworkInterfaceInfo{2, QStringLiteral("eth0"), {QHostAddress(QStringLiteral("192.0.2.10"))}});
    // Key 2 is the index of eth0 above; the two must match for the uplink to have a route.
    routes->routes.insert(2, app::RouteChoice{10, QHostAddress(QStringLiteral("192.0.2.10"))});
}

app::BypassConnector::Platform FakeUplinkWorld::platform(app::DohEndpoints doh, app::BypassConnector::Attempt attempt) const
{
    app::BypassConnector::Platform p;
    p.routes = std::make_unique<FakeRouteTable>(routes);
    p.interfaces = [list = interfaces] { return *list; };
    p.resolver = fakeResolver(names);
    p.doh = std::move(doh);
    p.attempt = std::move(attempt);
    return p;
}

} // namespace lumaris::testing
