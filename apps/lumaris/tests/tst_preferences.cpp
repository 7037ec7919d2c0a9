/*
 * Drives a key/value settings store through its two implementations, one kept in an INI file and
 * one in memory, and the opening step that picks between them. A case usually opens a store on a
 * path in a temporary folder, writes through it and reads back through the same object, a second
 * open or the raw file, while a LogCapture gathers the warnings to compare. The program also
 * serves as the child of its own kill loop: runPreferencesTest looks for --save-loop before QTest
 * sees the arguments, and in that mode it saves until it is killed.
 */
#include "core/preferences.h"

#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::LogCapture;
using lumaris::testing::fileMode;
using lumaris::testing::runTask;

namespace {

// Fixed start of the one warning a fallback gives. The fallback test also wants the message to be
// longer than this, so a reason has to follow the colon.
const QString kUnavailable = QStringLiteral("preferences unavailable, using memory: ");

// runTask hands results out by copy.
QCoro::Task<std::shared_ptr<Preferences>> openShared(std::optional<QString> file = std::nullopt)
{
    // With no file given, nullopt travels on to openPreferences; defaultFileIsInTheAppConfigFolder
    // relies on that ending at the default path.
    co_return co_await openPreferences(std::move(file));
}

// Bytes no INI reader makes sense of (a fixed seed: the same bytes each run).
QByteArray garbage()
{
    QByteArray out(4096, '\0');
    // State of a xorshift generator. It must not start at zero, because shifts and XORs of zero
    // stay zero and the output would be 4096 zero bytes.
    quint32 x = 2463534242u;
    for (char &c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low byte of each 32-bit state is kept, so the state advances once per output
        // byte.
        c = char(x & 0xff);
    }
    return out;
}

// Picks out the store's own warnings, in the order they were logged. Records of other loggers, and
// of levels other than warning, are left out, so an exact count here speaks for app.prefs alone.
QStringList warningsOf(const LogCapture &logs)
{
    QStringList out;
    for (const auto &r : logs.records())
        if (r.loggerName == QStringLiteral("app.prefs") && r.level == LogLevel::warning)
            out << r.message;
    return out;
}

// Replaces whatever the path held. It reports true only if the file opened and took every byte; an
// empty array gives an empty file and still true (0 == 0), which the empty-lock row needs. The
// QFile closes on return, so the bytes are on disk before a store opens the path.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Run as a child by the kill loop: saves as fast as it can until it is killed.
int saveLoop(const QString &path)
{
    PlatformPreferences prefs(path);
    // Tells the parent that the store is constructed and the saves are about to start;
    // killLoopOverSaves waits for this output before it kills.
    std::printf("saving\n");
    // Standard output is a pipe here and so is buffered in full. Without the flush the parent
    // would see nothing and give up after its 10 s.
    std::fflush(stdout);
    // There is no way out of this loop, so the function never returns a value. The rising number
    // makes each round's content differ from the last.
    for (int i = 0;; ++i) {
        prefs.setString(QStringLiteral("stats.period"), QString::number(i));
        prefs.setStringList(QStringLiteral("countries.favorites"), {QStringLiteral("de"), QString::number(i)});
    }
}

// However long a save or an open takes, this is far beyond it; a save that
// waited for a lock would take 30 s.
constexpr qint64 kNoWaitMs = 5000;

} // namespace

// Each case builds its own temporary folder, so no file passes from one to the next. They share
// only the application names set at the start and the process environment.
class TestPreferences : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Both names become folders in the default path, Lumaris/lumaris/preferences.ini, so they
        // must be set before defaultPreferencesFile() is asked.
        QCoreApplication::setOrganizationName(QStringLiteral("Lumaris"));
        QCoreApplication::setApplicationName(QStringLiteral("lumaris"));
    }

    // Every case runs on both implementations: the app must not notice
    // which one it got.
    void bothImplementationsBehaveAlike_data()
    {
        QTest::addColumn<bool>("platform");
        QTest::newRow("platform") << true;
        QTest::newRow("memory") << false;
    }
    void bothImplementationsBehaveAlike()
    {
        QFETCH(bool, platform);
        QTemporaryDir dir;
        LogCapture logs;
        std::shared_ptr<Preferences> prefs = platform
            ? runTask(openShared(dir.filePath(QStringLiteral("prefs.ini"))))
            : std::make_shared<MemoryPreferences>();
        // Without this check a platform row that had fallen back to memory would pass, and the
        // file-backed store would go untested.
        QCOMPARE(dynamic_cast<PlatformPreferences *>(prefs.get()) != nullptr, platform);
        QVERIFY(warningsOf(logs).isEmpty());

        // A key that was never set gives an empty optional, which differs from a key set to an
        // empty text: the last of the texts below must come back as a value.
        QVERIFY(!prefs->getString(QStringLiteral("consent")));
        QVERIFY(!prefs->getStringList(QStringLiteral("countries.favorites")));

        // Texts that an INI file would otherwise read as lists, escapes or
        // variants come back unchanged, at once.
        const QStringList texts{QStringLiteral("{\"version\":5,\"at\":\"2026-03-01T12:00:00.000Z\"}"),
                                QStringLiteral("a,b"), QStringLiteral("@Invalid()"), QStringLiteral("  spaced "),
                                QStringLiteral("line\nbreak ü"), QString()};
        // Each pass overwrites the same key, so replacing a value is covered too. A lost value
        // makes value() throw instead of comparing equal to something empty.
        for (const QString &text : texts) {
            runTask(prefs->setString(QStringLiteral("consent"), text));
            QCOMPARE(prefs->getString(QStringLiteral("consent")).value(), text);
        }
        runTask(prefs->remove(QStringLiteral("consent")));
        QVERIFY(!prefs->getString(QStringLiteral("consent")));
        // Removing an unknown key has to be harmless; the warning check at the end of the case
        // covers this call as well.
        runTask(prefs->remove(QStringLiteral("never.set")));

        // The shapes an INI file tends to blur: an item with a comma, a list of one that could
        // come back as a plain text, an empty list that could come back as missing, and an empty
        // first item.
        const QList<QStringList> lists{{QStringLiteral("de"), QStringLiteral("a,b")},
                                       {QStringLiteral("one")},
                                       {},
                                       {QString(), QStringLiteral("@x")}};
        for (const QStringList &list : lists) {
            runTask(prefs->setStringList(QStringLiteral("countries.favorites"), list));
            QCOMPARE(prefs->getStringList(QStringLiteral("countries.favorites")).value(), list);
        }
        // What getStringList returns belongs to the caller: appending to it must not change what
        // the store holds.
        QStringList copy = prefs->getStringList(QStringLiteral("countries.favorites")).value();
        copy << QStringLiteral("changed");
        QCOMPARE(prefs->getStringList(QStringLiteral("countries.favorites")).value(),
                 (QStringList{QString(), QStringLiteral("@x")}));
        // The key holds a list at this point, and asking for it as a text gives nothing rather
        // than a joined string.
        QVERIFY(!prefs->getString(QStringLiteral("countries.favorites")));

        // A write that nobody awaits is still read back.
        [[maybe_unused]] auto unawaited = prefs->setString(QStringLiteral("kill_switch"), QStringLiteral("off"));
        QCOMPARE(prefs->getString(QStringLiteral("kill_switch")).value(), QStringLiteral("off"));
        QVERIFY2(warningsOf(logs).isEmpty(), qPrintable(warningsOf(logs).join("|")));
    }

    void savesReachTheFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config/lumaris/preferences.ini"));
        auto prefs = runTask(openShared(path));
        // Neither folder existed before, so opening alone must have created them, closed to other
        // users. This is checked before the first save.
        QCOMPARE(fileMode(dir.filePath(QStringLiteral("config/lumaris"))), 0700);
        runTask(prefs->setString(QStringLiteral("kill_switch_lan"), QStringLiteral("allow")));
        // Reading through a separate QFile while the store is still open shows that the awaited
        // save is on disk and not just in the object.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("kill_switch_lan=allow"));
        QCOMPARE(fileMode(path), 0600);
    }

    void defaultFileIsInTheAppConfigFolder()
    {
        QTemporaryDir dir;
        const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
        // Moves the config folder into the temporary one, so the user's real settings are neither
        // read nor written.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()));
        // The guard also runs when a failed QCOMPARE leaves the function early, so later cases do
        // not inherit a folder that is gone.
        auto restore = qScopeGuard([&]() { qputenv("XDG_CONFIG_HOME", previous); });
        QCOMPARE(defaultPreferencesFile(), dir.filePath(QStringLiteral("Lumaris/lumaris/preferences.ini")));
        auto prefs = runTask(openShared());
        runTask(prefs->setString(QStringLiteral("base.last"), QStringLiteral("https://127.0.0.1:8443")));
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("Lumaris/lumaris/preferences.ini"))));
    }

    void unopenableStoreFallsBackToMemory_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow("folder is a file") << "file-as-folder";
        QTest::newRow("path is a folder") << "folder-as-file";
        QTest::newRow("malformed file") << "malformed";
        // Found corrupt only when first read; the first save overwrote them.
        QTest::newRow("binary garbage") << "garbage";
        QTest::newRow("UTF-16 text") << "utf16";
        QTest::newRow("unreadable file") << "unreadable";
    }
    void unopenableStoreFallsBackToMemory()
    {
        QFETCH(QString, setup);
        QTemporaryDir dir;
        QString path = dir.filePath(QStringLiteral("prefs.ini"));
        if (setup == QStringLiteral("file-as-folder")) {
            // A regular file named cfg sits where the store needs a folder, so cfg/prefs.ini can
            // be neither created nor opened.
            QFile blocker(dir.filePath(QStringLiteral("cfg")));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            path = dir.filePath(QStringLiteral("cfg/prefs.ini"));
        } else if (setup == QStringLiteral("folder-as-file")) {
            QVERIFY(QDir().mkpath(path));
        } else {
            // Only the unreadable row keeps this well-formed content, so there it is the
            // permissions that fail and not the parsing.
            QByteArray content = "k=v\n";
            // The UTF-16 text holds zero bytes, so its length is given: 2 bytes of byte order mark
            // plus 11 characters of 2 bytes make 24. Without it the array would end at the first
            // zero.
            if (setup == QStringLiteral("malformed"))
                content = QByteArray("[[[\n=\x01\xff\xfe\n[a\nb");
            else if (setup == QStringLiteral("garbage"))
                content = garbage();
            else if (setup == QStringLiteral("utf16"))
                content = QByteArray("\xff\xfe" "c\0o\0n\0s\0e\0n\0t\0=\0{\0}\0\n\0", 24);
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
            file.close();
            if (setup == QStringLiteral("unreadable")) {
                // Permission bits do not stop root, so the store would open normally and the row
                // would fail for the wrong reason.
                if (::geteuid() == 0)
                    QSKIP("root reads any file");
                // The file stays writable but not readable, so a store that missed the failed read
                // could still save over it.
                QVERIFY(QFile::setPermissions(path, QFile::WriteOwner));
            }
        }
        // Stays empty where there is no regular file at the path or it cannot be read; the
        // comparison at the end leaves those rows out.
        QByteArray before;
        if (QFile existing(path); QFileInfo(path).isFile() && existing.open(QIODevice::ReadOnly))
            before = existing.readAll();
        LogCapture logs;
        auto prefs = runTask(openShared(path));
        QVERIFY(dynamic_cast<MemoryPreferences *>(prefs.get()));
        const QStringList warnings = warningsOf(logs);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].startsWith(kUnavailable), qPrintable(warnings[0]));
        QVERIFY(warnings[0].size() > kUnavailable.size());

        // This is the key in the unreadable file: the fallback starts empty and takes over nothing
        // from what it could not open.
        QVERIFY(!prefs->getString(QStringLiteral("k")));
        runTask(prefs->setString(QStringLiteral("consent"), QStringLiteral("{}")));
        QCOMPARE(prefs->getString(QStringLiteral("consent")).value(), QStringLiteral("{}"));
        QCOMPARE(warningsOf(logs).size(), 1); // no "could not save": nothing is saved
        // The file stays as it was, for the user or a later version to look at.
        QFile after(path);
        // Reached by the malformed, garbage and UTF-16 rows. The two folder rows have no regular
        // file at the path, and the unreadable one cannot be opened for comparison.
        if (QFileInfo(path).isFile() && setup != QStringLiteral("unreadable")) {
            QVERIFY(after.open(QIODevice::ReadOnly));
            QCOMPARE(after.readAll(), before);
        }
    }

    // A lock that nobody holds any more is removed when the settings are
    // opened, and the next save does not wait for it (it used to, 30 s).
    void abandonedLockIsClearedAtOpen_data()
    {
        QTest::addColumn<QByteArray>("lock");
        QTest::newRow("empty: its writer was killed before writing it") << QByteArray();
        // The lines are those QLockFile writes: process id, application name, host name. The host
        // must be this machine, because a process id can only be checked for life on its own host.
        QTest::newRow("of a process that is gone") << QByteArray("2147483646\nlumaris\n") + QSysInfo::machineHostName().toUtf8() + "\n";
        QTest::newRow("unreadable") << QByteArray("\x01\x02garbage");
    }
    void abandonedLockIsClearedAtOpen()
    {
        QFETCH(QByteArray, lock);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.ini"));
        // The value already in the file shows that clearing the lock does not cost earlier
        // settings.
        QVERIFY(writeFile(path, "[General]\nconsent=kept\n"));
        QVERIFY(writeFile(path + QStringLiteral(".lock"), lock));
        LogCapture logs;
        QElapsedTimer t;
        // One timer spans the open and the save, so a wait in either breaks the limit.
        t.start();
        auto prefs = runTask(openShared(path));
        QVERIFY(dynamic_cast<PlatformPreferences *>(prefs.get()));
        // Checked before any save, so it is the open that removed the lock.
        QVERIFY(!QFile::exists(path + QStringLiteral(".lock")));
        runTask(prefs->setString(QStringLiteral("kill_switch"), QStringLiteral("on")));
        QVERIFY2(t.elapsed() < kNoWaitMs, qPrintable(QString::number(t.elapsed())));
        QVERIFY(warningsOf(logs).isEmpty());
        auto again = runTask(openShared(path));
        QCOMPARE(again->getString(QStringLiteral("consent")), std::optional<QString>(QStringLiteral("kept")));
        QCOMPARE(again->getString(QStringLiteral("kill_switch")), std::optional<QString>(QStringLiteral("on")));
    }

    // A lock that a live process holds is not waited for: the save is
    // refused with a WARNING, the value stays for this run, and the next
    // save after the lock is gone writes it too.
    void heldLockRefusesTheSaveAtOnce()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.ini"));
        // Opened before the lock is taken, so it is the save that meets the held lock and not the
        // open.
        auto prefs = runTask(openShared(path));
        QLockFile held(path + QStringLiteral(".lock"));
        // This process holds the lock itself, so its owner is alive and the lock cannot count as
        // abandoned. A timeout of 0 means one try without waiting.
        QVERIFY(held.tryLock(0));
        LogCapture logs;
        QElapsedTimer t;
        t.start();
        runTask(prefs->setString(QStringLiteral("consent"), QStringLiteral("waiting")));
        QVERIFY2(t.elapsed() < kNoWaitMs, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(warningsOf(logs), QStringList{QStringLiteral("could not save consent")});
        QCOMPARE(prefs->getString(QStringLiteral("consent")), std::optional<QString>(QStringLiteral("waiting")));
        // Opening does not create the file and the one save was refused, so nothing may be there
        // yet.
        QVERIFY(!QFile::exists(path));
        held.unlock();
        // Saves a different key, yet the reopened store must also have consent: a refused value
        // stays pending and goes out with the next save.
        runTask(prefs->setString(QStringLiteral("block"), QStringLiteral("later")));
        auto again = runTask(openShared(path));
        QCOMPARE(again->getString(QStringLiteral("consent")), std::optional<QString>(QStringLiteral("waiting")));
        QCOMPARE(again->getString(QStringLiteral("block")), std::optional<QString>(QStringLiteral("later")));
    }

    // Saves killed at any moment: the file always opens with a value a save
    // wrote, and no open or save after a kill waits on what the killed one
    // left behind.
    void killLoopOverSaves()
    {
        constexpr int kKills = 150;
        QTemporaryDir dir;
        // All rounds use the same path, so each one starts from whatever the killed child and the
        // checks before it left.
        const QString path = dir.filePath(QStringLiteral("prefs.ini"));
        auto *rng = QRandomGenerator::global();
        int cleared = 0;
        int empty = 0;
        for (int i = 0; i < kKills; ++i) {
            QProcess saver;
            // This test's own name: the program file may hold a batch of tests.
            saver.start(QCoreApplication::arguments().constFirst(), {QStringLiteral("--save-loop"), path});
            QVERIFY(saver.waitForStarted(5000));
            // Waits for the child's first line, so the kill falls among the saves and not during
            // program start.
            QVERIFY(saver.waitForReadyRead(10000));
            // Between 0 and 19,999 microseconds, so that the kills land at different points of a
            // save.
            QThread::usleep(rng->bounded(0, 20000));
            ::kill(pid_t(saver.processId()), SIGKILL);
            // Also reaps the child. Until then its process id still exists, and a lock it left
            // could pass for one that is held.
            QVERIFY(saver.waitForFinished(5000));
            const QFileInfo lock(path + QStringLiteral(".lock"));
            // Noted before the reopen, which removes the lock.
            const bool locked = lock.exists();
            empty += locked && lock.size() == 0;

            LogCapture logs;
            QElapsedTimer t;
            t.start();
            auto prefs = runTask(openShared(path));
            // A fallback to memory here would mean that a killed save had left a file the store
            // cannot read.
            QVERIFY2(dynamic_cast<PlatformPreferences *>(prefs.get()), qPrintable(warningsOf(logs).join('\n')));
            runTask(prefs->setString(QStringLiteral("consent"), QString::number(i)));
            QVERIFY2(t.elapsed() < kNoWaitMs, qPrintable(QStringLiteral("kill %1: %2 ms").arg(i).arg(t.elapsed())));
            QVERIFY2(warningsOf(logs).isEmpty(), qPrintable(warningsOf(logs).join('\n')));
            QVERIFY(!QFile::exists(path + QStringLiteral(".lock")));
            // Only counted for the closing message, never required: whether a kill meets a lock
            // depends on timing.
            cleared += locked;
        }
        qInfo("%d of %d kills left a lock behind, %d of them empty", cleared, kKills, empty);
    }

    // A refused save warns once and keeps the value for this run; once the
    // disk takes saves again, the next save neither warns nor loses it.
    void refusedSaveWarnsAndKeepsTheValue()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("cfg"));
        const QString path = folder + QStringLiteral("/prefs.ini");
        auto prefs = runTask(openShared(path));
        QVERIFY(dynamic_cast<PlatformPreferences *>(prefs.get()));
        // This value reaches the file before the trouble starts, and the last check looks for it
        // again.
        runTask(prefs->setString(QStringLiteral("update.last"), QStringLiteral("kept")));

        // Root writes anywhere it may, so the folder gives way to a file.
        QVERIFY(QDir().rename(folder, folder + QStringLiteral(".away")));
        // With a plain file under the folder's name, the store can neither write its file nor
        // create the folder anew.
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        LogCapture logs;
        runTask(prefs->setString(QStringLiteral("consent"), QStringLiteral("refused")));
        QCOMPARE(warningsOf(logs), QStringList{QStringLiteral("could not save consent")});
        QCOMPARE(prefs->getString(QStringLiteral("consent")).value(), QStringLiteral("refused"));
        runTask(prefs->setStringList(QStringLiteral("countries.favorites"), {QStringLiteral("de")}));
        // The earlier warning is still in the capture, so only the newest one is compared.
        QCOMPARE(warningsOf(logs).last(), QStringLiteral("could not save countries.favorites"));

        QVERIFY(QFile::remove(folder));
        QVERIFY(QDir().rename(folder + QStringLiteral(".away"), folder));
        // Drops the two refusals, so the next check sees just what the third save logs.
        logs.clear();
        runTask(prefs->setString(QStringLiteral("block"), QStringLiteral("later")));
        QVERIFY(warningsOf(logs).isEmpty());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // One save of block must carry all three: the value from before the trouble, the refused
        // one and its own.
        QVERIFY2(text.contains("update.last=kept") && text.contains("consent=refused") && text.contains("block=later"),
                 text.constData());
    }
};

int runPreferencesTest(int argc, char **argv)
{
    // Must come before QTest gets the arguments, since it would reject --save-loop as an unknown
    // option. The count is 3: program, switch and path, just as killLoopOverSaves starts it.
    if (argc == 3 && qstrcmp(argv[1], "--save-loop") == 0) {
        QCoreApplication app(argc, argv);
        return saveLoop(QString::fromLocal8Bit(argv[2]));
    }
    QCoreApplication app(argc, argv);
    TestPreferences test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
LUMARIS_TEST_MAIN(runPreferencesTest)
#include "tst_preferences.moc"
