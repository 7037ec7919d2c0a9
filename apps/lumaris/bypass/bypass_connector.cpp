/*
 * Carries HTTP requests over the physical uplink instead of the tunnel. A BypassClient joins one
 * shared HttpClient, a budget and a cancel token, and passes each request to the connector's
 * send(), which finds the uplink, resolves the host and then makes the attempts in order.
 * Connector and resolver use each other: DNS queries go out through clients made by this same
 * connector, and that recursion ends because the standard resolver URLs have address literals as
 * hosts, which resolve without a query. Clients hold a plain pointer to the connector, so it must
 * outlive them and their requests.
 */
#include "bypass_connector.h"

#include <cerrno>
#include <cstring>

namespace lumaris::app {
namespace {

// A port written in the URL wins: https without one gives 443, http with 8080 gives 8080, and a
// scheme other than https falls back to 80.
int defaultPort(const QUrl &url)
{
    return url.port(url.scheme().toLower() == QLatin1String("https") ? 443 : 80);
}

// Host h at port 443 becomes "h:443:<address>". An IPv6 address goes in brackets, because its own
// colons would otherwise run into the separators.
QString pinnedEntry(const QString &host, int port, const QHostAddress &address)
{
    const QString target = address.protocol() == QAbstractSocket::IPv6Protocol
                               ? QStringLiteral("[%1]").arg(address.toString())
                               : address.toString();
    return QStringLiteral("%1:%2:%3").arg(host).arg(port).arg(target);
}

} // namespace

// Errors outside this list, such as ECONNREFUSED, concern one server address, so send() goes on to
// the next. Zero, meaning no error number, is not a match either.
bool isUplinkBindError(int osErrno)
{
    return osErrno == EADDRNOTAVAIL || osErrno == ENETDOWN || osErrno == ENETUNREACH || osErrno == EHOSTUNREACH
        || osErrno == ENODEV;
}

// --- BypassClient -----------------------------------------------------------------

BypassClient::BypassClient(BypassConnector &connector, Duration budget)
    : m_connector(&connector), m_budget(budget), m_http(std::make_shared<HttpClient>())
{
}

QCoro::Task<HttpResponse> BypassClient::send(HttpRequest request)
{
    // Requests under way keep the client (and its connections) alive.
    const auto self = shared_from_this();
    const std::optional<CancelToken> closed = m_closed;
    const std::shared_ptr<HttpClient> http = m_http;
    co_return co_await m_connector->send(http, std::move(request), m_budget, closed);
}

// Nothing resets the token, so a closed client stays closed: a later send() that gets as far as
// its first attempt is stopped by the check before it.
void BypassClient::close()
{
    m_closed.cancel(QStringLiteral("the HTTP client was closed"));
}

// --- BypassConnector ----------------------------------------------------------------

BypassConnector::Platform BypassConnector::Platform::system()
{
    // `doh` keeps its standard resolvers and `attempt` stays empty, which the connector's
    // constructor replaces with the client's own send.
    Platform p;
    p.routes = std::make_unique<NetlinkRouteTable>();
    p.interfaces = systemInterfaces;
    p.resolver = systemResolver();
    return p;
}

// The resolver's client factory captures `this`, so the connector must stay at one address. The
// factory runs only when a query starts, not during construction.
BypassConnector::BypassConnector(DnsCache &cache, Platform platform, Clock &clock)
    : m_cache(&cache), m_clock(&clock), m_attempt(std::move(platform.attempt)),
      m_chooser(std::move(platform.routes), std::move(platform.interfaces), clock),
      m_resolver(cache, [this] { return httpClient(kDohBudget); }, std::move(platform.doh), std::move(platform.resolver),
                 clock)
{
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // the client and request until the send has finished.
    if (!m_attempt)
        m_attempt = [](std::shared_ptr<HttpClient> client, HttpRequest request,
                       std::optional<CancelToken> cancel) -> QCoro::Task<HttpResponse> {
            co_return co_await client->send(std::move(request), std::move(cancel));
        };
}

std::shared_ptr<BypassClient> BypassConnector::httpClient(Duration budget)
{
    // Must be owned by a shared_ptr: BypassClient::send calls shared_from_this(), which throws for
    // an object that is not.
    return std::make_shared<BypassClient>(*this, budget);
}

QCoro::Task<Uplink> BypassConnector::uplink()
{
    std::optional<Uplink> up;
    try {
        up = co_await m_chooser.current();
    } catch (const SocketError &e) {
        throw BypassUnavailable(QStringLiteral("network interfaces: ") + e.toString());
    }
    if (!up)
        throw BypassUnavailable(QStringLiteral("no physical uplink"));
    co_return *up;
}

QCoro::Task<QList<QHostAddress>> BypassConnector::lookup(QString host)
{
    // The `false` rules out only the system resolver. Literals, "localhost" and cached names are
    // still answered first, without a query.
    try {
        co_return co_await m_resolver.resolve(host, kDohBudget, false);
    } catch (const SocketError &) {
        throw BypassFailed(std::current_exception());
    } catch (const TimeoutError &) {
        throw BypassFailed(std::current_exception());
    }
}

QCoro::Task<HttpResponse> BypassConnector::send(std::shared_ptr<HttpClient> client, HttpRequest request,
                                                Duration budget, std::optional<CancelToken> cancel)
{
    const MonotonicTime started = m_clock->monotonicNow();
    // One start time serves the whole call, so finding the uplink and resolving the name use up
    // the same budget as the attempts.
    const auto elapsed = [this, started] { return m_clock->monotonicNow() - started; };

    const Uplink up = co_await uplink();
    const QString host = request.url.host();
    QList<QHostAddress> addresses;
    try {
        addresses = co_await m_resolver.resolve(host, budget - elapsed());
    } catch (const SocketError &) {
        throw BypassFailed(std::current_exception());
    } catch (const TimeoutError &) {
        throw BypassFailed(std::current_exception());
    }

    const int port = defaultPort(request.url);
    std::exception_ptr last;
    const int count = int(addresses.size());
    for (int i = 0; i < count; ++i) {
        const Duration left = budget - elapsed();
        if (left < Duration(1))
            break;
        const QHostAddress address = addresses[i];
        // Loopback servers (development and tests) are reached as they are.
        const bool loopback = address.isLoopback();
        // Time left is split evenly over the addresses still to try, and worked out anew each
        // round so that a quick failure passes its unused time on. With 9 s and three addresses
        // the first gets 3 s; if it is refused after 1 s, the second gets 8 / 2 = 4 s. The last
        // one gets all that remains.
        const Duration share(left.count() / (count - i));

        // Each attempt consumes its request, so the original is copied and stays intact for the
        // next address.
        HttpRequest attempt = request;
        attempt.pinnedAddresses = {pinnedEntry(host, port, address)};
        attempt.sourceAddress = loopback ? QString() : up.address.toString();
        attempt.bindDevice = loopback ? QString() : up.name;
        // The caller's own connect limit can shorten the share but not extend it; zero counts as
        // no limit set.
        attempt.connectTimeout = request.connectTimeout > Duration::zero() ? std::min(request.connectTimeout, share) : share;
        // Checked in every round, so closing the client between two attempts opens no further
        // connection.
        if (cancel && cancel->isCancelled())
            throw CancelledException(cancel->reason());
        try {
            auto sending = m_attempt(client, std::move(attempt), cancel);
            co_return co_await std::move(sending);
        } catch (const HttpError &e) {
            last = std::current_exception();
            if (e.kind() == HttpFailure::cancelled || (cancel && cancel->isCancelled()) || e.requestSent())
                throw; // closed, or the request may have reached the server: it is the answer
            // Some bind failures are recognised only by their text. The remaining addresses would
            // be bound to the same uplink, so the loop ends here, and the chooser forgets its
            // choice so that it is not reused for the next request.
            if (isUplinkBindError(e.osErrno) || e.detail().contains(QStringLiteral("Bind failed"))) {
                m_chooser.forget();
                const QString why =
                    e.osErrno != 0 ? QString::fromLocal8Bit(std::strerror(e.osErrno)) : e.detail();
                throw BypassUnavailable(QStringLiteral("uplink %1 %2: %3").arg(up.name, up.address.toString(), why));
            }
            // Refused, reset, timed out or a failed TLS handshake: the next address.
        }
    }
    // The cause reported is that of the latest failed attempt, not the first.
    if (last)
        throw BypassFailed(last);
    // Reached when no attempt was made, because the budget was gone before the first one or there
    // was no address to try.
    throw BypassFailed(std::make_exception_ptr(TimeoutError(budget, QStringLiteral("bypass: connect budget spent"))));
}

} // namespace lumaris::app
