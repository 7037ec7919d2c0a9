/*
 * Exercises the way of a log record to its outputs: the formatted line, the console callback, the
 * recent lines kept in memory, and app.log with its single backup. The install test goes through
 * the process-wide root; the others format one record or feed a handler or file writer of their
 * own. It has to stay first, because it needs a root nobody listens to yet, and QtTest runs slots
 * in the order they are declared. The recent lines are shared by the whole process, so tests look
 * at their end or compare them before and after.
 */
#include "core/logging.h"

#include "test_support.h"

#include <lumaris_base/errors.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>


using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::fileMode;

namespace {

constexpr qint64 kMarch1Noon = 1'772'366'400'000; // 2026-03-01T12:00:00Z

// The default time is fixed, so the expected lines can be written out with their full timestamp.
LogRecord record(LogLevel level, QString logger, QString message, std::optional<QString> error = std::nullopt,
                 std::optional<QString> stackTrace = std::nullopt, Instant time = Instant::fromMillis(kMarch1Noon))
{
    LogRecord r;
    r.time = time;
    r.level = level;
    r.loggerName = std::move(logger);
    r.message = std::move(message);
    r.error = std::move(error);
    r.stackTrace = std::move(stackTrace);
    return r;
}

// Returns a marker when the file cannot be opened, so a missing file is not mistaken for an empty
// one and shows up by name in a failed comparison.
QByteArray readLogFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

// Replaces the file's content. A failed check in here marks the running test as failed but returns
// only from this helper.
void writeFile(const QString &path, const QByteArray &bytes)
{
    // Creates missing parent folders too; a later test relies on this to turn app.log.1 into a
    // folder by writing a file inside it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

} // namespace

class TestLogging : public QObject {
    Q_OBJECT
private slots:
    // Nothing listens to the root yet in this process: the warning stands for
    // what start-up logs before the support folder and the log file are known.
    void installReplaysEarlierRecordsIntoTheFile()
    {
        // Set to warning first, so that finding info after the install proves that installLogging
        // changed the level.
        LogRoot::setLevel(LogLevel::warning);
        Logger(QStringLiteral("app.main")).warning(QStringLiteral("no application support folder: denied"));
        const QString logs = m_support.filePath(QStringLiteral("logs"));
        installLogging(logs);
        QCOMPARE(LogRoot::level(), LogLevel::info);

        const QList<QByteArray> lines = readLogFile(logs + QStringLiteral("/app.log")).split('\n');
        // Two lines, each ended by a newline, split into three parts, the last of them empty.
        QCOMPARE(lines.size(), 3);
        // The record made before the install comes first in the file, ahead of the install's own
        // line.
        QVERIFY(lines[0].endsWith(" WARNING app.main: no application support folder: denied"));
        QVERIFY(lines[1].endsWith(" INFO    app: logging installed at INFO, file " + logs.toUtf8() + "/app.log"));
        QCOMPARE(lines[2], QByteArray());
        QCOMPARE(recentLogLines().last().toUtf8(), lines[1]);
        // The folder and the file are open to their owner only.
        QCOMPARE(fileMode(logs), 0700);
        QCOMPARE(fileMode(logs + QStringLiteral("/app.log")), 0600);

        // fine lies below the installed level info, so the file stays at two lines.
        Logger(QStringLiteral("app.vpn")).fine(QStringLiteral("not kept"));
        QCOMPARE(readLogFile(logs + QStringLiteral("/app.log")).count('\n'), 2);
    }

    void lineFormat_data()
    {
        // The level travels as an int, which a test column takes without a metatype declaration;
        // the test casts it back.
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("logger");
        // A null string stands for no error at all, an empty one for an error with empty text.
        QTest::addColumn<QString>("error");
        QTest::addColumn<qint64>("extraMicros");
        QTest::addColumn<QString>("expected");
        // 123000 microseconds are whole milliseconds, so three digits are printed; the 123456 of
        // the next row need all six.
        QTest::newRow("warning with error")
            << int(LogLevel::warning) << "app.vpn" << "Bad state: no engine" << qint64(123'000)
            << "2026-03-01T12:00:00.123Z WARNING app.vpn: the message error=Bad state: no engine";
        QTest::newRow("info padded, microseconds")
            << int(LogLevel::info) << "app.main" << QString() << qint64(123'456)
            << "2026-03-01T12:00:00.123456Z INFO    app.main: the message";
        // Level names are padded to seven characters, the length of WARNING, so SEVERE gets one
        // extra space and INFO and FINE get three.
        QTest::newRow("severe padded") << int(LogLevel::severe) << "lumaris_api.client" << QString() << qint64(0)
                                       << "2026-03-01T12:00:00.000Z SEVERE  lumaris_api.client: the message";
        QTest::newRow("fine padded") << int(LogLevel::fine) << "app" << QString() << qint64(1)
                                     << "2026-03-01T12:00:00.000001Z FINE    app: the message";
        QTest::newRow("empty error text is still an error")
            << int(LogLevel::info) << "app" << "" << qint64(0) << "2026-03-01T12:00:00.000Z INFO    app: the message error=";
    }
    void lineFormat()
    {
        QFETCH(int, level);
        QFETCH(QString, logger);
        QFETCH(QString, error);
        QFETCH(qint64, extraMicros);
        QFETCH(QString, expected);
        // The constant is in milliseconds, hence the factor 1000 before the extra microseconds are
        // added.
        const auto r = record(LogLevel(level), logger, QStringLiteral("the message"),
                              error.isNull() ? std::nullopt : std::optional<QString>(error), std::nullopt,
                              Instant::fromMicros(kMarch1Noon * 1000 + extraMicros));
        QCOMPARE(formatLogLine(r), expected);
    }

    void ringKeepsTheLast500()
    {
        QStringList console;
        // Without a folder there is no file, and lines go only to the console callback and the
        // list in memory.
        LogRecordHandler handler(std::nullopt, [&](const QString &t) { console << t; });
        for (int i = 0; i < 600; ++i)
            handler.handle(record(LogLevel::info, QStringLiteral("app"), QStringLiteral("line %1").arg(i)));
        QCOMPARE(recentLogLines().size(), 500);
        // 600 lines less the 500 kept leaves 100 dropped, numbers 0 to 99. Lines from earlier
        // tests are pushed out as well.
        QVERIFY(recentLogLines().first().endsWith(QStringLiteral("app: line 100")));
        QVERIFY(recentLogLines().last().endsWith(QStringLiteral("app: line 599")));
        // The limit applies to the list in memory; the console callback gets every line.
        QCOMPARE(console.size(), 600);
    }

    void fineRecordsGoNowhere()
    {
        QTemporaryDir dir;
        QStringList console;
        LogRecordHandler handler(dir.filePath(QStringLiteral("logs")), [&](const QString &t) { console << t; });
        // Earlier tests have left lines in the shared list, so it is compared with its own former
        // state and not with an empty list.
        const QStringList before = recentLogLines();
        handler.handle(record(LogLevel::fine, QStringLiteral("app"), QStringLiteral("detail")));
        QVERIFY(console.isEmpty());
        QCOMPARE(recentLogLines(), before);
        // Not even the folder appears, as a dropped record never gets as far as the file.
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("logs"))));
    }

    void stackTracesOfSevereRecordsReachOnlyTheConsole()
    {
        QTemporaryDir dir;
        QStringList console;
        LogRecordHandler handler(dir.filePath(QStringLiteral("logs")), [&](const QString &t) { console << t; });
        // The trace has two lines but reaches the console as one entry, right after the record's
        // own line.
        handler.handle(record(LogLevel::severe, QStringLiteral("app.main"), QStringLiteral("start-up failed"),
                              QStringLiteral("Bad state: x"), QStringLiteral("#0 main\n#1 start")));
        // The trace of a warning is dropped everywhere; only its line is kept.
        handler.handle(record(LogLevel::warning, QStringLiteral("app.main"), QStringLiteral("odd"), std::nullopt,
                              QStringLiteral("#0 warning trace")));
        const QString severeLine =
            QStringLiteral("2026-03-01T12:00:00.000Z SEVERE  app.main: start-up failed error=Bad state: x");
        const QString warningLine = QStringLiteral("2026-03-01T12:00:00.000Z WARNING app.main: odd");
        QCOMPARE(console, (QStringList{severeLine, QStringLiteral("#0 main\n#1 start"), warningLine}));
        // The list may still hold lines of earlier tests, so only the last two are compared.
        QCOMPARE(recentLogLines().mid(recentLogLines().size() - 2), (QStringList{severeLine, warningLine}));
        QCOMPARE(readLogFile(dir.filePath(QStringLiteral("logs/app.log"))), (severeLine + '\n' + warningLine + '\n').toUtf8());
    }

    // Rotation compares the counted size (UTF-16 units + 1 per line) before
    // writing, with "greater than".
    void rotationBoundary()
    {
        QTemporaryDir dir;
        const QString logs = dir.filePath(QStringLiteral("logs"));
        // Six below the limit, because "abcde" counts as 5 units and 1 for the newline, which
        // lands exactly on it.
        writeFile(logs + QStringLiteral("/app.log"), QByteArray(kLogRotateSize - 6, 'x'));
        LogFileWriter writer(logs);
        // Constructing the writer does not open the file; the first append does.
        QVERIFY(!writer.isOpen());
        writer.append(QStringLiteral("abcde"));
        QCOMPARE(writer.size(), kLogRotateSize);
        // The size equals the limit and is not greater, so this line still goes into the old file:
        // 11 units and 1 make the 12 over the limit.
        writer.append(QStringLiteral("pushes over"));
        QVERIFY(!QFile::exists(writer.backupPath()));
        QCOMPARE(writer.size(), kLogRotateSize + 12);
        // Now the size is over the limit, so the file becomes the backup before this line is
        // written. The new file counts 7 + 1 = 8.
        writer.append(QStringLiteral("rotated"));
        QCOMPARE(readLogFile(writer.filePath()), QByteArray("rotated\n"));
        QCOMPARE(QFileInfo(writer.backupPath()).size(), kLogRotateSize + 12);
        QVERIFY(readLogFile(writer.backupPath()).endsWith("abcde\npushes over\n"));
        QCOMPARE(writer.size(), 8);
        QCOMPARE(writer.errors(), 0);

        writer.append(QStringLiteral("ü€😀")); // 4 UTF-16 units, 9 bytes
        // The three characters take 1, 1 and 2 units, and the newline makes 5. On disk they take
        // 2, 3 and 4 bytes and the newline makes 10, so the counted size can fall behind the real
        // one.
        QCOMPARE(writer.size(), 8 + 5);
        QCOMPARE(QFileInfo(writer.filePath()).size(), 8 + 10);
    }

    void largeFileAtStartRotatesAtFirstRecord()
    {
        QTemporaryDir dir;
        const QString logs = dir.filePath(QStringLiteral("logs"));
        // The writer takes over the size of the file it finds, so one that is already too large
        // rotates before the first line is added.
        writeFile(logs + QStringLiteral("/app.log"), QByteArray(3 * 1024 * 1024, 'y'));
        // There is one backup only: the rotation replaces this older one.
        writeFile(logs + QStringLiteral("/app.log.1"), QByteArray("older backup\n"));
        LogFileWriter writer(logs);
        writer.append(QStringLiteral("first"));
        QCOMPARE(readLogFile(writer.filePath()), QByteArray("first\n"));
        QCOMPARE(QFileInfo(writer.backupPath()).size(), 3 * 1024 * 1024);
        QCOMPARE(fileMode(writer.filePath()), 0600);
    }

    void failuresAreCountedAndTheNextLineTriesAgain()
    {
        QTemporaryDir dir;
        const QString logs = dir.filePath(QStringLiteral("logs"));
        // A plain file in the folder's place keeps the log folder from being created, so each
        // append fails.
        writeFile(logs, "a file where the folder should be");
        LogFileWriter writer(logs);
        writer.append(QStringLiteral("lost 1"));
        writer.append(QStringLiteral("lost 2"));
        QCOMPARE(writer.errors(), 2);
        QVERIFY(QFile::remove(logs));
        // With the obstacle gone the same writer recovers. The error count stays at 2, and the two
        // lost lines are not written afterwards.
        writer.append(QStringLiteral("kept"));
        QCOMPARE(writer.errors(), 2);
        QCOMPARE(readLogFile(writer.filePath()), QByteArray("kept\n"));
    }

    // A rotation whose rename fails leaves the file closed and its size
    // unchanged; the next line measures the file again and retries.
    void failedRotationRetriesAtTheNextLine()
    {
        QTemporaryDir dir;
        const QString logs = dir.filePath(QStringLiteral("logs"));
        // One over the limit, so the very first line calls for a rotation.
        writeFile(logs + QStringLiteral("/app.log"), QByteArray(kLogRotateSize + 1, 'z'));
        // A folder that is not empty cannot be replaced by renaming a file onto it.
        writeFile(logs + QStringLiteral("/app.log.1/keep"), "a folder in the backup's place");
        LogFileWriter writer(logs);
        writer.append(QStringLiteral("lost"));
        QCOMPARE(writer.errors(), 1);
        QVERIFY(!writer.isOpen());
        // The old file is untouched: the line is given up rather than added to a file that is over
        // the limit.
        QCOMPARE(QFileInfo(writer.filePath()).size(), kLogRotateSize + 1);
        QVERIFY(QDir(writer.backupPath()).removeRecursively());
        // The retry rotates first and then writes, so the new file holds this line alone and the
        // backup has the old size.
        writer.append(QStringLiteral("after"));
        QCOMPARE(writer.errors(), 1);
        QCOMPARE(readLogFile(writer.filePath()), QByteArray("after\n"));
        QCOMPARE(QFileInfo(writer.backupPath()).size(), kLogRotateSize + 1);
    }

private:
    // A member and not a local, because the logging installed by the first test still has its file
    // in this folder after that test returns.
    QTemporaryDir m_support;
};

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
