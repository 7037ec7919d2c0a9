#pragma once
// Names outside the tunnel. While a tunnel is up the system resolver asks
// through it, so a connection around the tunnel resolves its server with
// DNS over HTTPS: two public resolvers, reached by address literal over
// connections that themselves go around the tunnel, asked at once. The DNS
// cache keeps what the system resolver said for the base servers while no
// tunnel was up, so later connections around the tunnel can often skip DNS.

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>
#include <lumaris_base/http_client.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <list>
#include <memory>
#include <optional>

namespace lumaris::app {

class BypassClient;

// Host name -> the addresses the system resolver gave, for 24 h, at most 64
// hosts (the oldest stored goes first).
class DnsCache {
public:
    static constexpr int kCapacity = 64;
    static constexpr Duration kLifetime = std::chrono::hours(24);

    explicit DnsCache(Clock &clock = systemClock(), int capacity = kCapacity, Duration lifetime = kLifetime);

    // The stored addresses; an entry older than the lifetime is removed and gives none.
    std::optional<QList<QHostAddress>> get(const QString &host);
    // Replaces the host's entry and makes it the newest; an empty list is ignored.
    void put(const QString &host, const QList<QHostAddress> &addresses);
    int size() const { return int(m_entries.size()); }

private:
    struct Entry {
        QString host;
        QList<QHostAddress> addresses;
        BootTime stored; // the age counts a sleep of the machine
    };
    Clock *m_clock;
    int m_capacity;
    Duration m_lifetime;
    std::list<Entry> m_entries; // oldest first
};

// The two resolvers, each a URL with an IPv4 literal as host and its path.
struct DohEndpoints {
    QUrl resolverA; // answers at "/dns-query"
    QUrl resolverB; // answers at "/resolve"
    // Extra trust anchors (PEM file) for the resolvers' certificates: the
    // tests' own CA; empty in the product.
    QString caFile;

    static DohEndpoints standard();
};

// The system's resolver, any address family. Raises SocketError when the
// name does not resolve. Callers bound the wait; an abandoned lookup's
// answer is dropped.
using SystemResolver = std::function<QCoro::Task<QList<QHostAddress>>(QString host)>;
SystemResolver systemResolver();

// The IPv4 addresses of a JSON DNS answer ("Status" 0, "Answer" records of
// type 1), in order, without repeats, at most 16. Anything else gives none.
QList<QHostAddress> parseDnsJson(const QByteArray &body);

// A resolver's failure: "DoH: HTTP <status>", "DoH: answer too large" or
// "DoH: no A record", with the query URL.
class DohError : public Error {
public:
    DohError(QString message, QUrl url);
    const QString &message() const { return m_message; }
    const QUrl &url() const { return m_url; }

private:
    QString m_message;
    QUrl m_url;
};

class DnsOverHttpsResolver {
public:
    static constexpr Duration kLimit = std::chrono::seconds(2);
    static constexpr qint64 kMaxAnswerBytes = 65536;
    static constexpr int kMaxAddresses = 16;
    // Makes the client of one query; closing it ends the request still running.
    using ClientFactory = std::function<std::shared_ptr<BypassClient>()>;

    DnsOverHttpsResolver(DnsCache &cache, ClientFactory clients, DohEndpoints endpoints, SystemResolver system,
                         Clock &clock = systemClock());

    // IPv4 addresses of the host: literals and "localhost" at once, then the
    // cache, then DNS over HTTPS within min(budget, 2 s), then (with
    // systemFallback, while time is left) the system resolver. Raises
    // SocketError or TimeoutError.
    QCoro::Task<QList<QHostAddress>> resolve(QString host, Duration budget, bool systemFallback = true);
    // Both resolvers at once; the first success wins. Raises the first
    // failure when both fail, TimeoutError when the limit passes.
    QCoro::Task<QList<QHostAddress>> query(QString host, Duration limit);

    const DohEndpoints &endpoints() const { return m_endpoints; }

private:
    DnsCache *m_cache;
    ClientFactory m_clients;
    DohEndpoints m_endpoints;
    SystemResolver m_system;
    Clock *m_clock;
};

// One resolver: GET with "accept: application/dns-json", status 200, an
// answer of at most 65,536 bytes (refused while it is read) with an A record.
QCoro::Task<QList<QHostAddress>> dohRequest(std::shared_ptr<BypassClient> client, QUrl url, QString caFile);

// The query URL: the resolver's URL with "name" and "type=A".
QUrl dohQueryUrl(const QUrl &resolver, const QString &host);

} // namespace lumaris::app
