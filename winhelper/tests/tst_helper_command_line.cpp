// The helper's command line, its key=value log and the safety of the
// folders and files it writes as root.

#include "cmd/lumaris-helper/commands.h"
#include "cmd/lumaris-helper/helper_log.h"
#include "cmd/lumaris-helper/options.h"
#include "cmd/lumaris-helper/service_control.h"
#include "helperlog/structured_log.h"
#include "rundir/secure_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace lumaris;
using namespace lumaris::helper;
using namespace lumaris::helper::cmd;

namespace {

struct Outcome {
    int code;
    QString out;
    QString err;
};

// Runs a command inside the test process with both outputs caught in strings, so the exit code and
// the exact texts can be compared.
Outcome runCmd(const QStringList &args)
{
    QString out, err;
    QTextStream o(&out), e(&err);
    const int code = runCommand(args, o, e);
    // QTextStream keeps text in a buffer of its own. Without the flushes the strings could still
    // be empty or cut off when they are copied into the result.
    o.flush();
    e.flush();
    return {code, out, err};
}

mode_t modeOf(const QString &path)
{
    // Zeroed first, so a path that does not exist gives mode 0 and fails a comparison with 0600 or
    // 0700. lstat looks at a link itself, not at its target.
    struct stat st{};
    ::lstat(QFile::encodeName(path).constData(), &st);
    // The mask drops the file type and keeps the permissions with the setuid, setgid and sticky
    // bits: 0100600 becomes 0600.
    return st.st_mode & 07777;
}

// What `systemd-analyze <args> <unit>` says of the unit `sc` written with `text`.
QString analyzeUnit(const QString &analyze, const ServiceControl &sc, const QString &text, QStringList args)
{
    // writeNewFile refuses a path that exists, and the tests call this more than once with the
    // same unit path.
    QFile::remove(sc.unitPath());
    writeNewFile(sc.unitPath(), text.toUtf8());
    QProcess run;
    // The tool's complaints may arrive on standard error, so both channels are read as one text.
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(analyze, args << sc.unitPath());
    run.waitForFinished(30000);
    return QString::fromUtf8(run.readAll());
}

} // namespace

class TstHelperCommandLine : public QObject {
    Q_OBJECT

private slots:
    void subCommands_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        // The version text is fixed here and has to change together with the program's version.
        QTest::newRow("version") << QStringList{"version"} << 0 << "0.1.12+617461d\n" << "";
        // Command names are matched with their case: "Run" is not "run". Errors go to the second
        // stream and leave the first one empty.
        QTest::newRow("unknown") << QStringList{"Run"} << 1 << ""
                                 << "error: unknown command \"Run\" (install | uninstall | run [-dev] | version)\n";
        // Control and non-printing characters show by their escapes, never raw.
        QTest::newRow("unknown with control characters")
            << QStringList{QString("a\tb\x01\x7f\a") + QChar(0xA0) + QChar(0x2028) + "\u00e9\"\\"} << 1 << ""
            << "error: unknown command \"a\\tb\\x01\\x7f\\a\\u00a0\\u2028\u00e9\\\"\\\\\" (install | uninstall | run [-dev] | version)\n";
        // An empty command line is how the service manager starts the helper. A test is not
        // started by it, so the call ends with a hint.
        QTest::newRow("no argument from a console")
            << QStringList{} << 1 << "" << "error: not started by the service manager; use: lumaris-helper install | run [-dev]\n";
    }
    void subCommands()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        const Outcome r = runCmd(args);
        QCOMPARE(r.code, code);
        QCOMPARE(r.out, out);
        QCOMPARE(r.err, err);
    }

    void runFlags_data()
    {
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<QString>("error"); // empty: parsed
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("dev");
        // The port and dev columns count only where the error is empty. In the failing rows they
        // are fillers, because the parser throws before they are compared.
        QTest::newRow("defaults") << QStringList{} << "" << 47811 << false;
        QTest::newRow("one and two dashes") << QStringList{"-port", "0", "--dev"} << "" << 0 << true;
        // A switch such as -dev takes a value only with an equals sign, and a bare -trace turns it
        // on. In the row above, "--dev" therefore needs nothing after it.
        QTest::newRow("with equals") << QStringList{"--port=5000", "-dev=false", "-trace"} << "" << 5000 << false;
        QTest::newRow("unknown flag") << QStringList{"-bogus"} << "flag provided but not defined: -bogus" << 0 << false;
        QTest::newRow("bad port") << QStringList{"-port", "x1"} << "invalid value \"x1\" for flag -port: parse error" << 0 << false;
        QTest::newRow("missing value") << QStringList{"-openvpn"} << "flag needs an argument: -openvpn" << 0 << false;
        QTest::newRow("help") << QStringList{"-h"} << "flag: help requested" << 0 << false;
    }
    void runFlags()
    {
        QFETCH(QStringList, flags);
        QFETCH(QString, error);
        QFETCH(int, port);
        QFETCH(bool, dev);
        QString err;
        QTextStream e(&err);
        try {
            const Options o = parseRunFlags(flags, e);
            // Reached only when parsing succeeded, so a row that expects an error fails here if
            // none was thrown.
            QVERIFY(error.isEmpty());
            QCOMPARE(o.port, port);
            QCOMPARE(o.dev, dev);
            QVERIFY(o.logFile.isEmpty()); // "run" logs to standard error
            QCOMPARE(o.runDir, QStringLiteral("/var/lib/lumaris/run"));
        } catch (const FlagError &fe) {
            QCOMPARE(fe.toString(), error);
            // The usage text may still sit in the stream's buffer, and the checks below read the
            // string behind it.
            e.flush();
            QVERIFY(err.startsWith(error + "\nUsage of run:\n"));
            QVERIFY(err.contains("  -port int\n    \tloopback port (default 47811)\n"));
        }
        // Through the command line the same error ends with "error: ".
        if (!error.isEmpty()) {
            const Outcome r = runCmd(QStringList{"run"} + flags);
            QCOMPARE(r.code, 1);
            QVERIFY(r.err.endsWith("error: " + error + "\n"));
        }
    }

    void dataDirMovesRunFolderAndLogs()
    {
        QString err;
        QTextStream e(&err);
        const Options o = parseRunFlags({"-data-dir", "/srv/lum"}, e);
        // A single flag moves both places: the run folder and the logs are derived from the data
        // folder unless they are set on their own.
        QCOMPARE(o.runDir, QStringLiteral("/srv/lum/run"));
        QCOMPARE(o.openVPNLog(), QStringLiteral("/srv/lum/logs/openvpn.log"));
        // defaults() names a log file, whereas the options parsed for "run" leave it empty. The
        // two starting points differ on purpose of use: the first has a file to write to, the
        // second a console.
        QCOMPARE(defaults().logFile, QStringLiteral("/var/lib/lumaris/logs/helper.log"));
    }

    // Where the app is installed and whose members may use the helper are
    // settings (an unpacked package points the helper at its own tree).
    void appAndGroupFlags()
    {
        QString err;
        QTextStream e(&err);
        const Options defaulted = parseRunFlags({}, e);
        QCOMPARE(defaulted.apps, QStringList{QStringLiteral("/usr/lib/lumaris/lumaris")});
        QCOMPARE(defaulted.appGroup, QStringLiteral("lumaris"));
        QCOMPARE(defaults().appGroup, QStringLiteral("lumaris"));
        const Options o = parseRunFlags({"-app", "/opt/unpacked/usr/lib/lumaris/lumaris", "--app-group=staff"}, e);
        // The given path takes the place of the default one. If it were added to the list, the
        // installed app would still be accepted beside the unpacked one.
        QCOMPARE(o.apps, QStringList{QStringLiteral("/opt/unpacked/usr/lib/lumaris/lumaris")});
        QCOMPARE(o.appGroup, QStringLiteral("staff"));
    }

    // The log moves to "helper.log.1" (one backup, replaced) when it would
    // pass its limit: whatever floods it, it takes at most twice the limit.
    void logFileIsRotatedAtItsLimit()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("logs/helper.log");
        constexpr qint64 kLimit = 4096;
        OpenedLog opened = newLogger(path, kLimit);
        QVERIFY(opened.toFile);
        // Each line is longer than 60 bytes, so the loop writes over 60,000 bytes against a limit
        // of 4096 and forces many rotations, not just one.
        for (int i = 0; i < 1000; ++i)
            opened.log->warn("refused app connection", {{"remote", "127.0.0.1:40000"}, {"n", i}});
        opened.close();
        const qint64 size = QFileInfo(path).size();
        const qint64 backup = QFileInfo(path + ".1").size();
        QVERIFY2(size > 0 && size <= kLimit, qPrintable(QString::number(size)));
        // A file is moved only when the next line would not fit, and the lines are short. The
        // backup must therefore be nearly full; a small one would mean that rotation came too
        // early or cut the text.
        QVERIFY2(backup > kLimit / 2 && backup <= kLimit, qPrintable(QString::number(backup)));
        QVERIFY(!QFile::exists(path + ".2"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The newest line has to be in the current file, not in the backup. Close comes before
        // these checks so that nothing is left unwritten.
        QVERIFY(f.readAll().trimmed().endsWith("n=999"));
        // The backup holds the same private text as the log, so moving it must not open it to
        // other users.
        QCOMPARE(modeOf(path + ".1") & 0777, mode_t(0600));
        // A helper started again appends to what is there and goes on rotating.
        OpenedLog again = newLogger(path, kLimit);
        again.log->info("started again");
        again.close();
        QVERIFY(QFileInfo(path).size() <= kLimit);
    }

    void uninstallIsSilentOnlyWithoutAService()
    {
        QTemporaryDir dir;
        ServiceControl sc;
        sc.unitDir = dir.path();
        // /bin/true accepts any arguments and succeeds, so the test reaches no real service
        // manager.
        sc.systemctl = QStringLiteral("/bin/true");
        QString out;
        QTextStream o(&out);
        uninstallService(sc, o);
        o.flush();
        QCOMPARE(out, QString());

        // A unit that cannot be removed is an error, not a silent success.
        QVERIFY(QDir().mkpath(sc.unitPath() + "/stuck"));
        QVERIFY_THROWS_EXCEPTION(Error, uninstallService(sc, o));

        QVERIFY(QDir(sc.unitPath()).removeRecursively());
        sc.executable = QStringLiteral("/usr/lib/lumaris/lumaris-helper");
        writeNewFile(sc.unitPath(), sc.unitText().toUtf8());
        uninstallService(sc, o);
        o.flush();
        // The text is compared whole and `out` is shared by the three calls, so this also shows
        // that the failed call before it had announced nothing.
        QCOMPARE(out, QStringLiteral("LumarisHelper removed\n"));
        QVERIFY(!QFile::exists(sc.unitPath()));
        QVERIFY(sc.unitText().contains("ExecStart=\"/usr/lib/lumaris/lumaris-helper\"\n"));
    }

    // Where the package owns the unit, "install" and "uninstall" say so and
    // change nothing: a unit of their own in /etc would outlive the
    // package's purge, and removing the package's would break it.
    void packagedUnitIsLeftToThePackage_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("leftOver"); // an /etc unit of an earlier "install"
        QTest::newRow("install") << "install" << false;
        QTest::newRow("uninstall") << "uninstall" << false;
        QTest::newRow("uninstall, with a unit left in /etc") << "uninstall" << true;
    }
    void packagedUnitIsLeftToThePackage()
    {
        QFETCH(QString, command);
        QFETCH(bool, leftOver);
        QTemporaryDir dir;
        ServiceControl sc;
        sc.unitDir = dir.filePath("etc");
        // Two package folders are listed and only the second will hold the unit. The first is not
        // even created, so the search has to go on past a missing folder.
        sc.packageUnitDirs = {dir.filePath("usr-lib"), dir.filePath("lib")};
        // Any call of systemctl would fail with this. The expected text speaks of the package, so
        // the refusal must not depend on an answer from systemctl.
        sc.systemctl = QStringLiteral("/bin/false");
        sc.executable = QStringLiteral("/usr/lib/lumaris/lumaris-helper");
        QVERIFY(QDir().mkpath(sc.unitDir) && QDir().mkpath(dir.filePath("lib")));
        const QString packaged = dir.filePath("lib/LumarisHelper.service");
        writeNewFile(packaged, sc.unitText().toUtf8());
        if (leftOver)
            writeNewFile(sc.unitPath(), sc.unitText().toUtf8());
        QString out;
        QTextStream o(&out);
        try {
            command == "install" ? installService(sc, o) : uninstallService(sc, o);
            // QFAIL records the failure and returns from the test; it throws nothing that the
            // handler below could catch.
            QFAIL("a packaged unit was changed");
        } catch (const Error &e) {
            const QString text = describeError(e);
            QVERIFY2(text.contains("LumarisHelper.service belongs to the installed package (" + packaged + ")"), qPrintable(text));
            QVERIFY2(text.contains("nothing changed"), qPrintable(text));
            // The message names the unit in /etc exactly when there is one, so the user learns of
            // the left-over file although it is not touched.
            QCOMPARE(text.contains(sc.unitPath()), leftOver);
        }
        o.flush();
        QCOMPARE(out, QString());
        QVERIFY(QFile::exists(packaged));
        // The left-over unit is still there after the refusal, and where none existed none was
        // created.
        QCOMPARE(QFile::exists(sc.unitPath()), leftOver);
    }

    // The service's warnings and errors reach the journal too (standard
    // error, with their syslog priority); the root-only log keeps all.
    void warningsAlsoGoToStandardError_data()
    {
        QTest::addColumn<bool>("underSystemd");
        QTest::newRow("under systemd") << true;
        QTest::newRow("the log file alone") << false;
    }
    void warningsAlsoGoToStandardError()
    {
        QFETCH(bool, underSystemd);
        QTemporaryDir dir;
        QFile captured(dir.filePath("stderr"));
        QVERIFY(captured.open(QIODevice::ReadWrite));
        // Keeps the real standard error under a new descriptor. dup2 then points number 2 at the
        // file, so output written straight to the descriptor is caught as well.
        const int saved = ::dup(STDERR_FILENO);
        QVERIFY(::dup2(captured.handle(), STDERR_FILENO) == STDERR_FILENO);
        // A failed check returns at once, so this guard is what gives the test program its
        // standard error back in that case.
        auto restore = qScopeGuard([saved] {
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
        });
        OpenedLog opened = newLogger(dir.filePath("logs/helper.log"), kHelperLogLimit, underSystemd);
        QVERIFY(opened.toFile);
        opened.log->info("helper listening");
        opened.log->warn("refused app connection", {{"count", 3}});
        opened.log->error("firewall failed");
        opened.close();
        // Standard error is put back by hand before the results are checked, so that failure
        // messages are visible again. Without the dismissal the guard would do it a second time
        // with a descriptor already closed.
        restore.dismiss();
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);

        QFile file(dir.filePath("logs/helper.log"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file gets all three lines in both rows; only the copy on standard error depends on
        // the setting.
        QCOMPARE(file.readAll().count('\n'), 3);
        // Number 2 was a duplicate of this file's descriptor and shares its position, which is now
        // at the end. Reading has to go back to the start first.
        captured.seek(0);
        const QList<QByteArray> journal = captured.readAll().split('\n');
        if (!underSystemd) {
            // Splitting empty text gives one empty piece, not an empty list.
            QCOMPARE(journal, QList<QByteArray>{QByteArray()});
            return;
        }
        // Two lines that both end in a line break split into three pieces, the last one empty. The
        // info line is not among them.
        QCOMPARE(journal.size(), 3);
        QVERIFY2(journal[0].startsWith("<4>time=") && journal[0].endsWith("level=WARN msg=\"refused app connection\" count=3"),
                 journal[0].constData());
        QVERIFY2(journal[1].startsWith("<3>time=") && journal[1].endsWith("level=ERROR msg=\"firewall failed\""),
                 journal[1].constData());
    }

    // The unit as systemd reads it: no key it ignores (a start limit in
    // [Service] is ignored, and the service would restart for ever).
    void unitIsReadWhole()
    {
        const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
        if (analyze.isEmpty())
            QSKIP("systemd-analyze is not installed");
        QTemporaryDir dir;
        ServiceControl sc;
        sc.unitDir = dir.path();
        // systemd-analyze also complains about a command it cannot find or execute, so the unit
        // has to name a program that exists on the machine.
        sc.executable = QStringLiteral("/bin/true");
        // The tool may report on other units of the machine too. Only lines that begin with this
        // unit's path are kept, so the result does not depend on what else is installed.
        const auto complaints = [&](const QString &text) {
            const QString output = analyzeUnit(analyze, sc, text, {QStringLiteral("verify"), QStringLiteral("--man=no")});
            QStringList lines;
            for (const QString &line : output.split(QLatin1Char('\n')))
                if (line.startsWith(sc.unitPath()))
                    lines << line;
            return lines;
        };
        // The check sees a key in the wrong section.
        QString misplaced = sc.unitText();
        // The key is put behind a line known to be in [Service]. If the unit's text no longer has
        // that exact line, nothing is replaced and the check below fails.
        misplaced.replace(QStringLiteral("RestartSec=5\n"), QStringLiteral("RestartSec=5\nStartLimitIntervalSec=60\n"));
        QVERIFY(!complaints(misplaced).isEmpty());
        const QStringList found = complaints(sc.unitText());
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
    }

    // systemd's own rating of what the service may do (0 for the safest, 10
    // for the least safe): at most 5.0. The check rates the unit without its
    // sandbox as unsafe.
    void unitIsHardened()
    {
        const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
        if (analyze.isEmpty())
            QSKIP("systemd-analyze is not installed");
        QTemporaryDir dir;
        ServiceControl sc;
        sc.unitDir = dir.path();
        sc.executable = QStringLiteral("/usr/lib/lumaris/lumaris-helper");
        const auto exposure = [&](const QString &text) {
            const QString output = analyzeUnit(analyze, sc, text,
                                               {QStringLiteral("security"), QStringLiteral("--offline=true"),
                                                QStringLiteral("--no-pager")});
            const auto m = QRegularExpression(QStringLiteral("Overall exposure level for \\S+: (\\d+\\.\\d)")).match(output);
            if (!m.hasMatch())
                qWarning("%s", qPrintable(output));
            // Output without a rating counts as 99.0, far above the limit of 5.0, so a tool that
            // fails cannot pass for a hardened unit.
            return m.hasMatch() ? m.captured(1).toDouble() : 99.0;
        };
        QString bare = sc.unitText();
        // The sandbox part is found by its heading comment and runs up to [Install]. That comment
        // is thus needed by this test: rewording it in the unit breaks the cut.
        const qsizetype from = bare.indexOf(QStringLiteral("\n# What a root VPN helper needs"));
        const qsizetype to = bare.indexOf(QStringLiteral("\n[Install]"));
        // indexOf gives -1 for a missing mark, and the removal below would then work with a
        // meaningless range.
        QVERIFY(from > 0 && to > from);
        bare.remove(from, to - from);
        QVERIFY(exposure(bare) > 9.0);
        const double hardened = exposure(sc.unitText());
        QVERIFY2(hardened <= 5.0, qPrintable(QString::number(hardened)));
    }

    void logLinesAreKeyValue()
    {
        const Instant t = Instant::fromMillis(1'767'225'600'123);
        const QByteArray line = StructuredLog::formatLine(
            t, HelperLogLevel::warn, "start failed",
            {{"name", "my server"}, {"profile_bytes", qint64(12)}, {"ok", true}, {"servers", QStringList{"10.8.0.1", "10.8.0.2"}},
             {"empty", ""}, {"path", "C:\\x"}, {"q", "a\"b\nc"}, {"ctl", QString("\a\v") + QChar(0x2028)}});
        // Only the start of the time is checked here, while everything from the level on is
        // compared exactly.
        QVERIFY(line.startsWith("time="));
        // Quotes appear around values that are empty or contain spaces, quotes or control
        // characters. C:\x has none of these and stays bare, with its backslash not doubled. A
        // list is joined by spaces inside brackets and is quoted for those spaces.
        QVERIFY(line.endsWith(" level=WARN msg=\"start failed\" name=\"my server\" profile_bytes=12 ok=true "
                              "servers=\"[10.8.0.1 10.8.0.2]\" empty=\"\" path=C:\\x q=\"a\\\"b\\nc\" ctl=\"\\a\\v\\u2028\"\n"));
        // The number is in microseconds: 1,500,000 of them are written as 1.5s.
        QCOMPARE(LogAttr("d", Duration(1'500'000)).value, QStringLiteral("1.5s"));
    }

    void runFolderRefusesLinksAndOtherOwners()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath("elsewhere");
        QVERIFY(QDir().mkdir(target));
        const QString run = dir.filePath("data/run");
        QVERIFY(QDir().mkpath(dir.filePath("data")));

        // A link planted where the run folder goes is never followed.
        QVERIFY(QFile::link(target, run));
        QVERIFY_THROWS_EXCEPTION(Error, secureDir(run));
        QVERIFY(QFile::remove(run));

        secureDir(run);
        // The set-id and sticky bits are part of this comparison, so the folder must have exactly
        // 0700 and nothing besides.
        QCOMPARE(modeOf(run), mode_t(0700));
        QVERIFY(::chmod(QFile::encodeName(run).constData(), 0777) == 0);
        secureDir(run); // an existing folder is locked down again
        QCOMPARE(modeOf(run), mode_t(0700));

        // The parents it makes are the helper's alone too.
        const QString deep = dir.filePath("made/data/run");
        // None of the three levels exists yet. A parent left open would let others rename or
        // replace the run folder, however tight its own mode is.
        secureDir(deep);
        QCOMPARE(modeOf(dir.filePath("made")), mode_t(0700));
        QCOMPARE(modeOf(dir.filePath("made/data")), mode_t(0700));

        // A parent that anybody may change is refused.
        const QString open = dir.filePath("open");
        QVERIFY(QDir().mkdir(open));
        // Set with chmod because mkdir's mode is narrowed by the umask. There is no sticky bit, so
        // any user could swap the entries of this folder.
        QVERIFY(::chmod(QFile::encodeName(open).constData(), 0777) == 0);
        QVERIFY_THROWS_EXCEPTION(Error, secureDir(open + "/run"));

        // Files: no append through a link or a hard link, no write over an
        // existing file, and removing a link leaves its target alone.
        const QString victim = dir.filePath("elsewhere/victim");
        writeNewFile(victim, "keep");
        // The second write to the same path must fail and leave the first text, which the last
        // line of this test reads back.
        QVERIFY_THROWS_EXCEPTION(Error, writeNewFile(victim, "x"));
        QVERIFY(QFile::link(victim, run + "/helper.log"));
        QVERIFY_THROWS_EXCEPTION(Error, openAppendFile(run + "/helper.log"));
        removeFile(run + "/helper.log");
        QVERIFY(QFile::exists(victim));
        // A hard link looks like a regular file with the right owner. Its link count of two is
        // what gives it away, so a check for symbolic links alone would let it through.
        QVERIFY(::link(QFile::encodeName(victim).constData(), QFile::encodeName(run + "/hard.log").constData()) == 0);
        QVERIFY_THROWS_EXCEPTION(Error, openAppendFile(run + "/hard.log"));
        // Read once after all the attempts: neither the refused write, nor the appends, nor the
        // removal of the link has changed the target.
        QCOMPARE([&] { QFile f(victim); f.open(QIODevice::ReadOnly); return f.readAll(); }(), QByteArray("keep"));
    }

    void logFileFallsBackToStandardError()
    {
        QTemporaryDir dir;
        const QString logs = dir.filePath("logs");
        // The logs folder does not exist yet, so the logger has to create it, and the mode checked
        // below is the one it gave.
        OpenedLog good = newLogger(logs + "/helper.log");
        QVERIFY(good.toFile);
        good.log->info("hello", {{"k", "v"}});
        good.close();
        QCOMPARE(modeOf(logs), mode_t(0700));
        QFile f(logs + "/helper.log");
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll().endsWith(" level=INFO msg=hello k=v\n"));

        // The link points to a file that does not exist. Opening it the ordinary way with creation
        // allowed would make that file, so the refusal must come from the link itself.
        QVERIFY(QFile::link(dir.filePath("x"), logs + "/linked.log"));
        QVERIFY(!newLogger(logs + "/linked.log").toFile);
        // An empty path asks for no file at all and leads to the same fallback, without an error.
        QVERIFY(!newLogger({}).toFile);
    }
};

QTEST_GUILESS_MAIN(TstHelperCommandLine)
#include "tst_helper_command_line.moc"
