#pragma once
// The one way the app keeps its state files: one JSON object per file, read
// whole, written whole through a per-path queue and an atomic replace, so a
// crash mid-save never leaves a half-written file and two saves of one file
// never interleave.

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>
#include <lumaris_base/json.h>

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <map>
#include <optional>

namespace lumaris::app {

// Data files hold profiles and keys: only the user may read them.
constexpr int kDataFileMode = 0600;
constexpr int kDataFolderMode = 0700;

// Renames a path, replacing the target; raises FileSystemError with errno.
using RenameFunction = std::function<void(const QString &from, const QString &to)>;

// The real rename(2).
void renameFile(const QString &from, const QString &to);

// How a save replaces its file: the rename step and the clock its retries
// wait on. Tests swap both to inject failures and skip the waits.
struct FileWriteOptions {
    Clock *clock = &systemClock();
    RenameFunction rename = renameFile;
};

// True for the errors that mean "someone else holds the file for a moment"
// (a scanner, an indexer, a backup tool): the counterparts of the Windows
// codes 5 (access denied), 32 (sharing violation) and 33 (lock violation).
bool isSharingViolation(int osError);

// Creates a folder and its missing parents, each new one 0700; an existing
// folder is left as it is. Raises FileSystemError.
void createFolders(const QString &path);

// The file's key in the write queue: its absolute, cleaned path.
QString writeQueueKey(const QString &file);

// The write queue (`pendingWrites`): the last write queued or running for
// the file, or none when nothing is queued for it.
std::optional<SharedFuture<void>> pendingWrite(const QString &file);
// Number of files with a write queued or running.
size_t pendingWriteCount();

// Queues a write of the text behind every earlier write to the same file.
// The future fails with this write's error only; later writes still run.
SharedFuture<void> writeJsonQueued(const QString &file, const QString &text, FileWriteOptions options = {});

// Writes "<file>.tmp" (0600, flushed to the disk) and renames it over the file.
QCoro::Task<> writeFileAtomically(QString file, QString text, FileWriteOptions options = {});

// Waits in kRenameRetryDelays between attempts while the rename fails with a
// sharing violation; any other failure, or the seventh, is raised.
QCoro::Task<> renameWithRetry(QString from, QString to, FileWriteOptions options = {});
inline constexpr Duration kRenameRetryDelays[] = {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms};

// The whole file decoded as UTF-8; FileSystemError when it cannot be read,
// FormatError when its bytes are not UTF-8.
QCoro::Task<QString> readTextFile(QString file);

// One JSON object in one file; nothing is cached in memory.
class JsonFileStore {
public:
    explicit JsonFileStore(QString path, FileWriteOptions options = {});
    const QString &path() const { return m_path; }

    // None when the file does not exist; fails when it cannot be read, is
    // not JSON or holds anything but an object.
    QCoro::Task<std::optional<Json>> load() const;

    // Encodes the object now (later changes to it are not saved) and queues
    // the write; completes when this save is on disk.
    SharedFuture<void> save(const Json &object) const;

private:
    QString m_path;
    FileWriteOptions m_options;
};

} // namespace lumaris::app
