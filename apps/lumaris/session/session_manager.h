#pragma once
// Owns the current API session: fetches the catalogue, caches it, falls back
// to the cache when no host answers, renews a missing, cached or expired
// session, renews once when the API says a session is gone, and tells the
// block state about blocks and successful fetches.

#include "session_store.h"

#include <lumaris_api/api_client.h>
#include <lumaris_base/clock.h>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace lumaris::app {

class SessionManager {
public:
    // Each hook has a default that does nothing (tunnelActive: false).
    struct Hooks {
        std::function<bool()> tunnelActive;
        std::function<void(const api::ApiHttpException &)> onBlocked;
        std::function<void()> onLifted;
        std::function<void(const api::SessionSnapshot &)> onSession;
        std::function<void(const QString &)> configSource;
    };

    SessionManager(api::ApiClient &client, std::shared_ptr<SessionStore> store, Clock &clock = systemClock());

    Hooks &hooks() { return m_hooks; }
    // The catalogue in force, its fetch time and source, or none.
    const std::optional<api::SessionSnapshot> &snapshot() const { return m_current; }

    QCoro::Task<api::SessionSnapshot> fetch();
    // A catalogue fresh from the network and not expired, fetching when needed.
    QCoro::Task<api::ServerCatalog> current();
    QCoro::Task<std::optional<api::NextServerAnswer>> nextServer(QString countryCode, bool restart = false);
    QCoro::Task<std::optional<api::SessionSnapshot>> loadCached();

private:
    void makeCurrent(const api::SessionSnapshot &snapshot, bool notify);
    void blockGuard(std::exception_ptr error);

    api::ApiClient &m_client;
    std::shared_ptr<SessionStore> m_store;
    Clock *m_clock;
    Hooks m_hooks;
    std::optional<api::SessionSnapshot> m_current;
};

} // namespace lumaris::app
