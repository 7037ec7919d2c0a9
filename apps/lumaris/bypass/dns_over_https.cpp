/*
 * Finds IPv4 addresses for hosts that must be reached outside the tunnel. resolve() tries the
 * cheap answers first (literal, "localhost", DnsCache), then query(), which runs dohRequest()
 * against both resolvers and takes the first success, and finally the system resolver if the
 * caller allows it. Each query gets its own BypassClient from the factory, and closing that client
 * is what stops the slower request. The resolver only reads the cache; filling it through put() is
 * left to others.
 */
#include "dns_over_https.h"

#include "bypass_connector.h"
#include "bypass_errors.h"

#include <lumaris_api/json_reader.h>
#include <lumaris_base/json.h>
#include <lumaris_base/log.h>

#include <QCoreApplication>
#include <QHostInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUrlQuery>

namespace lumaris::app {
namespace {

const Logger kDnsOverHttpsLog(QStringLiteral("app.bypass"));

// A dotted quad and nothing else (no "127.1" shorthand, no IPv6). A group
// with a leading zero is refused: address parsers read it as octal
// ("010.0.0.1" is 8.0.0.1), so the address used would not be the one written.
std::optional<QHostAddress> strictIpv4(const QString &text)
{
    // The pattern limits a group to three digits, not to 255, so 256 to 999 still match and are
    // refused in the loop.
    static const QRegularExpression quad(QRegularExpression::anchoredPattern(
        QStringLiteral("(0|[1-9]\\d{0,2})\\.(0|[1-9]\\d{0,2})\\.(0|[1-9]\\d{0,2})\\.(0|[1-9]\\d{0,2})")));
    const auto m = quad.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    quint32 address = 0;
    for (int i = 1; i <= 4; ++i) {
        const int group = m.captured(i).toInt();
        if (group > 255)
            return std::nullopt;
        // Groups 1, 2, 3 and 4 build up 0x01020304, the host byte order that QHostAddress takes.
        address = (address << 8) | quint32(group);
    }
    return QHostAddress(address);
}

// Keeps the order. The result may be empty for a host that has only IPv6 addresses, so callers
// check for that.
QList<QHostAddress> ipv4Only(const QList<QHostAddress> &addresses)
{
    QList<QHostAddress> out;
    for (const QHostAddress &a : addresses)
        if (a.protocol() == QAbstractSocket::IPv4Protocol)
            out << a;
    return out;
}

} // namespace

// --- DnsCache -----------------------------------------------------------------

DnsCache::DnsCache(Clock &clock, int capacity, Duration lifetime)
    : m_clock(&clock), m_capacity(capacity), m_lifetime(lifetime)
{
}

std::optional<QList<QHostAddress>> DnsCache::get(const QString &host)
{
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->host != host)
            continue;
        // An entry exactly as old as the lifetime still counts. Reading does not renew the age or
        // the place in the list.
        if (m_clock->bootNow() - it->stored > m_lifetime) {
            // Erasing invalidates the iterator, so the loop must be left at once; put() keeps one
            // entry per host, so there is no second match to look for.
            m_entries.erase(it);
            return std::nullopt;
        }
        return it->addresses;
    }
    return std::nullopt;
}

void DnsCache::put(const QString &host, const QList<QHostAddress> &addresses)
{
    if (addresses.isEmpty())
        return;
    // Removing the old entry before appending keeps hosts unique and the list ordered by age,
    // which is why dropping from the front evicts the oldest. It also means that refreshing a
    // known host in a full cache evicts nobody, while a 65th host in a cache of 64 pushes out the
    // first.
    m_entries.remove_if([&host](const Entry &e) { return e.host == host; });
    m_entries.push_back(Entry{host, addresses, m_clock->bootNow()});
    while (int(m_entries.size()) > m_capacity)
        m_entries.pop_front();
}

// --- helpers ------------------------------------------------------------------

DohEndpoints DohEndpoints::standard()
{
    return DohEndpoints{QUrl(QStringLiteral("https://1.1.1.1/dns-query")), QUrl(QStringLiteral("https://8.8.8.8/resolve")),
                        QString()};
}

SystemResolver systemResolver()
{
    return [](QString host) -> QCoro::Task<QList<QHostAddress>> {
        Promise<QHostInfo> answered;
        // The application object is the context, so the callback runs in its thread and needs its
        // event loop. The callback holds its own copy of the promise and can therefore still run
        // after the waiting coroutine has gone.
        QHostInfo::lookupHost(host, QCoreApplication::instance(),
                              [answered](const QHostInfo &info) mutable { answered.trySetValue(info); });
        const auto pending = answered.future();
        const QHostInfo info = co_await pending;
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
            throw hostLookupFailed(host, info.errorString());
        co_return info.addresses();
    };
}

// Bad input never throws here: broken JSON or a wrong shape gives an empty list, which
// dohRequest() reports as "no A record".
QList<QHostAddress> parseDnsJson(const QByteArray &body)
{
    Json json;
    try {
        json = parseJson(body);
    } catch (const Error &) {
        return {};
    }
    if (!json.is_object())
        return {};
    // JSON has one kind of number: 0.0 is 0 and 1.0 is 1.
    const auto numberIs = [](const Json &value, qint64 wanted) { return api::jsonInteger(value) == wanted; };
    // A missing "Status" is accepted; one that is present must be 0.
    if (auto status = json.find("Status"); status != json.end()) {
        if (!numberIs(*status, 0))
            return {};
    }
    auto answer = json.find("Answer");
    if (answer == json.end() || !answer->is_array())
        return {};
    QList<QHostAddress> out;
    QStringList seen;
    for (const Json &record : *answer) {
        // The limit counts accepted addresses, so skipped records do not use it up.
        if (out.size() >= DnsOverHttpsResolver::kMaxAddresses)
            break;
        if (!record.is_object())
            continue;
        auto type = record.find("type");
        auto data = record.find("data");
        // Type 1 is an A record. An answer may also hold others, such as the CNAME records leading
        // to it, so a record that does not fit is skipped rather than failing the whole answer.
        if (type == record.end() || !numberIs(*type, 1) || data == record.end() || !data->is_string())
            continue;
        const QString text = jsonString(*data);
        const auto address = strictIpv4(text);
        // Comparing texts is enough to find repeats, since strictIpv4() accepts just one spelling
        // for each address.
        if (!address || seen.contains(text))
            continue;
        seen << text;
        out << *address;
    }
    return out;
}

DohError::DohError(QString message, QUrl url)
    : Error(QStringLiteral("%1 (%2)").arg(message, url.toString())), m_message(std::move(message)), m_url(std::move(url))
{
}

// setQuery() replaces any query the resolver URL already had; host h gives "name=h&type=A".
QUrl dohQueryUrl(const QUrl &resolver, const QString &host)
{
    QUrl url = resolver;
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("name"), host);
    query.addQueryItem(QStringLiteral("type"), QStringLiteral("A"));
    url.setQuery(query);
    return url;
}

// Parameters are taken by value because query() starts this task without awaiting it directly, so
// the frame must own what it uses.
QCoro::Task<QList<QHostAddress>> dohRequest(std::shared_ptr<BypassClient> client, QUrl url, QString caFile)
{
    HttpRequest request;
    request.url = url;
    request.headers = {{"accept", "application/dns-json"}};
    request.maxResponseBytes = DnsOverHttpsResolver::kMaxAnswerBytes;
    request.caFile = caFile;
    // This comes to 4 s, beyond the 2 s at most that resolve() gives a query, so there the query's
    // own limit normally ends the request first.
    request.timeout = DnsOverHttpsResolver::kLimit * 2;
    HttpResponse response;
    try {
        response = co_await client->send(std::move(request));
    } catch (const HttpError &e) {
        if (e.kind() == HttpFailure::tooLarge)
            throw DohError(QStringLiteral("DoH: answer too large"), url);
        throw;
    }
    if (response.status != 200)
        throw DohError(QStringLiteral("DoH: HTTP %1").arg(response.status), url);
    const QList<QHostAddress> addresses = parseDnsJson(response.body);
    if (addresses.isEmpty())
        throw DohError(QStringLiteral("DoH: no A record"), url);
    co_return addresses;
}

// --- DnsOverHttpsResolver -------------------------------------------------------

DnsOverHttpsResolver::DnsOverHttpsResolver(DnsCache &cache, ClientFactory clients, DohEndpoints endpoints,
                                           SystemResolver system, Clock &clock)
    : m_cache(&cache), m_clients(std::move(clients)), m_endpoints(std::move(endpoints)), m_system(std::move(system)),
      m_clock(&clock)
{
}

QCoro::Task<QList<QHostAddress>> DnsOverHttpsResolver::query(QString host, Duration limit)
{
    // Both requests share this one client, so a single close() reaches them both.
    const std::shared_ptr<BypassClient> client = m_clients();
    // Closing the client ends the request that lost, on every way out.
    auto closeClient = qScopeGuard([client] { client->close(); });

    Promise<QList<QHostAddress>> first;
    // These live on the heap because the callbacks can run after this coroutine has ended, for
    // example when the limit has passed.
    auto firstFailure = std::make_shared<std::exception_ptr>();
    auto failures = std::make_shared<int>(0);
    for (const QUrl &resolver : {m_endpoints.resolverA, m_endpoints.resolverB}) {
        // The task starts here and is not awaited in the loop, so the second resolver is asked
        // without waiting for the first.
        auto answer = SharedFuture<QList<QHostAddress>>::fromTask(
            dohRequest(client, dohQueryUrl(resolver, host), m_endpoints.caFile));
        // If one resolver fails and the other answers, the count stops at 1 and the answer wins.
        // If both answer, trySetValue() ignores the later one.
        answer.onReady([answer, first, firstFailure, failures]() mutable {
            if (!answer.hasError()) {
                first.trySetValue(answer.value());
                return;
            }
            if (!*firstFailure)
                *firstFailure = answer.error();
            // The 2 is the number of resolvers in the loop above and must change with it;
            // otherwise a failure would be reported too early or not at all.
            if (++*failures == 2)
                first.trySetException(*firstFailure);
        });
    }
    const auto answered = first.future();
    co_return co_await withTimeout(answered, limit, *m_clock);
}

QCoro::Task<QList<QHostAddress>> DnsOverHttpsResolver::resolve(QString host, Duration budget, bool systemFallback)
{
    QHostAddress literal;
    if (literal.setAddress(host)) {
        // An IPv6 literal is an error at once, since no lookup could turn it into an IPv4 address.
        if (literal.protocol() == QAbstractSocket::IPv4Protocol)
            co_return QList<QHostAddress>{literal};
        throw noIpv4Address(host);
    }
    if (host.toLower() == QStringLiteral("localhost"))
        co_return QList<QHostAddress>{QHostAddress(QHostAddress::LocalHost)};
    if (const auto cached = m_cache->get(host)) {
        // A cached entry with only IPv6 addresses is treated as a miss, and the lookup goes on.
        const QList<QHostAddress> ipv4 = ipv4Only(*cached);
        if (!ipv4.isEmpty())
            co_return ipv4;
    }

    const MonotonicTime started = m_clock->monotonicNow();
    std::exception_ptr failure;
    // A handler cannot contain co_await, so the failure is saved here and the fallback runs after
    // the try block.
    try {
        const Duration limit = std::min(budget, kLimit);
        co_return co_await query(host, limit);
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    const QString why = describeError(failure);
    kDnsOverHttpsLog.fine(QStringLiteral("DoH for %1 failed: %2").arg(host, why));
    if (!systemFallback)
        throw hostLookupFailed(host, QStringLiteral("outside the tunnel: ") + why);
    // With a budget of 5 s and a query that used its full 2 s, the system resolver gets 3 s. A
    // budget of 2 s or less can be spent by the query alone, and then TimeoutError is raised
    // without asking the system.
    const Duration left = budget - (m_clock->monotonicNow() - started);
    if (left <= Duration::zero())
        throw TimeoutError(budget, QStringLiteral("bypass: no address for %1 in time").arg(host));
    const auto system = SharedFuture<QList<QHostAddress>>::fromTask(m_system(host));
    const QList<QHostAddress> all = co_await withTimeout(system, left, *m_clock);
    const QList<QHostAddress> ipv4 = ipv4Only(all);
    if (ipv4.isEmpty())
        throw noIpv4Address(host);
    co_return ipv4;
}

} // namespace lumaris::app
