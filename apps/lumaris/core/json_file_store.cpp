#include "json_file_store.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStringDecoder>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaris::app {
namespace {

const Logger kJsonFileStoreLog(QStringLiteral("app.store"));

// Files that could not be read in this run, by write-queue key: what went
// wrong, and the data their stores saved since (kept here, not on disk).
struct MemoryOnlyFile {
    std::exception_ptr cause;
    std::optional<Json> kept;
};

std::map<QString, MemoryOnlyFile> &memoryOnlyFiles()
{
    static std::map<QString, MemoryOnlyFile> files;
    return files;
}

// Gives up looking for a free name for a broken file after this many.
constexpr int kMaxBrokenCopies = 1000;

QByteArray nativePath(const QString &path) { return QFile::encodeName(path); }

struct QueuedWrite {
    quint64 id;
    SharedFuture<void> future;
};

std::map<QString, QueuedWrite> &writeQueue()
{
    static std::map<QString, QueuedWrite> queue;
    return queue;
}

StateError notSaved(const QString &key)
{
    return StateError(QStringLiteral("not saved: '%1' could not be read in this run").arg(key));
}

// One queued save. Whether the file is memory-only is asked when the save's
// turn comes: a read that was still deciding may have made it so.
QCoro::Task<> runAfter(SharedFuture<void> previous, QString key, QString text, FileWriteOptions options,
                       std::optional<Json> memoryCopy)
{
    try {
        co_await previous;
    } catch (...) {
        // The earlier save reported its own failure to its own caller.
    }
    if (const auto memory = memoryOnlyFiles().find(key); memory != memoryOnlyFiles().end()) {
        if (!memoryCopy)
            throw notSaved(key);
        memory->second.kept = std::move(memoryCopy);
        co_return;
    }
    co_await writeFileAtomically(std::move(key), std::move(text), std::move(options));
}

// Waits for the earlier steps of a file's queue and for a read to decide.
QCoro::Task<> readGate(SharedFuture<void> previous, SharedFuture<void> decided)
{
    try {
        co_await previous;
    } catch (...) {
    }
    co_await decided;
}

// Appends a step to the file's queue: `makeStep` gets the step before it.
template <class MakeStep> SharedFuture<void> enqueue(const QString &key, MakeStep makeStep)
{
    static quint64 nextId = 1;
    auto &queue = writeQueue();
    const auto it = queue.find(key);
    const SharedFuture<void> previous = it != queue.end() ? it->second.future : SharedFuture<void>::ready();
    const quint64 id = nextId++;
    auto step = SharedFuture<void>::fromTask(makeStep(previous));
    queue[key] = QueuedWrite{id, step};
    // A step that is already done is removed at once.
    step.onReady([key, id]() {
        auto &q = writeQueue();
        const auto entry = q.find(key);
        if (entry != q.end() && entry->second.id == id)
            q.erase(entry);
    });
    return step;
}

// The save of JsonFileStore::save and writeJsonQueued.
SharedFuture<void> queueSave(const QString &file, const QString &text, FileWriteOptions options,
                             std::optional<Json> memoryCopy)
{
    const QString key = writeQueueKey(file);
    return enqueue(key, [&](SharedFuture<void> previous) {
        return runAfter(std::move(previous), key, text, std::move(options), std::move(memoryCopy));
    });
}

void writeAll(int fd, const QByteArray &bytes, const QString &path)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileSystemError::fromErrno(QStringLiteral("Cannot write file"), path, errno);
        }
        done += n;
    }
}

} // namespace

void renameFile(const QString &from, const QString &to)
{
    if (::rename(nativePath(from).constData(), nativePath(to).constData()) != 0)
        throw FileSystemError::fromErrno(QStringLiteral("Cannot rename file to '%1'").arg(to), from, errno);
}

bool isSharingViolation(int osError)
{
    switch (osError) {
    case EACCES:  // access denied (5)
    case EBUSY:   // sharing violation (32): the file is in use
    case ETXTBSY: // sharing violation (32): a running program holds it
    case EAGAIN:  // lock violation (33): a lock is held for a moment
        return true;
    default:
        return false;
    }
}

void createFolders(const QString &path)
{
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    struct stat st;
    if (::stat(nativePath(clean).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return;
        throw FileSystemError::fromErrno(QStringLiteral("Cannot create folder"), clean, ENOTDIR);
    }
    // Walk down from the root so that every folder we create gets our mode.
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    for (const QString &part : parts) {
        current += QLatin1Char('/') + part;
        const QByteArray native = nativePath(current);
        if (::mkdir(native.constData(), kDataFolderMode) == 0)
            continue;
        const int error = errno;
        if (error == EEXIST && ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        throw FileSystemError::fromErrno(QStringLiteral("Cannot create folder"), current, error == EEXIST ? ENOTDIR : error);
    }
}

QString writeQueueKey(const QString &file) { return QDir::cleanPath(QFileInfo(file).absoluteFilePath()); }

std::optional<SharedFuture<void>> pendingWrite(const QString &file)
{
    const auto &queue = writeQueue();
    const auto it = queue.find(writeQueueKey(file));
    if (it == queue.end())
        return std::nullopt;
    return it->second.future;
}

size_t pendingWriteCount() { return writeQueue().size(); }

QCoro::Task<bool> awaitPendingWrites(Duration limit, Clock &clock)
{
    const MonotonicTime deadline = clock.monotonicNow() + limit;
    // A finished write takes its file off the queue; a write queued meanwhile
    // is awaited too, within the same limit.
    while (!writeQueue().empty()) {
        const Duration left = deadline - clock.monotonicNow();
        if (left <= Duration::zero())
            co_return false;
        const SharedFuture<void> next = writeQueue().begin()->second.future;
        try {
            co_await withTimeout(next, left, clock);
        } catch (const TimeoutError &) {
            co_return false;
        } catch (const std::exception &) {
            // That file's save failed and was logged by its store; the others still count.
        }
    }
    co_return true;
}

SharedFuture<void> writeJsonQueued(const QString &file, const QString &text, FileWriteOptions options)
{
    return queueSave(file, text, std::move(options), std::nullopt);
}

QCoro::Task<> writeFileAtomically(QString file, QString text, FileWriteOptions options)
{
    const QString tmp = file + QStringLiteral(".tmp");
    createFolders(QFileInfo(tmp).absolutePath());
    const QByteArray native = nativePath(tmp);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kDataFileMode);
    if (fd < 0)
        throw FileSystemError::fromErrno(QStringLiteral("Cannot open file"), tmp, errno);
    try {
        // A leftover from a crash may carry another mode; the rename gives
        // the target this file's mode.
        if (::fchmod(fd, kDataFileMode) != 0)
            throw FileSystemError::fromErrno(QStringLiteral("Cannot set file mode"), tmp, errno);
        writeAll(fd, text.toUtf8(), tmp);
        if (::fsync(fd) != 0)
            throw FileSystemError::fromErrno(QStringLiteral("Cannot flush file"), tmp, errno);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0)
        throw FileSystemError::fromErrno(QStringLiteral("Cannot close file"), tmp, errno);
    co_await renameWithRetry(tmp, file, std::move(options));
}

QCoro::Task<> renameWithRetry(QString from, QString to, FileWriteOptions options)
{
    for (size_t attempt = 0;; ++attempt) {
        bool retry = false;
        try {
            options.rename(from, to);
            co_return;
        } catch (const FileSystemError &e) {
            if (!isSharingViolation(e.osError()) || attempt >= std::size(kRenameRetryDelays))
                throw;
            retry = true;
        }
        if (retry)
            co_await options.clock->sleep(kRenameRetryDelays[attempt]);
    }
}

QCoro::Task<QString> readTextFile(QString file)
{
    // Not blocking: a FIFO in the file's place must not hang the app.
    const int fd = ::open(nativePath(file).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw FileSystemError::fromErrno(QStringLiteral("Cannot open file"), file, errno);
    const auto closeFile = qScopeGuard([fd]() { ::close(fd); });
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw FileSystemError::fromErrno(QStringLiteral("Cannot read file"), file, errno);
    if (S_ISDIR(st.st_mode))
        throw FileSystemError::fromErrno(QStringLiteral("Cannot read file"), file, EISDIR);
    if (!S_ISREG(st.st_mode))
        throw FileSystemError(QStringLiteral("Cannot read file: not a regular file"), file, EINVAL);
    const auto tooLarge = [&file]() {
        return FileSystemError(QStringLiteral("Cannot read file: larger than %1 bytes").arg(kMaxStoreFileBytes), file,
                               EFBIG);
    };
    if (st.st_size > kMaxStoreFileBytes)
        throw tooLarge();
    QByteArray bytes;
    bytes.reserve(qsizetype(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileSystemError::fromErrno(QStringLiteral("Cannot read file"), file, errno);
        }
        // The file may grow while we read it.
        if (bytes.size() + n > kMaxStoreFileBytes)
            throw tooLarge();
        bytes.append(buffer, n);
    }
    // Stateless: a sequence cut off at the end is an error, not kept for more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        throw FormatError(QStringLiteral("Invalid UTF-8 in file"), file);
    co_return text;
}

QString enumName(StoreReadStatus status)
{
    switch (status) {
    case StoreReadStatus::ok: return QStringLiteral("ok");
    case StoreReadStatus::missing: return QStringLiteral("missing");
    case StoreReadStatus::formatError: return QStringLiteral("formatError");
    case StoreReadStatus::ioError: return QStringLiteral("ioError");
    }
    return {};
}

QString setAsideBrokenFile(const QString &file)
{
    const QByteArray from = nativePath(file);
    for (int n = 0; n < kMaxBrokenCopies; ++n) {
        const QString target = file + QStringLiteral(".broken") + (n ? QStringLiteral(".%1").arg(n) : QString());
        const QByteArray to = nativePath(target);
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
            return target;
        int error = errno;
        if (error == EINVAL || error == ENOSYS) {
            // A file system without no-replace renames: look first, then move.
            struct stat st;
            if (::lstat(to.constData(), &st) == 0)
                continue;
            if (::rename(from.constData(), to.constData()) == 0)
                return target;
            error = errno;
        }
        if (error != EEXIST)
            throw FileSystemError::fromErrno(QStringLiteral("Cannot set the file aside as '%1'").arg(target), file, error);
    }
    throw FileSystemError::fromErrno(QStringLiteral("Cannot set the file aside: no free name"), file, EEXIST);
}

bool isMemoryOnly(const QString &file) { return memoryOnlyFiles().count(writeQueueKey(file)) > 0; }

JsonFileStore::JsonFileStore(QString path, FileWriteOptions options)
    : m_path(std::move(path)), m_options(std::move(options))
{
}

QCoro::Task<std::optional<Json>> JsonFileStore::load() const
{
    const QString path = m_path; // the store may go while the caller awaits
    if (!QFileInfo::exists(path))
        co_return std::nullopt;
    const QString text = co_await readTextFile(path);
    Json value = parseJson(text);
    if (!value.is_object())
        throw FormatError(QStringLiteral("expected a JSON object"), path);
    co_return value;
}

namespace {

// One try at a store's file: the object, accepted by the check, or the
// exception of the try. A file too large to be ours is as broken as one
// that is not JSON.
struct Attempt {
    std::optional<Json> value;
    std::exception_ptr ioFailure;
    std::exception_ptr formatFailure;
    bool missing = false;
};

QCoro::Task<Attempt> readOnce(QString path, JsonFileStore::ContentCheck check)
{
    Attempt a;
    try {
        const QString text = co_await readTextFile(path);
        Json value = parseJson(text);
        if (!value.is_object())
            throw FormatError(QStringLiteral("expected a JSON object"), path);
        if (check)
            check(value);
        a.value = std::move(value);
    } catch (const FileSystemError &e) {
        a.missing = e.osError() == ENOENT;
        if (e.osError() == EFBIG)
            a.formatFailure = std::current_exception();
        else
            a.ioFailure = std::current_exception();
    } catch (const std::exception &) {
        a.formatFailure = std::current_exception();
    }
    co_return a;
}

// While a file is memory-only, it is tried again after each of
// kRenameRetryDelays (someone may hold it for a moment). A late read is
// handed to the store only while this run has saved nothing to it: from the
// first save on, the store's data in memory are this run's.
QCoro::Task<> retryLater(QString path, QString key, JsonFileStore::ContentCheck check, JsonFileStore::LateRead late,
                         Clock *clock)
{
    const auto savedSince = [&key]() {
        const auto memory = memoryOnlyFiles().find(key);
        return memory == memoryOnlyFiles().end() || memory->second.kept.has_value() || writeQueue().count(key) > 0;
    };
    for (const Duration delay : kRenameRetryDelays) {
        co_await clock->sleep(delay);
        if (savedSince())
            co_return;
        Attempt a = co_await readOnce(path, check);
        if (savedSince())
            co_return;
        if (a.value) {
            if (late(std::move(*a.value))) {
                memoryOnlyFiles().erase(key);
                kJsonFileStoreLog.info(QStringLiteral("%1 could be read later; its data were taken up").arg(path));
            }
            co_return;
        }
        if (!a.ioFailure)
            co_return; // gone, or broken now: this run stays with its memory
    }
}

} // namespace

QCoro::Task<StoreRead> JsonFileStore::read(ContentCheck check, LateRead late) const
{
    // Copied: the store may go while the caller awaits.
    const QString path = m_path;
    const FileWriteOptions options = m_options;
    const QString key = writeQueueKey(path);

    if (const auto memory = memoryOnlyFiles().find(key); memory != memoryOnlyFiles().end()) {
        StoreRead result{StoreReadStatus::ioError, std::nullopt, memory->second.cause, std::nullopt};
        if (memory->second.kept) {
            try {
                if (check)
                    check(*memory->second.kept);
                result = StoreRead{StoreReadStatus::ok, memory->second.kept, nullptr, std::nullopt};
            } catch (const std::exception &) {
                result.error = std::current_exception();
            }
        }
        co_return result;
    }

    // Saves queued from now on wait until this read has decided what the
    // file is: a file that turns out unreadable must not be saved over.
    Promise<void> decided;
    const SharedFuture<void> decidedFuture = decided.future();
    enqueue(key, [&](SharedFuture<void> previous) { return readGate(std::move(previous), decidedFuture); });
    const auto decide = qScopeGuard([&decided]() { decided.trySetValue(); });

    Attempt a = co_await readOnce(path, check);
    if (a.value)
        co_return StoreRead{StoreReadStatus::ok, std::move(a.value), nullptr, std::nullopt};
    if (a.missing)
        co_return StoreRead{};

    std::exception_ptr ioFailure = a.ioFailure;
    if (a.formatFailure) {
        try {
            const QString aside = setAsideBrokenFile(path);
            kJsonFileStoreLog.warning(QStringLiteral("%1 is broken; set aside as %2").arg(path, aside), a.formatFailure);
            co_return StoreRead{StoreReadStatus::formatError, std::nullopt, a.formatFailure, aside};
        } catch (const FileSystemError &) {
            // Not moved: then it must not be replaced either.
            ioFailure = std::current_exception();
        }
    }
    // Start-up does not wait for the file: this run keeps the store in
    // memory, and the file is tried again meanwhile.
    memoryOnlyFiles()[key] = MemoryOnlyFile{ioFailure, std::nullopt};
    kJsonFileStoreLog.warning(QStringLiteral("%1 cannot be read; its data stay in memory %2")
                     .arg(path, late && !a.formatFailure ? QStringLiteral("until it can") : QStringLiteral("for this run")),
                 ioFailure);
    if (!a.formatFailure && late)
        spawn(retryLater(path, key, check, late, options.clock), kJsonFileStoreLog, QStringLiteral("reading %1 again").arg(path));
    co_return StoreRead{StoreReadStatus::ioError, std::nullopt, ioFailure, std::nullopt};
}

SharedFuture<void> JsonFileStore::save(const Json &object) const
{
    if (!object.is_object())
        return SharedFuture<void>::failed(
            std::make_exception_ptr(ArgumentError(QStringLiteral("object"), QStringLiteral("must be a JSON object"))));
    return queueSave(m_path, toJsonText(object), m_options, object);
}

} // namespace lumaris::app
