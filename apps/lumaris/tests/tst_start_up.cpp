// Start-up with a support folder: the folder is made for its owner only and
// the start-up lines reach the log file.

#include "app/app_entry.h"
#include "core/logging.h"

#include <test_support.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::runTask;

class TestStartUp : public QObject {
    Q_OBJECT

private slots:
    void startsWithASupportFolder();
};

void TestStartUp::startsWithASupportFolder()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString support = home.filePath(QStringLiteral("share/Lumaris/Lumaris"));
    StartupPlatform platform;
    platform.supportLocation = [support] { return support; };
    platform.locale = QLocale(QStringLiteral("de_DE"));
    platform.preferencesFile = home.filePath(QStringLiteral("config/preferences.ini"));

    StartupState state;
    runTask(appMain(state, {}, platform));

    QCOMPARE(state.supportFolder, std::optional<QString>(support));
    // The folder and those made on the way to it (the data home, the
    // "Lumaris" folder in it) are the owner's alone.
    for (const QString &folder : {support, home.filePath(QStringLiteral("share/Lumaris")), home.filePath(QStringLiteral("share"))}) {
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0700u);
    }
    QCOMPARE(state.translations->locale(), QStringLiteral("de"));
    QVERIFY(state.window);

    QFile log(support + QStringLiteral("/logs/app.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(lines.size() >= 2);
    QVERIFY2(lines[0].endsWith(QStringLiteral(" INFO    app: logging installed at INFO, file ") + support
                               + QStringLiteral("/logs/app.log")),
             qPrintable(lines[0]));
    QVERIFY2(lines[1].contains(QStringLiteral(" INFO    app.main: starting ")), qPrintable(lines[1]));
    QVERIFY(!lines.join(QLatin1Char('\n')).contains(QStringLiteral("no support directory")));
}

QTEST_MAIN(TestStartUp)
#include "tst_start_up.moc"
