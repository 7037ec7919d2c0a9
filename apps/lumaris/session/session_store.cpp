#include "session_store.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <utility>

namespace lumaris::app {
namespace {

const Logger kLog(QStringLiteral("app.session.cache"));

} // namespace

SessionFileStore::SessionFileStore(QString path, FileWriteOptions options) : m_file(std::move(path), std::move(options)) {}

QCoro::Task<std::optional<api::CachedSession>> SessionFileStore::load()
{
    try {
        std::optional<Json> json = co_await m_file.load();
        if (!json)
            co_return std::nullopt;
        api::CachedSession session = api::CachedSession::fromJson(std::move(*json));
        kLog.fine(QStringLiteral("loaded session %1 fetched %2").arg(session.config.session, toIso8601(session.fetchedAt)));
        co_return session;
    } catch (const api::ApiParseException &e) {
        kLog.warning(QStringLiteral("cache ignored: %1").arg(e.toString()));
    } catch (const FormatError &e) {
        kLog.warning(QStringLiteral("cache ignored: invalid JSON (%1)").arg(e.message()));
    } catch (const FileSystemError &e) {
        kLog.warning(QStringLiteral("cache unreadable: %1").arg(e.toString()));
    }
    co_return std::nullopt;
}

QCoro::Task<> SessionFileStore::save(api::CachedSession session)
{
    co_await m_file.save(session.toJson());
    kLog.fine(QStringLiteral("saved session %1").arg(session.config.session));
}

QCoro::Task<std::optional<api::CachedSession>> SessionMemoryStore::load()
{
    // Copied out: a Task's co_return would move the kept record away.
    co_return std::as_const(m_session);
}

QCoro::Task<> SessionMemoryStore::save(api::CachedSession session)
{
    m_session = std::move(session);
    co_return;
}

} // namespace lumaris::app
