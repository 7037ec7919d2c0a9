/*
 * Answers from the session manager: the catalogue pointer leads into its current snapshot and is
 * null without one, and server requests are passed straight on.
 */
#include "server_supply.h"

#include "session_manager.h"

namespace lumaris::app {

const api::ServerCatalog *SessionServerSupply::catalog() const
{
    const auto &snapshot = m_sessions->snapshot();
    return snapshot ? &snapshot->config : nullptr;
}

QCoro::Task<std::optional<api::NextServerAnswer>> SessionServerSupply::nextServer(QString countryCode, bool restart)
{
    co_return co_await m_sessions->nextServer(std::move(countryCode), restart);
}

} // namespace lumaris::app
