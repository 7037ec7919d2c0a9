// The whole program, end to end: the real `lumaris` in the client namespace
// of the several-country world `make run` builds, with the real helper and
// OpenVPN, driven only through its automation server. Afterwards every file
// the app, the helper and OpenVPN wrote is searched for the run's secrets.

#include <lumaris_e2e/local_fleet.h>

#include <core/device_id.h>

#include <lumaris_base/json.h>
#include <automation_client.h>
#include <test_support.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace lumaris;
using namespace lumaris::helper::e2e;
using lumaris::testing::AutomationClient;
using lumaris::testing::readFileBytes;

namespace {

// Runs one connection story against the built program in a prepared network world and checks it
// from outside the process. Setup starts the world, the API and the helper, then the program in
// the client namespace, and attaches to its automation server once the connection file appears.
// The test slots then run in the order they are declared and share that one process: connect, lose
// the server, disconnect and quit, and last search the files left behind. Each slot needs the
// state the one before it left, so they can't be reordered or run alone.
constexpr auto kProgramCountry = "FR";
// Sent to the program as its own wait limit. The caller waits 15 s longer, (90 + 15) * 1000 =
// 105000 ms, so a timed-out connect comes back as a reply with its state instead of as a lost
// request.
constexpr int kProgramConnectLimitS = 90;
constexpr int kProgramQuitLimitMs = 20000;

using Secrets = QList<std::pair<QString, QByteArray>>;

// "<file>: <secret's name>" for every file under `roots` that holds one of
// the secrets; the files named in `skip` aside.
QStringList filesHolding(const QStringList &roots, const Secrets &secrets, const QStringList &skip = {})
{
    QStringList found;
    for (const QString &root : roots) {
        // Hidden and system entries are left out by default, and a secret in a dot file would go
        // unnoticed.
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (skip.contains(path))
                continue;
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly)) {
                // A file that can't be read counts as a finding, so the caller's check for an
                // empty list can't pass on a file nobody looked into.
                found << path + QStringLiteral(": unreadable");
                continue;
            }
            const QByteArray content = f.readAll();
            for (const auto &[name, secret] : secrets)
                if (content.contains(secret))
                    found << path + QStringLiteral(": ") + name;
        }
    }
    return found;
}

// Files not 0600 and folders not 0700 under `root`, the root included.
QStringList looseModes(const QString &root)
{
    QStringList loose;
    if (lumaris::testing::fileMode(root) != 0700)
        loose << root + QStringLiteral(" %1").arg(lumaris::testing::fileMode(root), 0, 8);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const int want = QFileInfo(path).isDir() ? 0700 : 0600;
        if (const int mode = lumaris::testing::fileMode(path); mode != want)
            loose << path + QStringLiteral(" %1").arg(mode, 0, 8);
    }
    return loose;
}

} // namespace

class TestWholeProgram : public QObject {
    Q_OBJECT

    std::unique_ptr<MainRoadWorld> m_world;
    std::optional<LocalFleet> m_fleet;
    std::unique_ptr<ClientSide> m_client;
    std::unique_ptr<QTemporaryDir> m_run;
    std::unique_ptr<QProcess> m_app;
    std::optional<AutomationClient> m_auto;

    QString runPath(const QString &relative) const { return m_run->filePath(relative); }
    QString connectionFile() const { return runPath(QStringLiteral("runtime/lumaris/automation.json")); }

    // Returns the HTTP status and the parsed body. Status 0 gives a null Json, as the body isn't
    // parsed then; callers compare the status before they look into the reply.
    std::pair<int, Json> act(const Json &body, int limitMs = 15000)
    {
        const auto reply = m_auto->action(body, limitMs);
        return {reply.status, reply.status ? reply.json() : Json(nullptr)};
    }
    Json state() { return m_auto->get("/state").json(); }
    // Whether a plain TCP connection from the client namespace reaches the
    // server namespace's own address: outside every tunnel, past the uplink.
    bool leaks()
    {
        NetnsWorld &netns = m_world->netns();
        return netns.tcpReaches(netns.serverNs(), netns.serverIp(), netns.clientNs(), 2000);
    }
    // The world's one server of the country.
    int serverIndexOf(const QString &country)
    {
        for (size_t i = 0; i < m_world->servers().size(); ++i)
            if (m_fleet->countryOfHost.at(m_world->servers()[i].host) == country)
                return int(i);
        return -1;
    }

private slots:
    // A skip or a failure here keeps the test slots from running, so they use the members without
    // null checks.
    void initTestCase()
    {
        if (const QString why = whyNoMainRoadWorld(); !why.isEmpty())
            QSKIP(qPrintable(why));
        const QString program = builtProgram(QStringLiteral("runner/lumaris"));
        if (!QFileInfo(program).isExecutable())
            QSKIP("the program is not built");

        m_world = std::make_unique<MainRoadWorld>();
        QVERIFY2(m_world->ok(), qPrintable(m_world->error()));
        QString error;
        m_fleet = buildLocalFleet(*m_world, error);
        QVERIFY2(m_fleet, qPrintable(error));
        QVERIFY2(m_world->startApi(m_fleet->file), qPrintable(m_world->error()));
        QVERIFY(m_world->startHelper());

        // The app's own home, data, settings and runtime folders.
        m_run = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/lumaris-whole-XXXXXX"));
        QVERIFY(m_run->isValid());
        for (const char *sub : {"data", "config", "cache", "runtime"}) {
            QVERIFY(QDir().mkpath(runPath(QString::fromLatin1(sub))));
            // mkpath leaves the mode to the umask. The last test demands 0700 of the runtime
            // folder itself, which only this line makes certain.
            QFile::setPermissions(runPath(QString::fromLatin1(sub)), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        const QString worldPath = runPath(QStringLiteral("world.json"));
        QFile worldFile(worldPath);
        QVERIFY(worldFile.open(QIODevice::WriteOnly));
        worldFile.write(toJsonBytes(localWorldFile(*m_world, m_world->apiBaseUrl(), runPath(QStringLiteral("echo-ca.pem")))));
        worldFile.close();

        // Starts empty instead of from the system environment: only PATH is passed on, so the
        // tester's own session settings and folders can't reach the program.
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QProcessEnvironment::systemEnvironment().value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), m_run->path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), runPath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), runPath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), runPath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runPath(QStringLiteral("runtime")));
        m_app = std::make_unique<QProcess>();
        m_app->setProcessEnvironment(env);
        m_app->setProcessChannelMode(QProcess::MergedChannels);
        // Lies inside m_run, so the final search for secrets also covers all the program prints.
        m_app->setStandardOutputFile(runPath(QStringLiteral("console.log")));
        // "ip netns exec" execs the program in its own place: the pid is the app's.
        m_app->start(QStringLiteral("/usr/sbin/ip"), {QStringLiteral("netns"), QStringLiteral("exec"),
                                                      m_world->netns().clientNs(), program, QStringLiteral("--world"),
                                                      worldPath});
        QVERIFY2(m_app->waitForStarted(5000), qPrintable(m_app->errorString()));

        // The automation server listens in the client namespace.
        m_client = std::make_unique<ClientSide>(m_world->netns());
        QVERIFY2(m_client->ok(), qPrintable(m_client->error()));
        // Ends on either event, the file or the program's exit, so an early crash doesn't cost the
        // full 60 s. The check below then tells the two apart.
        const bool listening = lumaris::testing::waitUntil(
            [&] { return QFileInfo::exists(connectionFile()) || m_app->state() == QProcess::NotRunning; }, 60000);
        if (!listening || m_app->state() != QProcess::Running) {
            qWarning("the program:\n%s\nthe helper:\n%s", readFileBytes(runPath(QStringLiteral("console.log"))).right(4000).constData(),
                     qPrintable(m_world->helper()->log().right(4000)));
            QFAIL("the program wrote no automation connection file");
        }
        // fromFile may throw while the file or the server isn't ready yet; that counts as "not
        // yet" and it is tried again.
        QVERIFY(lumaris::testing::waitUntil([&] {
            try {
                m_auto = AutomationClient::fromFile(connectionFile());
                return true;
            } catch (const std::exception &) {
                return false;
            }
        }));
        // Ties the automation server to the process started here, the one that later gets SIGTERM.
        QCOMPARE(m_auto->pid(), m_app->processId());
    }

    void cleanupTestCase()
    {
        // m_app is still null when setup ended early. The program goes before the namespaces it
        // runs in, and m_run goes last because its destructor deletes the folders the others write
        // to.
        if (m_app && m_app->state() != QProcess::NotRunning) {
            m_app->kill();
            m_app->waitForFinished(5000);
        }
        m_app.reset();
        m_client.reset();
        m_world.reset();
        m_run.reset();
    }

    void connectsToTheChosenCountry()
    {
        const auto [accepted, consent] = act(Json{{"action", "accept_consent"}});
        QCOMPARE(accepted, 200);
        QVERIFY(lumaris::testing::waitUntil([&] { return state()["phase"] == "ready"; }, 30000));
        // Without a tunnel the probe gets through: it can see a leak.
        QVERIFY(leaks());
        // Set before connecting; the next test relies on it when the server disappears.
        const auto [set, settings] = act(Json{{"action", "vpn_settings"}, {"kill_switch", true}});
        QVERIFY2(set == 200, toJsonBytes(settings).constData());
        // Repeated until the action is accepted, as it may be refused at first. The first 200 ends
        // the taps.
        QVERIFY(lumaris::testing::waitUntil(
            [&] { return act(Json{{"action", "tap_country"}, {"country", "fr"}}).first == 200; }, 15000));
        const auto [waited, reply] = act(Json{{"action", "wait_vpn"}, {"timeout_s", kProgramConnectLimitS}}, (kProgramConnectLimitS + 15) * 1000);
        QCOMPARE(waited, 200);
        const Json &vpn = reply["vpn"];
        QVERIFY2(vpn["verified"] == Json(true), toJsonBytes(vpn).left(3000).constData());
        QCOMPARE(jsonString(vpn["country"]), QString::fromLatin1(kProgramCountry));
        const int server = serverIndexOf(QString::fromLatin1(kProgramCountry));
        QVERIFY(server >= 0);
        // Matching the exit address shows that the tunnel ends at the server of the chosen
        // country, not merely that some tunnel is up.
        QCOMPARE(jsonString(vpn["exit_ip"]), m_world->server(server).exitIp);

        // The state shows the device id only cut short.
        const auto deviceId = app::appSpecificMachineGuid(QString::fromLatin1(readFileBytes(QString::fromLatin1(app::kMachineIdFile))));
        // On a machine that yields no id there is nothing to compare, so the check is left out.
        if (deviceId) {
            QString shown = jsonString(state()["device"]["id"]);
            // U+2026 is the one-character ellipsis, so chop(1) removes exactly that. "mg:12ab…"
            // becomes "mg:12ab", which must start the full id; an id shown whole fails at the
            // ellipsis already.
            QVERIFY(shown.endsWith(QChar(0x2026)));
            shown.chop(1);
            QVERIFY2((QStringLiteral("mg:") + *deviceId).startsWith(shown), qPrintable(shown));
        }
    }

    // Needs the verified tunnel from the test before. The probe runs on both sides of the state
    // read, so the block has to last while the program reacts to the loss, not just at one moment.
    void killSwitchHoldsWhenTheServerIsLost()
    {
        const int lost = serverIndexOf(QString::fromLatin1(kProgramCountry));
        QVERIFY(lost >= 0);
        m_world->killServer(lost);
        QVERIFY2(lumaris::testing::waitUntil([&] { return state()["vpn"]["verified"] != Json(true); }, 60000),
                 toJsonBytes(state()["vpn"]).left(2000).constData());
        QVERIFY(!leaks());
        const Json vpn = state()["vpn"];
        QVERIFY2(vpn["kill_switch"] == Json(true), toJsonBytes(vpn).left(2000).constData());
        QVERIFY(!leaks());
    }

    // The probe getting through again also shows that the earlier failures came from the block and
    // not from a broken network.
    void disconnectsAndQuits()
    {
        QCOMPARE(act(Json{{"action", "disconnect"}}).first, 200);
        QVERIFY(lumaris::testing::waitUntil([&] { return state()["vpn"]["running"] == Json(false); }, 30000));
        // A disconnect by the user lifts the block.
        QVERIFY(lumaris::testing::waitUntil([&] { return leaks(); }, 10000));

        // SIGTERM takes the program's own quit path.
        QCOMPARE(::kill(pid_t(m_app->processId()), SIGTERM), 0);
        QVERIFY(m_app->waitForFinished(kProgramQuitLimitMs));
        // A process ended by the signal itself would report CrashExit, so this and exit code 0
        // prove that the program handled SIGTERM.
        QCOMPARE(m_app->exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_app->exitCode(), 0);
        QVERIFY(!QFileInfo::exists(connectionFile()));
    }

    void nothingSecretWritten()
    {
        // The secrets of this run: the client's private key, the full device
        // id and the automation token.
        const QList<QByteArray> keyLines = m_world->pki().client.keyPem().split('\n');
        QVERIFY(keyLines.size() > 2);
        const auto deviceId = app::appSpecificMachineGuid(QString::fromLatin1(readFileBytes(QString::fromLatin1(app::kMachineIdFile))));
        Secrets secrets{{QStringLiteral("client key"), keyLines.at(1)}, {QStringLiteral("automation token"), m_auto->token()}};
        if (deviceId)
            secrets.append({QStringLiteral("device id"), deviceId->toUtf8()});

        // The scan sees a secret where there is one.
        QTemporaryDir planted;
        QFile plant(planted.filePath(QStringLiteral("planted.log")));
        QVERIFY(plant.open(QIODevice::WriteOnly));
        plant.write("line before\n" + secrets.last().second + " line after\n");
        plant.close();
        // Only the last secret is planted, so exactly one entry is expected: the device id, or the
        // automation token on a machine without an id. The file is closed first so that its
        // buffered bytes are on disk.
        QCOMPARE(filesHolding({planted.path()}, secrets), QStringList{plant.fileName() + QStringLiteral(": ") + secrets.last().first});

        // The helper's and OpenVPN's output goes to the helper's log.
        QFile helperLog(runPath(QStringLiteral("helper.log")));
        QVERIFY(helperLog.open(QIODevice::WriteOnly));
        helperLog.write(m_world->helper()->log().toUtf8());
        helperLog.close();
        // No file is skipped. The connection file m_auto was read from must already be gone, which
        // the quit in the test before ensures.
        const QStringList holding = filesHolding({m_run->path(), m_world->helper()->dataDir()}, secrets);
        QVERIFY2(holding.isEmpty(), qPrintable(holding.join(QStringLiteral(", "))));

        // The app's own folders (its data folder with the organisation
        // folder above it); the other organisation folders hold nothing but these.
        QStringList loose;
        // m_run itself isn't checked, since this test puts files of its own there, such as
        // world.json and helper.log, with modes set by the umask.
        for (const char *folder : {"data/Lumaris", "config/Lumaris/Lumaris", "runtime"})
            loose << looseModes(runPath(QString::fromLatin1(folder)));
        QVERIFY2(loose.isEmpty(), qPrintable(loose.join(QStringLiteral(", "))));
    }
};

// The test needs no display of its own: the window belongs to the separate process, which runs on
// the offscreen platform.
QTEST_GUILESS_MAIN(TestWholeProgram)
#include "tst_whole_program.moc"
