/*
 * Obtains API sessions and keeps the one in force in m_current. fetch() is the centre: it asks the
 * network, falls back to the store when all hosts fail, and passes the result to makeCurrent(),
 * which fires onSession. current() reuses the session in force or calls fetch(), and nextServer()
 * builds on both to replace a session the server no longer knows. loadCached() makes the stored
 * session current without telling the hook. HTTP errors from the client pass through blockGuard()
 * before they reach the caller.
 */
#include "session_manager.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <utility>

namespace lumaris::app {
namespace {

const Logger kSessionManagerLog(QStringLiteral("app.session"));

} // namespace

SessionManager::SessionManager(api::ApiClient &client, std::shared_ptr<SessionStore> store, Clock &clock)
    : m_client(client), m_store(std::move(store)), m_clock(&clock)
{
}

// Rethrows the stored exception to recover its type, and reports it only if it is a blocked
// answer. Other errors are dropped here because the callers handle or rethrow them themselves.
void SessionManager::blockGuard(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const api::ApiHttpException &e) {
        if (api::isBlockedAnswer(e) && m_hooks.onBlocked)
            m_hooks.onBlocked(e);
    } catch (...) {
    }
}

void SessionManager::makeCurrent(const api::SessionSnapshot &snapshot, bool notify)
{
    // Set before the hook runs, so a handler that reads snapshot() already sees the new session.
    m_current = snapshot;
    if (notify && m_hooks.onSession)
        m_hooks.onSession(snapshot);
}

QCoro::Task<api::SessionSnapshot> SessionManager::fetch()
{
    std::optional<api::ServerCatalog> fetched;
    std::exception_ptr allFailed;
    try {
        fetched = co_await m_client.fetchConfig();
    } catch (const api::ApiAllHostsFailedException &) {
        // co_await is not allowed inside a catch handler, so the error is carried out and the
        // store is read below.
        allFailed = std::current_exception();
    } catch (const api::ApiHttpException &) {
        blockGuard(std::current_exception());
        throw;
    }

    if (allFailed) {
        std::optional<api::CachedSession> cached = co_await m_store->load();
        // With no cache either, the caller gets the original network error.
        if (!cached)
            std::rethrow_exception(allFailed);
        kSessionManagerLog.warning(QStringLiteral("all hosts failed; showing cached session from %1: %2")
                         .arg(toIso8601(cached->fetchedAt), describeError(allFailed)));
        if (m_hooks.configSource)
            m_hooks.configSource(QStringLiteral("cache_fallback"));
        // Marked as cache, so current() will not accept it and tries the network again on its next
        // call.
        const api::SessionSnapshot snapshot{cached->config, cached->fetchedAt, api::SessionSource::cache};
        makeCurrent(snapshot, true);
        co_return snapshot;
    }

    api::ServerCatalog catalog = std::move(*fetched);
    if (m_hooks.tunnelActive && m_hooks.tunnelActive()) {
        // Seen through the tunnel, the API would place us at the exit: keep
        // where we really are and the plan made for that place.
        catalog.client = m_current ? m_current->config.client : std::nullopt;
        // With no earlier session both fields end up empty; the values in the answer are dropped
        // either way.
        catalog.quickConnect = m_current ? m_current->config.quickConnect : std::nullopt;
        QString place = QStringLiteral("none");
        if (catalog.client && catalog.client->city)
            place = *catalog.client->city;
        else if (catalog.client && catalog.client->country)
            place = *catalog.client->country;
        const QString plan = catalog.quickConnect ? catalog.quickConnect->countries.join(QLatin1Char(','))
                                                  : QStringLiteral("none");
        kSessionManagerLog.fine(QStringLiteral("config fetched via the tunnel: keeping home location %1 and Quick Connect %2").arg(place, plan));
    }
    // Reached only after a network answer; the cache fallback has already returned.
    if (m_hooks.onLifted)
        m_hooks.onLifted();

    const Instant fetchedAt = m_clock->now();
    // Named first: GCC 12 mishandles a braced temporary inside co_await.
    api::CachedSession record{catalog, fetchedAt};
    // A failed write costs only the cache: the session is still valid for this run. Other
    // exception types leave fetch() before the session becomes current.
    try {
        co_await m_store->save(std::move(record));
    } catch (const FileSystemError &e) {
        kSessionManagerLog.warning(QStringLiteral("session not cached: %1").arg(e.toString()));
    }
    kSessionManagerLog.info(QStringLiteral("session %1: %2 countries, %3 servers, expires %4")
                  .arg(catalog.session)
                  .arg(catalog.countries.size())
                  .arg(catalog.serverCount)
                  .arg(toIso8601(catalog.expiresAt)));
    if (m_hooks.configSource)
        m_hooks.configSource(QStringLiteral("network"));
    // The catalogue is moved only here because the record and the log lines above still read it.
    const api::SessionSnapshot snapshot{std::move(catalog), fetchedAt, api::SessionSource::network};
    makeCurrent(snapshot, true);
    co_return snapshot;
}

QCoro::Task<api::ServerCatalog> SessionManager::current()
{
    // A Task's co_return moves from a non-const lvalue: hand out a copy, or
    // the session in force is left without its id and countries.
    if (m_current && m_current->source == api::SessionSource::network && m_clock->now() < m_current->config.expiresAt)
        co_return std::as_const(m_current->config);
    // Expiry is strict: a session that expires at 12:00 is already renewed at 12:00. One from the
    // cache is renewed even before that time.
    kSessionManagerLog.fine(QStringLiteral("session missing, stale or expired; renewing"));
    co_return (co_await fetch()).config;
}

QCoro::Task<std::optional<api::NextServerAnswer>> SessionManager::nextServer(QString countryCode, bool restart)
{
    // A copy of the catalogue, so its session id stays the same for the call and the log even if
    // m_current is replaced meanwhile.
    const api::ServerCatalog catalog = co_await current();
    bool gone = false;
    try {
        co_return co_await m_client.nextServer(catalog.session, countryCode, restart);
    } catch (const api::ApiHttpException &e) {
        blockGuard(std::current_exception());
        if (e.status() != 410)
            throw;
        // Status 410 means the session is gone. The flag takes the renewal out of the handler,
        // where co_await is not allowed.
        gone = true;
    }
    Q_ASSERT(gone);
    kSessionManagerLog.info(QStringLiteral("session %1 gone; renewing once").arg(catalog.session));
    const api::SessionSnapshot renewed = co_await fetch();
    // There is no loop: a second 410 goes to the caller like any other HTTP error.
    try {
        co_return co_await m_client.nextServer(renewed.config.session, countryCode);
    } catch (const api::ApiHttpException &) {
        blockGuard(std::current_exception());
        throw;
    }
}

QCoro::Task<std::optional<api::SessionSnapshot>> SessionManager::loadCached()
{
    std::optional<api::CachedSession> cached = co_await m_store->load();
    if (!cached)
        co_return std::nullopt;
    const api::SessionSnapshot snapshot{cached->config, cached->fetchedAt, api::SessionSource::cache};
    // No notification: the caller takes the snapshot from the return value.
    makeCurrent(snapshot, false);
    co_return snapshot;
}

} // namespace lumaris::app
