/*
 * Sends each API request either through a normal client or through one that goes around the
 * tunnel, with the tunnel as second choice. send reads the current route state, lets onRoute
 * replace both clients if it changed, applies the configured limits and then picks the way. Both
 * clients and the set of blocked hosts belong to one route state, so they are replaced or emptied
 * together. A running request holds its own references to the clients it uses and is not disturbed
 * by a later change.
 */
#include "api_http_transport.h"

#include <lumaris_base/log.h>

namespace lumaris::app {
namespace {

const Logger kApiHttpTransportLog(QStringLiteral("app.bypass"));

} // namespace

QString bypassRouteName(BypassRoute route)
{
    switch (route) {
    case BypassRoute::bypass: return QStringLiteral("bypass");
    case BypassRoute::fallback: return QStringLiteral("fallback");
    case BypassRoute::tunnel: return QStringLiteral("tunnel");
    }
    // Reached only for a value outside the enumerators; without a default label the compiler can
    // warn when a new one is not handled above.
    return QStringLiteral("bypass");
}

QString RouteState::toString() const
{
    return QStringLiteral("(%1, %2)").arg(key.value_or(QStringLiteral("none")),
                                          up ? QStringLiteral("true") : QStringLiteral("false"));
}

ApiHttpTransport::ApiHttpTransport(Options options) : m_options(std::move(options)) {}

Duration ApiHttpTransport::bypassBudget() const
{
    // The setting can only shorten the budget: 10 s gives 3 s, 1 s stays 1 s.
    return m_options.connectionTimeout ? std::min(*m_options.connectionTimeout, kBypassBudget) : kBypassBudget;
}

void ApiHttpTransport::count(BypassRoute route, const QString &reason) const
{
    if (m_options.onBypass)
        m_options.onBypass(route, reason);
}

void ApiHttpTransport::onRoute(const RouteState &state)
{
    if (m_route && *m_route == state)
        return;
    if (m_route)
        kApiHttpTransportLog.fine(QStringLiteral("tunnel/route changed to %1: fresh connections").arg(state.toString()));
    m_route = state;
    m_knownBlocked.clear();
    // The old clients are only let go: requests under way finish on them.
    m_normal = std::make_shared<HttpClient>();
    // Null without a connector. send then never counts the tunnel as up, so it does not reach the
    // code that uses this pointer.
    m_bypass = m_options.connector ? m_options.connector->httpClient(bypassBudget()) : nullptr;
}

QCoro::Task<api::PostResult> ApiHttpTransport::post(QUrl url, QByteArray envelope, Duration timeout,
                                                    qint64 maxResponseBytes, bool repeatable)
{
    HttpRequest request = api::envelopeRequest(std::move(url), std::move(envelope), timeout, maxResponseBytes, repeatable);
    HttpResponse response = co_await send(std::move(request));
    co_return api::PostResult{response.status, std::move(response.body)};
}

void ApiHttpTransport::close() { m_closing.cancel(QStringLiteral("the app is quitting")); }

QCoro::Task<HttpResponse> ApiHttpTransport::send(HttpRequest request)
{
    m_closing.throwIfCancelled();
    const bool up = m_options.connector && m_options.tunnelUp && m_options.tunnelUp();
    RouteState state;
    state.key = m_options.routeKey ? m_options.routeKey() : std::nullopt;
    state.up = up;
    // Must come before the clients are read below: the first call creates them.
    onRoute(state);

    // The option only tightens the limit: with 5 s set, a request asking for 10 s gets 5 s and one
    // asking for 3 s keeps it. Zero or less counts as no limit of its own and takes the option.
    if (m_options.connectionTimeout && (request.connectTimeout <= Duration::zero()
                                        || *m_options.connectionTimeout < request.connectTimeout))
        request.connectTimeout = *m_options.connectionTimeout;
    if (m_options.certificateHook)
        request.certificateHook = m_options.certificateHook;
    if (!m_options.caFile.isEmpty())
        request.caFile = m_options.caFile;

    // The clients of this route state; a route change while the request
    // runs leaves them to it.
    const std::shared_ptr<HttpClient> normal = m_normal;
    // Named first: GCC 12 mishandles class temporaries inside co_await.
    const std::optional<CancelToken> closing = m_closing;
    if (!up)
        co_return co_await normal->send(std::move(request), closing);

    // Envelopes are always whole in memory, so every request here can be
    // sent a second time: the copy goes through the tunnel when the bypass
    // could not send the first.
    const QString host = request.url.host();
    if (m_knownBlocked.contains(host)) {
        count(BypassRoute::tunnel, QStringLiteral("known_blocked"));
        co_return co_await normal->send(std::move(request), closing);
    }
    HttpRequest copy = request;
    // Besides keeping the client alive, this reference shows later whether the route changed:
    // while it is held, a new client cannot have the same address.
    const std::shared_ptr<BypassClient> bypass = m_bypass;
    // co_await is not allowed inside a catch handler, so the handlers only note what happened and
    // the second sending starts after them.
    std::exception_ptr failed;
    bool unavailable = false;
    try {
        // The bypass client is given no cancel token, unlike the normal one, so guard ties this
        // sending to close().
        QCoro::Task<HttpResponse> sending = m_closing.guard(bypass->send(std::move(request)));
        HttpResponse response = co_await std::move(sending);
        // Any response counts as ok, whatever its HTTP status; only the two exceptions caught
        // below lead to a second sending.
        count(BypassRoute::bypass, QStringLiteral("ok"));
        co_return response;
    } catch (const BypassUnavailable &e) {
        kApiHttpTransportLog.warning(QStringLiteral("%1; %2 goes through the tunnel").arg(e.toString(), host));
        unavailable = true;
    } catch (const BypassFailed &e) {
        kApiHttpTransportLog.warning(QStringLiteral("%1; %2 goes through the tunnel for this phase").arg(e.toString(), host));
        failed = e.cause();
    }
    // The host is not remembered in this case, so the next request tries the bypass again.
    if (unavailable) {
        count(BypassRoute::fallback, QStringLiteral("unavailable"));
        co_return co_await normal->send(std::move(copy), closing);
    }
    // The route state may have changed meanwhile: only a host of the
    // current state is remembered.
    if (bypass == m_bypass && m_knownBlocked.size() < kKnownBlockedLimit)
        m_knownBlocked.insert(host);
    // Once 64 hosts are remembered, further ones still fall back like this but try the bypass
    // first each time.
    count(BypassRoute::fallback, QStringLiteral("blocked"));
    try {
        co_return co_await normal->send(std::move(copy), closing);
    } catch (const std::exception &) {
    }
    // Reached when the tunnel attempt threw as well: the caller gets the cause of the bypass
    // failure, not the second error.
    std::rethrow_exception(failed);
}

} // namespace lumaris::app
