// The whole program as a script drives it: the real `lumaris` of a
// development build in a window on an X server of the test's own, at the
// screen scales 1 and 1.5, against the stand-in API (no helper). Through the
// token-protected automation server it hands out the debug tools ("/debug",
// debug_set, debug_run) and a screenshot of its page layer as a PNG at pixel
// ratio 1: the same logical size at both scales.

#include <lumaris_base/json.h>
#include <lumaris_build_settings.h>

#include <automation_client.h>
#include <test_support.h>
#include <window_harness.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace lumaris;
using lumaris::testing::AutomationClient;
using lumaris::testing::HttpReply;
using lumaris::testing::waitUntil;

namespace {

// An unset variable gives an empty string, so the paths built on it start at the file system's
// root and initTestCase skips unless executables happen to be there.
QString binaryDir() { return qEnvironmentVariable("LUMARIS_BINARY_DIR"); }

// Asks with SIGTERM first and kills only after 10 seconds without an end, so a call can block for
// about 15 seconds at worst.
void stop(QProcess &p)
{
    // Callers need not know whether the process still runs: cleanupTestCase also comes here after
    // a skip that never started the API, and the test's scope guard after the app has already
    // ended.
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

// A port on loopback where nothing listens: the helper's, so that the app
// runs without one.
quint16 deadPort()
{
    // Port 0 lets the system pick a free port. The number is read while the probe still listens;
    // its destructor then closes the port on return.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Distinct colours in a sample of the image: a blank picture has one.
int coloursIn(const QImage &image)
{
    // Every seventh pixel both ways is enough to tell a drawn page from a blank one: a 600x400
    // image gives 86 x 58 = 4988 samples.
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            colours.insert(image.pixel(x, y));
    return int(colours.size());
}

} // namespace

class TestAutomationProgram : public QObject {
    Q_OBJECT

    lumaris::testing::XvfbDisplay m_display;
    QProcess m_api;
    QString m_apiUrl;
    // Keyed by the row's scale text, "1" or "1.5". A row that fails before its picture is checked
    // leaves no entry, and the comparison at the end is then left out.
    QMap<QString, QSize> m_shotSizes;

    // Gives the HTTP status with the parsed body. Status 0 is paired with a null value, so no body
    // is parsed when there was no HTTP answer.
    std::pair<int, Json> act(const AutomationClient &client, const Json &body)
    {
        const HttpReply reply = client.action(body);
        return {reply.status, reply.status ? reply.json() : Json(nullptr)};
    }

private slots:
    void initTestCase()
    {
        if (QByteArray(LUMARIS_MODE_TEXT).trimmed().toLower() != "dev")
            QSKIP("release builds have no automation server");
        const QString program = binaryDir() + QStringLiteral("/runner/lumaris");
        const QString api = binaryDir() + QStringLiteral("/tools/standin-api/standin-api");
        if (!QFileInfo(program).isExecutable() || !QFileInfo(api).isExecutable())
            QSKIP("the program or the stand-in API is not built");
        if (!m_display.start(QSize(2400, 1800)))
            QSKIP(qPrintable(QStringLiteral("no X server for the window: ") + m_display.error()));
        m_api.setProcessChannelMode(QProcess::MergedChannels);
        // The API picks its own port too, so its address is known only from the line it prints.
        m_api.start(api, {QStringLiteral("--port"), QStringLiteral("0")});
        QVERIFY(m_api.waitForStarted(5000));
        const QRegularExpression listening(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)"));
        QByteArray said;
        // readAll drains what has arrived so far and the line may come in pieces, so the output is
        // collected and the whole of it is matched each time.
        QVERIFY(waitUntil([&] {
            said += m_api.readAll();
            return listening.match(QString::fromUtf8(said)).hasMatch();
        }, 10000));
        m_apiUrl = listening.match(QString::fromUtf8(said)).captured(1);
    }

    void cleanupTestCase()
    {
        stop(m_api);
        // The same logical size at both scales: pixel ratio 1.
        if (m_shotSizes.size() == 2)
            QCOMPARE(m_shotSizes.value(QStringLiteral("1.5")), m_shotSizes.value(QStringLiteral("1")));
    }

    void debugToolsAndScreenshot_data()
    {
        // The scale stays text because it is used unchanged as the value of QT_SCALE_FACTOR, the
        // key in m_shotSizes and part of the picture's file name.
        QTest::addColumn<QString>("scale");
        QTest::newRow("scale 1") << "1";
        QTest::newRow("scale 1.5") << "1.5";
    }

    void debugToolsAndScreenshot()
    {
        QFETCH(QString, scale);
        QTemporaryDir home;
        const auto path = [&](const char *name) { return home.filePath(QString::fromLatin1(name)); };
        for (const char *sub : {"data", "config", "cache", "runtime"}) {
            QVERIFY(QDir().mkpath(path(sub)));
            QFile::setPermissions(path(sub), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        QFile world(path("world.json"));
        QVERIFY(world.open(QIODevice::WriteOnly));
        // The API's address was learned in initTestCase. The file is closed before the app starts,
        // so the app finds it complete.
        world.write(toJsonBytes(Json{{"api", m_apiUrl.toStdString()}, {"helper_port", deadPort()}}));
        world.close();

        // Built from nothing rather than from the test's own environment: only PATH is passed on,
        // so the user's settings, display and scale cannot leak into the app.
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("runtime"));
        env.insert(QStringLiteral("DISPLAY"), m_display.name());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QSG_RENDER_LOOP"), QStringLiteral("basic"));
        // A fixed font DPI keeps the text's size independent of what the X server reports, leaving
        // the scale factor as the one difference between the rows.
        env.insert(QStringLiteral("QT_FONT_DPI"), QStringLiteral("96"));
        env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
        QProcess app;
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        // With merged channels this file takes both output streams, and it can be read back below
        // if the start fails.
        app.setStandardOutputFile(path("console.log"));
        app.start(binaryDir() + QStringLiteral("/runner/lumaris"), {QStringLiteral("--world"), path("world.json")});
        QVERIFY(app.waitForStarted(5000));
        // Each failing check below returns from the function, so the guard is what ends the app.
        // Declared after `home` and `app`, it runs before the folder is removed and the process
        // object destroyed.
        auto quit = qScopeGuard([&] { stop(app); });
        const QString connection = path("runtime") + QStringLiteral("/lumaris/automation.json");
        // An early exit of the app ends the wait as well, instead of using up the 60 seconds; the
        // state is therefore checked again below.
        const bool up = waitUntil([&] { return QFileInfo::exists(connection) || app.state() == QProcess::NotRunning; }, 60000);
        if (!up || app.state() != QProcess::Running) {
            QFile console(path("console.log"));
            console.open(QIODevice::ReadOnly);
            qWarning("the program:\n%s", console.readAll().right(4000).constData());
            QFAIL("the program wrote no automation connection file");
        }
        std::optional<AutomationClient> client;
        QVERIFY(waitUntil([&] {
            // The file's existence does not prove that it can be used yet, so a throw counts as
            // "not yet" and the read is tried again.
            try {
                client = AutomationClient::fromFile(connection);
                return true;
            } catch (const std::exception &) {
                return false;
            }
        }));

        // The debug tools, as the debug screen has them.
        const Json debug = client->get("/debug").json();
        // An exact count: adding or removing a debug action means changing it here too.
        QVERIFY2(debug["actions"].size() == 15, toJsonBytes(debug).left(2000).constData());
        QCOMPARE(debug["settings"]["dns_policy_prompt"]["value"], Json("auto"));
        // A script's connect must not stop at the DNS-policy question.
        QCOMPARE(act(*client, Json{{"action", "debug_set"}, {"key", "dns_policy_prompt"}, {"value", "skip"}}).second,
                 Json({{"ok", true}}));
        QCOMPARE(client->get("/debug").json()["settings"]["dns_policy_prompt"]["value"], Json("skip"));
        const auto [ran, result] = act(*client, Json{{"action", "debug_run"}, {"id", "seed_stats"}});
        QCOMPARE(ran, 200);
        QCOMPARE(result["result"]["runs"], Json(80));

        // The screenshot of the home screen, once the window has drawn it
        // and the consent page has faded out (two shots alike, 300 ms apart).
        QCOMPARE(act(*client, Json{{"action", "accept_consent"}}).first, 200);
        QVERIFY(waitUntil([&] { return client->get("/state").json()["phase"] == "ready"; }, 30000));
        HttpReply shot;
        QImage previous;
        QElapsedTimer since;
        QVERIFY(waitUntil([&] {
            // Polls within 300 ms of the last shot ask for nothing. The first shot is taken at
            // once; if the second differs, it becomes the new reference and the clock starts
            // again.
            if (!previous.isNull() && since.isValid() && since.elapsed() < 300)
                return false;
            shot = client->get("/screenshot");
            if (shot.status != 200)
                return false;
            const QImage now = QImage::fromData(shot.body, "PNG");
            const bool settled = !previous.isNull() && now == previous;
            previous = now;
            since.start();
            return settled;
        }, 20000));
        QCOMPARE(shot.header("content-type"), QByteArray("image/png"));
        const QImage image = QImage::fromData(shot.body, "PNG");
        QVERIFY(!image.isNull());
        QVERIFY2(image.width() >= 600 && image.height() >= 400,
                 qPrintable(QStringLiteral("%1x%2").arg(image.width()).arg(image.height())));
        QVERIFY2(coloursIn(image) > 8, "the screenshot is blank");
        m_shotSizes.insert(scale, image.size());
        QDir().mkpath(binaryDir() + QStringLiteral("/screenshots"));
        image.save(binaryDir() + QStringLiteral("/screenshots/automation-scale-%1.png").arg(scale));

        // The signal must lead to a normal end with code 0, which the program's SIGTERM handler
        // provides by quitting the event loop. The guard then finds nothing left to stop.
        QCOMPARE(::kill(pid_t(app.processId()), SIGTERM), 0);
        QVERIFY(app.waitForFinished(20000));
        QCOMPARE(app.exitCode(), 0);
    }
};

// The test process needs no display of its own: the window belongs to the child process, and
// QImage works without a GUI application.
QTEST_GUILESS_MAIN(TestAutomationProgram)
#include "tst_automation_program.moc"
