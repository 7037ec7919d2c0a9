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
// Waits until no file has a write queued or running, at most `limit`;
// false when writes were still under way then. A failed write counts as done.
QCoro::Task<bool> awaitPendingWrites(Duration limit, Clock &clock = systemClock());

// Queues a write of the text behind every earlier write to the same file.
// The future fails with this write's error only; later writes still run.
// A memory-only file refuses the write with StateError.
SharedFuture<void> writeJsonQueued(const QString &file, const QString &text, FileWriteOptions options = {});

// Writes "<file>.tmp" (0600, flushed to the disk) and renames it over the file.
QCoro::Task<> writeFileAtomically(QString file, QString text, FileWriteOptions options = {});

// Waits in kRenameRetryDelays between attempts while the rename fails with a
// sharing violation; any other failure, or the seventh, is raised.
QCoro::Task<> renameWithRetry(QString from, QString to, FileWriteOptions options = {});
inline constexpr Duration kRenameRetryDelays[] = {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms};

// Our files are small; anything bigger is not read at all (a store sets it
// aside like a broken file).
constexpr qint64 kMaxStoreFileBytes = 16 * 1024 * 1024;

// The whole file decoded as UTF-8. FileSystemError when it cannot be read
// (EISDIR for a folder, EINVAL for anything else that is not a plain file,
// EFBIG above kMaxStoreFileBytes), FormatError when its bytes are not UTF-8.
QCoro::Task<QString> readTextFile(QString file);

// What reading a store's file gave. A broken file and an unreadable one are
// different things: the first is set aside and replaced, the second is never
// written over, because the data in it may be fine.
enum class StoreReadStatus {
    ok,          // the file (or this run's memory, see ioError) held a usable object
    missing,     // no file: start empty
    formatError, // not JSON, not an object, or refused by the store's check:
                 // moved to a free "<file>.broken[.N]"; the next save writes anew
    ioError,     // unreadable: this run keeps the store's data in memory and
                 // never saves over the file (unless a later try reads it,
                 // see JsonFileStore::read)
};

// "ok", "missing", "formatError", "ioError".
QString enumName(StoreReadStatus status);

struct StoreRead {
    StoreReadStatus status = StoreReadStatus::missing;
    std::optional<Json> value;        // ok: the object
    std::exception_ptr error;         // formatError, ioError: what went wrong
    std::optional<QString> setAsideAs; // formatError: where the file went
};

// Moves a broken file to the first free name of "<file>.broken",
// "<file>.broken.1", "<file>.broken.2", ... without replacing anything, and
// gives that name. Raises FileSystemError.
QString setAsideBrokenFile(const QString &file);

// True while the file could not be read in this run: no write reaches it.
bool isMemoryOnly(const QString &file);

// One JSON object in one file; nothing is cached in memory, except while the
// file is memory-only (see StoreReadStatus::ioError).
class JsonFileStore {
public:
    // Decodes a stored object for its store; raising anything means the
    // contents are unusable, and the file is set aside like a broken one.
    using ContentCheck = std::function<void(const Json &)>;

    explicit JsonFileStore(QString path, FileWriteOptions options = {});
    const QString &path() const { return m_path; }

    // Takes up the object of a file that could be read only later; false
    // when the store has changed meanwhile and keeps its own data.
    using LateRead = std::function<bool(Json)>;

    // The way every store reads its file: a missing file, a broken one (set
    // aside before anything is saved over it; also one above
    // kMaxStoreFileBytes) and one that cannot be read. The last is
    // memory-only at once, so that start-up never waits for it. With `late`
    // it is tried again after kRenameRetryDelays (the check is kept for
    // those tries: it must not refer to the caller's locals): when it can be
    // read before this run saved anything to it, `late` gets its object and,
    // when it takes it, the file is written again from then on. Without
    // `late`, or after a save, the run keeps its data in memory. The check also runs on what
    // this run keeps in memory.
    QCoro::Task<StoreRead> read(ContentCheck check = {}, LateRead late = {}) const;

    // The raw read: none when the file does not exist; fails when it cannot
    // be read, is not JSON or holds anything but an object.
    QCoro::Task<std::optional<Json>> load() const;

    // Encodes the object now (later changes to it are not saved) and queues
    // the write; completes when this save is on disk. While the file is
    // memory-only the object is kept in memory instead and the file is not
    // touched.
    SharedFuture<void> save(const Json &object) const;
    bool memoryOnly() const { return isMemoryOnly(m_path); }

private:
    QString m_path;
    FileWriteOptions m_options;
};

} // namespace lumaris::app
