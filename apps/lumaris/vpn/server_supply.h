#pragma once
// Where the VPN controller finds the session's countries and quick-connect
// plan and asks for the next server of a country: the session manager in
// the app, a scripted supply in tests.

#include <lumaris_api/api_answers.h>
#include <lumaris_api/server_catalog.h>

#include <QCoro/QCoroTask>

#include <optional>

namespace lumaris::app {

class SessionManager;

class ServerSupply {
public:
    virtual ~ServerSupply() = default;
    // The current session's catalogue, or none; never fetches.
    virtual const api::ServerCatalog *catalog() const = 0;
    // The next server of the country in the current session, or none when
    // it has no further server; API errors pass to the caller.
    virtual QCoro::Task<std::optional<api::NextServerAnswer>> nextServer(QString countryCode, bool restart) = 0;
};

// The supply of the running app.
class SessionServerSupply final : public ServerSupply {
public:
    explicit SessionServerSupply(SessionManager &sessions) : m_sessions(&sessions) {}
    const api::ServerCatalog *catalog() const override;
    QCoro::Task<std::optional<api::NextServerAnswer>> nextServer(QString countryCode, bool restart) override;

private:
    SessionManager *m_sessions;
};

} // namespace lumaris::app
