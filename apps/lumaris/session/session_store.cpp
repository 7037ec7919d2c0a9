#include "session_store.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <utility>

namespace lumaris::app {
namespace {

const Logger kSessionStoreLog(QStringLiteral("app.session.cache"));

} // namespace

SessionFileStore::SessionFileStore(QString path, FileWriteOptions options) : m_file(std::move(path), std::move(options)) {}

QCoro::Task<std::optional<api::CachedSession>> SessionFileStore::load()
{
    // A cache that reads as JSON but not as a session is as broken as one
    // that is no JSON at all: both are set aside.
    std::optional<api::CachedSession> session;
    const JsonFileStore::ContentCheck decode = [&session](const Json &json) {
        // The document is at most 128 levels deep (parseJson), so a copy is cheap.
        Json copy = json;
        session = api::CachedSession::fromJson(std::move(copy));
    };
    const StoreRead read = co_await m_file.read(decode);
    switch (read.status) {
    case StoreReadStatus::ok:
        kSessionStoreLog.fine(QStringLiteral("loaded session %1 fetched %2").arg(session->config.session, toIso8601(session->fetchedAt)));
        co_return session;
    case StoreReadStatus::missing:
        co_return std::nullopt;
    case StoreReadStatus::formatError:
    case StoreReadStatus::ioError:
        break;
    }
    try {
        std::rethrow_exception(read.error);
    } catch (const api::ApiParseException &e) {
        kSessionStoreLog.warning(QStringLiteral("cache ignored: %1").arg(e.toString()));
    } catch (const FormatError &e) {
        kSessionStoreLog.warning(QStringLiteral("cache ignored: invalid JSON (%1)").arg(e.message()));
    } catch (const std::exception &e) {
        kSessionStoreLog.warning(QStringLiteral("cache unreadable: %1").arg(describeError(e)));
    }
    co_return std::nullopt;
}

QCoro::Task<> SessionFileStore::save(api::CachedSession session)
{
    // While the file is memory-only the record is kept in memory instead.
    const SharedFuture<void> saved = m_file.save(session.toJson());
    co_await saved;
    kSessionStoreLog.fine(QStringLiteral("saved session %1").arg(session.config.session));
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
