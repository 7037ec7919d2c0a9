#pragma once
// The session cache: the last catalogue and when it was fetched, kept in
// "session.json" in the application-support folder, or in memory when that
// folder is unavailable.

#include "core/json_file_store.h"

#include <lumaris_api/server_catalog.h>

#include <QCoro/QCoroTask>

#include <optional>

namespace lumaris::app {

class SessionStore {
public:
    virtual ~SessionStore() = default;
    // None when nothing usable is stored (a bad cache is logged, set aside and
    // ignored; an unreadable one is left alone and the store keeps this run's
    // sessions in memory).
    virtual QCoro::Task<std::optional<api::CachedSession>> load() = 0;
    // Completes when the record is kept; a file-system failure raises FileSystemError.
    virtual QCoro::Task<> save(api::CachedSession session) = 0;
};

class SessionFileStore final : public SessionStore {
public:
    static constexpr const char *kFileName = "session.json";

    // `path` is the full path of the file.
    explicit SessionFileStore(QString path, FileWriteOptions options = {});
    QCoro::Task<std::optional<api::CachedSession>> load() override;
    QCoro::Task<> save(api::CachedSession session) override;
    const QString &path() const { return m_file.path(); }

private:
    JsonFileStore m_file;
};

class SessionMemoryStore final : public SessionStore {
public:
    QCoro::Task<std::optional<api::CachedSession>> load() override;
    QCoro::Task<> save(api::CachedSession session) override;

private:
    std::optional<api::CachedSession> m_session;
};

} // namespace lumaris::app
