// The `lumaris` program as a desktop starts it: the desktop entry makes it
// the handler of "lumaris:" links, and a second start hands its link to the
// running app (two real processes) and ends without a window and without
// touching the helper.

#include <test_support.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using lumaris::testing::waitUntil;

namespace {

QString sourceDir()
{
    return qEnvironmentVariable("LUMARIS_SOURCE_DIR");
}

QString program()
{
    return qEnvironmentVariable("LUMARIS_BINARY_DIR") + QStringLiteral("/runner/lumaris");
}

const QString kImportLink = QStringLiteral("lumaris://import?url=https%3A%2F%2Fprofiles.example%2Fa.ovpn");

// A user of their own: home, runtime, data and settings folders in a
// temporary folder, so the programs see nothing of the machine's user.
struct User {
    QTemporaryDir home;

    QString path(const QString &name) const { return home.filePath(name); }
    QString runtime() const { return path(QStringLiteral("run")); }
    QString logFile() const { return path(QStringLiteral("data/Lumaris/Lumaris/logs/app.log")); }
    QString socket() const { return runtime() + QStringLiteral("/lumaris/instance.sock"); }

    User()
    {
        QDir().mkpath(runtime());
        ::chmod(QFile::encodeName(runtime()).constData(), 0700);
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("cache")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        return env;
    }

    std::unique_ptr<QProcess> start(const QStringList &args) const
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(environment());
        p->start(program(), args);
        return p;
    }

    QString log() const
    {
        QFile f(logFile());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

// Ends a running program and waits for it.
void endProgram(QProcess &p)
{
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

bool runTool(const QString &tool, const QStringList &args, const QProcessEnvironment &env, QString *out = nullptr)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(tool, args);
    if (!p.waitForFinished(20000))
        return false;
    const QString text = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    if (out)
        *out = text;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        qWarning().noquote() << tool << args << "said:" << text;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

class TestLumarisProgram : public QObject {
    Q_OBJECT

private slots:
    void desktopEntryHandlesTheScheme();
    void secondStartHandsItsLinkOver();
    void twoStartsAtOnceLeaveOneApp();
    void aSignalQuitsAsClosingTheWindowDoes();
};

void TestLumarisProgram::desktopEntryHandlesTheScheme()
{
    const QString entry = sourceDir() + QStringLiteral("/runner/lumaris.desktop");
    QString said;
    QVERIFY2(runTool(QStringLiteral("desktop-file-validate"), {entry}, QProcessEnvironment::systemEnvironment(), &said),
             qPrintable(said));

    // Installed for one user, the desktop's own tools name it the handler.
    User user;
    const QString applications = user.path(QStringLiteral("data/applications"));
    QVERIFY(QDir().mkpath(applications));
    QProcessEnvironment env = user.environment();
    QString answer;
    // Before the entry is there nothing handles the scheme: the query below
    // can tell the two apart.
    runTool(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                         QStringLiteral("x-scheme-handler/lumaris")}, env, &answer);
    QVERIFY2(!answer.contains(QStringLiteral("lumaris.desktop")), qPrintable(answer));

    QVERIFY(QFile::copy(entry, applications + QStringLiteral("/lumaris.desktop")));
    QVERIFY(runTool(QStringLiteral("update-desktop-database"), {applications}, env));
    QVERIFY(runTool(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                                 QStringLiteral("x-scheme-handler/lumaris")}, env, &answer));
    QCOMPARE(answer.trimmed(), QStringLiteral("lumaris.desktop"));
}

void TestLumarisProgram::secondStartHandsItsLinkOver()
{
    User user;
    // A listener where the helper would be: the first app knocks, the second
    // must not.
    QTcpServer helper;
    const bool watchingHelper = helper.listen(QHostAddress::LocalHost, 47811);
    if (!watchingHelper)
        qWarning("the helper's port is in use here: the second start's silence towards it is not checked");
    int helperConnections = 0;
    connect(&helper, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *s = helper.nextPendingConnection()) {
            ++helperConnections;
            s->close();
            s->deleteLater();
        }
    });

    auto first = user.start({});
    QVERIFY(first->waitForStarted());
    QVERIFY2(waitUntil([&] { return QFile::exists(user.socket()) && user.log().contains(QStringLiteral("app.main: vpn engine")); }, 20000),
             qPrintable(user.log() + QString::fromUtf8(first->readAllStandardError())));
    if (watchingHelper)
        QVERIFY(waitUntil([&] { return helperConnections > 0; }));
    const int helperBefore = helperConnections;
    const int startsBefore = int(user.log().count(QStringLiteral("app.main: starting ")));
    QCOMPARE(startsBefore, 1);

    auto second = user.start({kImportLink});
    QVERIFY(second->waitForFinished(10000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(QString::fromUtf8(second->readAllStandardError()).contains(QStringLiteral("already running")));

    // The running app took the link as one pushed while it runs.
    QVERIFY2(waitUntil([&] { return user.log().contains(QStringLiteral("app.links: link while running: lumaris \u2192 import")); }),
             qPrintable(user.log()));
    QVERIFY(user.log().contains(QStringLiteral("another start handed over 1 argument(s)")));
    // The second start built nothing: no start-up of its own in the log, no
    // helper connection.
    QCOMPARE(int(user.log().count(QStringLiteral("app.main: starting "))), 1);
    QTest::qWait(300);
    QCOMPARE(helperConnections, helperBefore);
    QVERIFY(first->state() == QProcess::Running);

    // An app that died leaves its socket behind; the next start is the app.
    first->kill();
    QVERIFY(first->waitForFinished(5000));
    QVERIFY(QFile::exists(user.socket()));
    auto next = user.start({});
    QVERIFY(next->waitForStarted());
    QVERIFY(!next->waitForFinished(2000));
    QVERIFY(waitUntil([&] { return user.log().count(QStringLiteral("app.main: starting ")) == 2; }, 20000));
    endProgram(*next);
}

void TestLumarisProgram::twoStartsAtOnceLeaveOneApp()
{
    User user;
    auto a = user.start({kImportLink});
    auto b = user.start({QStringLiteral("lumaris://reconnect")});
    QVERIFY(a->waitForStarted());
    QVERIFY(b->waitForStarted());
    // One of them ends at once, handing its link to the other.
    QVERIFY(waitUntil([&] { return a->state() == QProcess::NotRunning || b->state() == QProcess::NotRunning; }, 20000));
    QProcess &ended = a->state() == QProcess::NotRunning ? *a : *b;
    QProcess &running = &ended == a.get() ? *b : *a;
    QCOMPARE(ended.exitCode(), 0);
    QTest::qWait(500);
    QVERIFY(running.state() == QProcess::Running);
    QVERIFY2(waitUntil([&] { return user.log().contains(QStringLiteral("link while running")); }, 20000), qPrintable(user.log()));
    QCOMPARE(int(user.log().count(QStringLiteral("app.main: starting "))), 1);
    QCOMPARE(int(user.log().count(QStringLiteral("app.links: link at launch"))), 1);
    endProgram(running);
}

void TestLumarisProgram::aSignalQuitsAsClosingTheWindowDoes()
{
    User user;
    auto app = user.start({});
    // Up once its single-instance guard listens and its start-up has logged its services.
    QVERIFY(waitUntil([&] { return QFile::exists(user.socket()) && user.log().contains(QStringLiteral("profiles:")); }, 20000));
    QTest::qWait(300);
    app->terminate();
    QVERIFY(app->waitForFinished(10000));
    // Through the quit path: a normal end with 0, not the signal's.
    QCOMPARE(app->exitStatus(), QProcess::NormalExit);
    QCOMPARE(app->exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestLumarisProgram)
#include "tst_lumaris_program.moc"
