/*
 * Runs JsonFileStore on real files in temporary folders, with a fake clock and a scripted rename
 * where waits or failures matter. A test starts saves, moves the clock to let the retries run,
 * then compares the futures, the files on disk and what the rename recorded. Writes to one path
 * wait in one queue even when they come from different store objects, and pendingWriteCount()
 * looks across stores, so the tests that check it expect it back at zero. The read tests tell a
 * broken file, which is set aside, from an unreadable one, after which the store works in memory.
 */
#include "core/json_file_store.h"

#include "fake_clock.h"
#include "test_support.h"

#include <lumaris_base/errors.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <deque>
#include <sys/stat.h>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::fileMode;
using lumaris::testing::runTask;

namespace {

// A rename that fails with the queued error codes first (0 = succeed) and
// records what each attempt saw in the temporary file.
struct ScriptedRename {
    // One code is taken from the front for each call. Once the list is empty, the calls go through
    // to the real rename.
    std::deque<int> failures;
    // Gets an entry for failed attempts too, so a retry shows the same text twice.
    QStringList tmpContents;
    // Counts failed and successful calls alike; a test may set it back to 0 after its
    // preparations.
    int calls = 0;
};

// Makes write options that run on the given clock and script. The clock is held by address and
// must outlive the store; the script is shared, so the test can add failures and read the record
// while the store is using it.
FileWriteOptions scripted(FakeClock &clock, std::shared_ptr<ScriptedRename> script)
{
    FileWriteOptions options;
    options.clock = &clock;
    options.rename = [script](const QString &from, const QString &to) {
        ++script->calls;
        // Read before the outcome is decided, because after a successful rename the temporary file
        // is gone.
        QFile tmp(from);
        if (tmp.open(QIODevice::ReadOnly))
            script->tmpContents << QString::fromUtf8(tmp.readAll());
        if (!script->failures.empty()) {
            const int code = script->failures.front();
            script->failures.pop_front();
            // A queued 0 uses up its place and goes on to the real rename.
            if (code)
                throw FileSystemError(QStringLiteral("injected"), from, code);
        }
        // Moves the file for real, so the tests can check what ends up on disk.
        renameFile(from, to);
    };
    return options;
}

// The marker keeps a file that cannot be opened apart from an empty one, so a comparison fails
// with a readable message.
QString readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromUtf8(f.readAll());
}

// Replaces the whole content. A failed check in here marks the test as failed but, by default,
// returns only from this helper, so the calling test runs on.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Takes the errno out of a stored exception, or gives -1, which is no errno value, when it is of
// another type. The pointer must not be null, since rethrowing a null one is undefined.
int osErrorOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const FileSystemError &e) {
        return e.osError();
    } catch (...) {
    }
    return -1;
}

// A store's own reading of its object: only {"version": 1} will do.
void versionOne(const Json &json)
{
    // A missing version counts as 0 and is refused as well. The exception is how a store rejects
    // an object that parses; read() reports it as formatError.
    if (json.value("version", 0) != 1)
        throw ArgumentError(QStringLiteral("version"), QStringLiteral("unsupported"));
}

} // namespace

// The tests that use files each have their own QTemporaryDir, declared before any store, so the
// folder is removed only after the store is gone.
class TestJsonFileStore : public QObject {
    Q_OBJECT
private slots:
    // The codes marked true are those worth another try, because the holder of the file may let go
    // of it. The others make a rename fail at once, and 0 means no error at all.
    void sharingViolationCodes_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("sharing");
        QTest::newRow("EACCES") << EACCES << true;
        QTest::newRow("EBUSY") << EBUSY << true;
        QTest::newRow("ETXTBSY") << ETXTBSY << true;
        QTest::newRow("EAGAIN") << EAGAIN << true;
        QTest::newRow("ENOENT") << ENOENT << false;
        QTest::newRow("EXDEV") << EXDEV << false;
        QTest::newRow("EIO") << EIO << false;
        QTest::newRow("none") << 0 << false;
    }
    void sharingViolationCodes()
    {
        QFETCH(int, code);
        QFETCH(bool, sharing);
        QCOMPARE(isSharingViolation(code), sharing);
    }

    // The second save must not even write its temporary file while the
    // first one still waits to move its own into place.
    void queuedSavesRunInOrder()
    {
        QTemporaryDir dir;
        FakeClock clock;
        auto script = std::make_shared<ScriptedRename>();
        // A single failure: the first save's first attempt is refused, and later attempts succeed.
        script->failures = {EBUSY};
        JsonFileStore store(dir.filePath(QStringLiteral("metrics.json")), scripted(clock, script));

        auto first = store.save(Json{{"n", 1}});
        auto second = store.save(Json{{"n", 2}});
        // Neither can be ready yet, as the fake clock stands still and the first save waits for
        // its retry.
        QVERIFY(!first.isReady());
        QVERIFY(!second.isReady());
        QCOMPARE(script->calls, 1);
        // Both saves use the same temporary name. Had the second one written already, the first
        // would move the wrong text into place.
        QCOMPARE(readAll(store.path() + QStringLiteral(".tmp")), QStringLiteral("{\"n\":1}"));
        // Two saves wait, but they are for one path, and the count is of paths.
        QCOMPARE(pendingWriteCount(), size_t(1));

        // The wait before the first retry. Within this one step the retry succeeds and the second
        // save then runs to its end.
        clock.advance(50ms);
        QVERIFY(first.isReady() && !first.hasError());
        QVERIFY(second.isReady() && !second.hasError());
        // In order: the refused attempt, its retry with the same text, and the second save.
        QCOMPARE(script->tmpContents, (QStringList{"{\"n\":1}", "{\"n\":1}", "{\"n\":2}"}));
        QCOMPARE(readAll(store.path()), QStringLiteral("{\"n\":2}"));
        QVERIFY(!QFile::exists(store.path() + QStringLiteral(".tmp")));
        QCOMPARE(pendingWriteCount(), size_t(0));
    }

    // A save makes seven tries with six waits between them, 3150 ms in total. That is what
    // doubling from 50 ms gives: 50 + 100 + 200 + 400 + 800 + 1600. Its failure must stay its own
    // and not stop the save queued behind it.
    void renameRetriesThenFailsAndTheNextSaveStillRuns()
    {
        QTemporaryDir dir;
        FakeClock clock;
        auto script = std::make_shared<ScriptedRename>();
        const QString path = dir.filePath(QStringLiteral("usage.json"));
        JsonFileStore store(path, scripted(clock, script));
        // With no failures queued yet, this puts a good file in place, which the failing save must
        // leave alone.
        runTask(store.save(Json{{"v", "old"}}).task());

        // Seven codes use up the tries of the first save exactly; the save after it finds the list
        // empty and succeeds.
        script->failures = {EBUSY, EBUSY, EBUSY, EBUSY, EBUSY, EBUSY, EBUSY};
        // The save above already counted one rename.
        script->calls = 0;
        const Instant start = clock.now();
        auto failing = store.save(Json{{"v", "lost"}});
        auto next = store.save(Json{{"v", "new"}});
        // One millisecond short of the last try, so six of the seven have been made.
        clock.advance(3149ms);
        QVERIFY(!failing.isReady());
        QCOMPARE(script->calls, 6);
        // Until the next save runs, the target is untouched and the
        // temporary file holds the text that could not be moved.
        QCOMPARE(readAll(path), QStringLiteral("{\"v\":\"old\"}"));
        // The seventh try fails at this moment, and the next save starts and finishes in the same
        // step.
        clock.advance(1ms);
        QVERIFY(failing.hasError());
        QCOMPARE(script->calls, 8); // seven for the failed save, one for the next
        // The next save added no waiting of its own.
        QCOMPARE(clock.now() - start, Duration(3150ms));
        try {
            std::rethrow_exception(failing.error());
            QFAIL("no error");
        } catch (const FileSystemError &e) {
            QCOMPARE(e.osError(), EBUSY);
        }
        QVERIFY(next.isReady() && !next.hasError());
        QCOMPARE(readAll(path), QStringLiteral("{\"v\":\"new\"}"));
    }

    // For these codes waiting cannot help, so they must not hold up the queue for the full retry
    // time.
    void otherRenameErrorsFailAtOnce_data()
    {
        QTest::addColumn<int>("code");
        QTest::newRow("ENOENT") << ENOENT;
        QTest::newRow("EXDEV") << EXDEV;
        QTest::newRow("EIO") << EIO;
    }
    void otherRenameErrorsFailAtOnce()
    {
        QFETCH(int, code);
        QTemporaryDir dir;
        FakeClock clock;
        auto script = std::make_shared<ScriptedRename>();
        script->failures = {code};
        JsonFileStore store(dir.filePath(QStringLiteral("a.json")), scripted(clock, script));
        auto save = store.save(Json{{"a", 1}});
        // The clock was never moved, so the error came without a wait.
        QVERIFY(save.hasError());
        QCOMPARE(script->calls, 1);
        // A timer left behind would mean that a retry was still planned.
        QCOMPARE(clock.pendingTimers(), size_t(0));
        try {
            std::rethrow_exception(save.error());
        } catch (const FileSystemError &e) {
            QCOMPARE(e.osError(), code);
        }
        QVERIFY(!QFile::exists(store.path()));
    }

    // The real rename: a missing temporary file is not a sharing violation.
    void realRenameReportsErrno()
    {
        // This runs on the default options, without the fake clock. It ends quickly because ENOENT
        // is not among the codes that are retried.
        QTemporaryDir dir;
        try {
            runTask(renameWithRetry(dir.filePath(QStringLiteral("nothing.tmp")), dir.filePath(QStringLiteral("x"))));
            QFAIL("no error");
        } catch (const FileSystemError &e) {
            QCOMPARE(e.osError(), ENOENT);
        }
    }

    // Folders come out as 0700 and the file as 0600, whether the folders existed before the save
    // or are made by it.
    void missingFoldersAreCreatedPrivate()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("support/profiles/profiles.json"));
        // A leftover from a crash, readable by others: it must not pass its mode on.
        JsonFileStore store(path);
        // Made ahead of the save, so that the leftover temporary file has a place to lie in.
        createFolders(dir.filePath(QStringLiteral("support/profiles")));
        QFile leftover(path + QStringLiteral(".tmp"));
        QVERIFY(leftover.open(QIODevice::WriteOnly));
        leftover.write("{\"half\":");
        leftover.close();
        // A rename keeps the mode of the file it moves. If the save simply wrote into this
        // leftover, the finished file would stay readable by others.
        QVERIFY(QFile::setPermissions(leftover.fileName(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));

        runTask(store.save(Json{{"profiles", Json::array({"a"})}}).task());
        QCOMPARE(fileMode(dir.filePath(QStringLiteral("support"))), 0700);
        QCOMPARE(fileMode(dir.filePath(QStringLiteral("support/profiles"))), 0700);
        QCOMPARE(fileMode(path), 0600);
        QVERIFY(runTask(store.load()).value() == (Json{{"profiles", Json::array({"a"})}}));

        // The second round starts from a path with two missing folder levels, which the save has
        // to create by itself.
        QDir(dir.filePath(QStringLiteral("fresh"))).removeRecursively();
        JsonFileStore fresh(dir.filePath(QStringLiteral("fresh/deeper/x.json")));
        runTask(fresh.save(Json::object()).task());
        QCOMPARE(fileMode(dir.filePath(QStringLiteral("fresh/deeper"))), 0700);
        QCOMPARE(fileMode(fresh.path()), 0600);
    }

    // A plain file stands where the folder should be. The error must arrive through the returned
    // future, with the errno of the failed folder step.
    void folderThatIsAFileFailsTheSave()
    {
        QTemporaryDir dir;
        QFile blocker(dir.filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        JsonFileStore store(dir.filePath(QStringLiteral("blocker/x.json")));
        auto save = store.save(Json{{"a", 1}});
        QVERIFY(save.hasError());
        try {
            std::rethrow_exception(save.error());
        } catch (const FileSystemError &e) {
            QCOMPARE(e.osError(), ENOTDIR);
        }
    }

    // Both spellings name one file. With a queue for each spelling, the two saves would write the
    // same temporary file at the same time.
    void twoRelativePathsShareOneQueue()
    {
        QTemporaryDir dir;
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        // Declared after the temporary folder and so run before its removal, also when a check
        // returns early. The working folder belongs to the whole process and would otherwise point
        // to a deleted place for later tests.
        auto restore = qScopeGuard([&]() { QDir::setCurrent(previous); });
        QVERIFY(QDir().mkdir(QStringLiteral("sub")));
        FakeClock clock;
        auto script = std::make_shared<ScriptedRename>();
        // Holds the save of a at its first retry, which gives b something to queue behind.
        script->failures = {EACCES};
        JsonFileStore a(QStringLiteral("stats.json"), scripted(clock, script));
        JsonFileStore b(QStringLiteral("sub/../stats.json"), scripted(clock, script));

        auto first = a.save(Json{{"by", "a"}});
        auto second = b.save(Json{{"by", "b"}});
        QCOMPARE(pendingWriteCount(), size_t(1));
        // The queue is found by the absolute path although both stores were given relative ones.
        QVERIFY(pendingWrite(dir.filePath(QStringLiteral("stats.json"))).has_value());
        // The save of b has not tried its rename, so it really waits for a.
        QCOMPARE(script->calls, 1);
        clock.advance(50ms);
        QVERIFY(first.isReady() && second.isReady() && !second.hasError());
        // The save that was queued last decides the content.
        QCOMPARE(readAll(dir.filePath(QStringLiteral("stats.json"))), QStringLiteral("{\"by\":\"b\"}"));
        QVERIFY(!pendingWrite(QStringLiteral("stats.json")).has_value());
    }

    void readSetsBrokenFilesAside_data()
    {
        QTest::addColumn<QByteArray>("content"); // "-" for no file
        QTest::addColumn<QString>("status");
        QTest::newRow("missing") << QByteArray("-") << "missing";
        QTest::newRow("object") << QByteArray("{\"version\":1,\"a\":[true]}") << "ok";
        QTest::newRow("malformed") << QByteArray("{\"version\":") << "formatError";
        QTest::newRow("array") << QByteArray("[1]") << "formatError";
        QTest::newRow("empty") << QByteArray("") << "formatError";
        QTest::newRow("bad utf-8") << QByteArray("{\"version\":1,\"a\":\"\xff\"}") << "formatError";
        // A sequence cut off at the end of the file is no UTF-8 either.
        QTest::newRow("cut utf-8 at the end") << QByteArray("{\"version\":1}\xf1") << "formatError";
        QTest::newRow("refused by the store") << QByteArray("{\"version\":2}") << "formatError";
        // Not one of our files either: set aside, never read again at each start.
        QTest::newRow("larger than a store file") << QByteArray("{\"version\":1}") + QByteArray(kMaxStoreFileBytes, ' ')
                                                  << "formatError";
    }
    // A missing file and a good one leave the folder as it was. With formatError the file moves to
    // a .broken name, and the path is free for a new one.
    void readSetsBrokenFilesAside()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, status);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("profiles.json"));
        // The dash stands for no file, because empty content is a case of its own and counts as
        // broken.
        if (content != "-")
            writeBytes(path, content);
        FakeClock clock;
        // Keeps the real rename and replaces only the clock, so that leftover timers can be
        // counted at the end.
        JsonFileStore store(path, FileWriteOptions{&clock});

        lumaris::testing::LogCapture logs;
        const StoreRead read = runTask(store.read(versionOne));
        QCOMPARE(enumName(read.status), status);
        // Exactly one line: a user's file that changes its name has to leave a trace, but only
        // once.
        if (read.status == StoreReadStatus::formatError)
            QCOMPARE(logs.messages(QStringLiteral("app.store")).filter(QStringLiteral(" is broken; set aside as ")).size(), 1);
        // A broken file does not stop writing to disk, unlike one that cannot be read, since its
        // bytes are kept under the other name.
        QVERIFY(!store.memoryOnly());
        if (read.status == StoreReadStatus::ok) {
            QVERIFY(*read.value == parseJson(content));
            // Reading must not rewrite a good file, not even into another layout of the same JSON.
            QCOMPARE(readAll(path).toUtf8(), content);
        } else {
            QVERIFY(!read.value);
        }
        if (read.status == StoreReadStatus::formatError) {
            QVERIFY(read.error);
            QCOMPARE(read.setAsideAs.value(), path + QStringLiteral(".broken"));
            QVERIFY(!QFile::exists(path));
            // The next save writes a new file; the broken one stays as it was.
            runTask(store.save(Json{{"version", 1}}).task());
            QCOMPARE(readAll(path), QStringLiteral("{\"version\":1}"));
            QFile aside(*read.setAsideAs);
            QVERIFY(aside.open(QIODevice::ReadOnly));
            QCOMPARE(aside.readAll(), content);
        }
        // These outcomes are final, so no later tries are planned as they are for an unreadable
        // file.
        QCOMPARE(clock.pendingTimers(), size_t(0));
    }

    // With .broken and .broken.1 taken, the first round must get .broken.2 and the second
    // .broken.3.
    void brokenFilesTakeTheNextFreeName()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("usage.json"));
        writeBytes(path + QStringLiteral(".broken"), "first");
        writeBytes(path + QStringLiteral(".broken.1"), "second");
        JsonFileStore store(path);
        for (const QString &suffix : {QStringLiteral(".broken.2"), QStringLiteral(".broken.3")}) {
            // Unclosed JSON that carries the expected suffix, so each file set aside can be told
            // from the others by its content.
            writeBytes(path, "{" + suffix.toUtf8());
            const StoreRead read = runTask(store.read());
            QCOMPARE(read.status, StoreReadStatus::formatError);
            QCOMPARE(read.setAsideAs.value(), path + suffix);
            QCOMPARE(readAll(path + suffix), QStringLiteral("{") + suffix);
        }
        // The earlier files may be the last copy of someone's data and must not be replaced.
        QCOMPARE(readAll(path + QStringLiteral(".broken")), QStringLiteral("first"));
        QCOMPARE(readAll(path + QStringLiteral(".broken.1")), QStringLiteral("second"));
    }

    // A file that cannot be read may hold good data: this run keeps the
    // store in memory and never writes over it, and start-up does not wait.
    void unreadableFileIsNeverSavedOver_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("osError");
        QTest::newRow("folder") << "folder" << EISDIR;
        // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
        // hang the start-up here.
        QTest::newRow("fifo") << "fifo" << EINVAL;
    }
    void unreadableFileIsNeverSavedOver()
    {
        QFETCH(QString, kind);
        QFETCH(int, osError);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("metrics.json"));
        if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(path));
            // Gives the folder some content, so untouched() can notice if it was emptied or
            // replaced.
            writeBytes(path + QStringLiteral("/inside"), "kept");
        } else {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        }
        const auto untouched = [&]() {
            const QFileInfo info(path);
            if (kind == QLatin1String("folder"))
                return info.isDir() && readAll(path + QStringLiteral("/inside")) == QStringLiteral("kept");
            // A save over the FIFO would leave a regular file, which isFile() reports.
            return !info.isDir() && !info.isFile() && info.exists();
        };
        FakeClock clock;
        JsonFileStore store(path, FileWriteOptions{&clock});

        // The callback asks for late reads. Even so, the first result must be there before the
        // clock has moved, with the further tries left to run later.
        auto read = SharedFuture<StoreRead>::fromTask(store.read({}, [](Json) { return true; }));
        QVERIFY(read.isReady()); // no waiting on the start path
        // Succeeds although nothing reaches the disk, so the callers need no special case for this
        // state.
        auto early = store.save(Json{{"n", 0}});
        QVERIFY(early.isReady() && !early.hasError());
        QCOMPARE(read.value().status, StoreReadStatus::ioError);
        QCOMPARE(osErrorOf(read.value().error), osError);
        QVERIFY(store.memoryOnly());

        // A run that changes data: the saves succeed, in memory.
        auto first = store.save(Json{{"n", 1}});
        auto second = store.save(Json{{"n", 2}});
        QVERIFY(first.isReady() && !first.hasError());
        QVERIFY(second.isReady() && !second.hasError());
        // The path itself is closed to writing, so a write that goes around the store fails
        // instead of replacing the file.
        QVERIFY(writeJsonQueued(path, QStringLiteral("{}")).hasError());
        // Answered from memory, with the value of the last save.
        QVERIFY(runTask(store.read()).value == (Json{{"n", 2}}));
        // The value in memory belongs to the path and not to one store object; a second store sees
        // the same data.
        JsonFileStore other(path);
        QVERIFY(runTask(other.read()).value == (Json{{"n", 2}}));
        // Long enough for the late tries to run out, so the checks below also cover what those
        // might have done.
        clock.advance(10s);

        QVERIFY(untouched());
        // Neither a half-done write nor a set-aside copy may appear, as the file was never judged
        // broken.
        QVERIFY(!QFile::exists(path + QStringLiteral(".tmp")));
        QVERIFY(!QFile::exists(path + QStringLiteral(".broken")));
    }

    // Someone held the file for a moment: the tries after the read take it up
    // for a store that asks for it, as long as that store saved nothing
    // since; from then on the file is written again.
    void aFileReadableLaterIsTakenUp_data()
    {
        QTest::addColumn<bool>("savedMeanwhile");
        QTest::addColumn<bool>("asked"); // the store asked for a late read
        QTest::newRow("taken up") << false << true;
        QTest::newRow("a save came first") << true << true;
        QTest::newRow("not asked for") << false << false;
    }
    // A folder at the path plays the unreadable file and is later replaced by a good one. The
    // store goes back to the disk only if it passed a callback and saved nothing in between.
    void aFileReadableLaterIsTakenUp()
    {
        QFETCH(bool, savedMeanwhile);
        QFETCH(bool, asked);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("country_stats.json"));
        QVERIFY(QDir().mkdir(path));
        FakeClock clock;
        JsonFileStore store(path, FileWriteOptions{&clock});
        QList<Json> late;
        // Left empty, it tells read() that the store does not want a late value.
        JsonFileStore::LateRead take;
        if (asked)
            take = [&late](Json value) {
                late << value;
                return true;
            };
        const StoreRead read = runTask(store.read({}, take));
        QCOMPARE(read.status, StoreReadStatus::ioError);
        QVERIFY(store.memoryOnly());
        clock.advance(150ms); // two tries failed
        // From here the memory holds newer data than the file, and a late read would undo this
        // save.
        if (savedMeanwhile)
            QVERIFY(!store.save(Json{{"a", 2}}).hasError());
        QVERIFY(QDir(path).removeRecursively());
        writeBytes(path, "{\"a\":1}");
        // Covers the remaining tries; the check below confirms that none is still planned.
        clock.advance(4s);
        QCOMPARE(clock.pendingTimers(), size_t(0));
        // The store stays in memory for the rest of the run. The file keeps {"a":1}, so the
        // {"a":2} saved meanwhile is not written over it.
        if (savedMeanwhile || !asked) {
            QVERIFY(late.isEmpty());
            QVERIFY(store.memoryOnly());
            QCOMPARE(readAll(path), QStringLiteral("{\"a\":1}"));
            return;
        }
        // One call only: after a successful try the others are dropped.
        QCOMPARE(late.size(), 1);
        QVERIFY(late.first() == (Json{{"a", 1}}));
        QVERIFY(!store.memoryOnly());
        // Shows that the store is back on the disk, as this value lands in the file.
        runTask(store.save(Json{{"a", 3}}).task());
        QCOMPARE(readAll(path), QStringLiteral("{\"a\":3}"));
        QCOMPARE(pendingWriteCount(), size_t(0));
    }

    // A file of exactly kMaxStoreFileBytes is read whole, and one byte more gives EFBIG. The
    // store's read() treats that size as a broken file, while readTextFile() throws.
    void sizeCapIsInclusive()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("big.json"));
        QByteArray bytes(kMaxStoreFileBytes, ' ');
        // An empty object padded with spaces, so the content is valid JSON at any length.
        bytes[0] = '{';
        bytes[1] = '}';
        writeBytes(path, bytes);
        QCOMPARE(runTask(readTextFile(path)).size(), kMaxStoreFileBytes);
        writeBytes(path, bytes + ' ');
        try {
            runTask(readTextFile(path));
            QFAIL("read a file over the cap");
        } catch (const FileSystemError &e) {
            QCOMPARE(e.osError(), EFBIG);
        }
    }

    void loads_data()
    {
        QTest::addColumn<QByteArray>("content"); // "-" for no file
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("expected"); // compact JSON of the result, "none"
        // A missing file is no failure: the result is an empty optional, written as "none" in the
        // last column.
        QTest::newRow("missing") << QByteArray("-") << false << QStringLiteral("none");
        // The expected text has z before a, so the order of the keys in the file must survive the
        // round trip.
        QTest::newRow("object") << QByteArray("{\"z\":1,\"a\":[true,1.5]}") << false
                                << QStringLiteral("{\"z\":1,\"a\":[true,1.5]}");
        QTest::newRow("array") << QByteArray("[1,2]") << true << QString();
        QTest::newRow("malformed") << QByteArray("{\"a\":") << true << QString();
        QTest::newRow("empty") << QByteArray("") << true << QString();
        QTest::newRow("bad utf-8") << QByteArray("{\"a\":\"\xff\xfe\"}") << true << QString();
        QTest::newRow("cut utf-8 at the end") << QByteArray("{\"a\":1}\xc3") << true << QString();
        // The mark is skipped, as some editors put it in front of UTF-8 text.
        QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbf{\"a\":1}") << false << QStringLiteral("{\"a\":1}");
    }
    // Unlike read(), which reports a status, load() throws when the file is broken. The rows
    // marked as failing must therefore end in the catch block.
    void loads()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, fails);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("session.json"));
        if (content != "-") {
            // Lives in this block so that it is closed, and its buffer written out, before the
            // store loads the file.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        JsonFileStore store(path);
        try {
            const auto value = runTask(store.load());
            // Reached only when nothing was thrown, so a row that should fail is caught here.
            QVERIFY(!fails);
            QCOMPARE(value ? toJsonText(*value) : QStringLiteral("none"), expected);
        } catch (const Error &e) {
            // Puts the error text in the test output when a row that should load throws instead.
            QVERIFY2(fails, qPrintable(e.toString()));
        }
    }
};

// Runs without a GUI application, so the tests need no display. The .moc include below is required
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestJsonFileStore)
#include "tst_json_file_store.moc"
