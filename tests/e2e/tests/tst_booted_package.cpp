// The package on a booted system. The .deb of this build is installed with
// `dpkg -i` and `apt-get -f install` into a Debian 12 root that
// systemd-nspawn boots in the client namespace of the local world
// (packaging/tests/booted_prepare.sh packed it and found or made the root),
// where systemd runs the helper as its hardened unit. Users of that system
// run the installed program, each with a home of their own:
//   - a member's app is served and connects a country through a real
//     OpenVPN server: the exit is verified, names resolve through the tunnel
//     and the kill switch keeps a host outside it out of reach;
//   - another member's app does not take the VPN over: it is told that the
//     VPN is in use, and the first one's tunnel and kill switch stay;
//   - a user outside the group is told to ask for the group;
//   - a copy of the program is refused;
//   - the service restarts after failures, later each time;
//   - upgrade, removal and purge leave nothing behind but the group.
// The system is driven from outside with nsenter, stopped and removed at the
// end; where it cannot boot here, the test says so and is skipped.

#include <lumaris_e2e/booted_system.h>
#include <lumaris_e2e/local_fleet.h>

#include "server/server.h"

#include <lumaris_base/json.h>

#include <automation_client.h>
#include <test_support.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <map>
#include <memory>

using namespace lumaris;
using namespace lumaris::helper::e2e;
using lumaris::testing::AutomationClient;
using lumaris::testing::HttpReply;
using lumaris::testing::waitUntil;

namespace {

const QString kUnit = QStringLiteral("LumarisHelper.service");
// The test's files inside the booted system (world files, packages).
const QString kTestFolder = QStringLiteral("/opt/lumaris-test");
const QString kHelperLog = QStringLiteral("/var/lib/lumaris/logs/helper.log");
constexpr int kBootedConnectLimitS = 90;
// Beyond this, systemd rates a unit's exposure as more than "medium".
constexpr double kMaxExposure = 5.0;

// A user of the booted system; each app has an automation port of its own,
// since several run in one network namespace.
struct BootedUser {
    QString name;
    quint16 automationPort;
};
// Alice installs the package (the postinst adds her to the group), Bob is
// added by the administrator afterwards, Carol is outside the group.
const BootedUser kAlice{QStringLiteral("alice"), 18191};
const BootedUser kBob{QStringLiteral("bob"), 18192};
const BootedUser kCarol{QStringLiteral("carol"), 18193};

// The "name=value" lines the preparation wrote.
std::map<QString, QString> readReady(const QString &path)
{
    std::map<QString, QString> values;
    for (const QByteArray &line : readWholeFile(path).split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            values[QString::fromUtf8(line.left(eq))] = QString::fromUtf8(line.mid(eq + 1));
    }
    return values;
}

// The capability bits of a process's "CapBnd:" line.
quint64 boundingSet(const QByteArray &status)
{
    const auto m = QRegularExpression(QStringLiteral("CapBnd:\\s*([0-9a-f]+)")).match(QString::fromUtf8(status));
    return m.hasMatch() ? m.captured(1).toULongLong(nullptr, 16) : ~quint64(0);
}

} // namespace

class TestBootedPackage : public QObject {
    Q_OBJECT

    std::map<QString, QString> m_ready;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<MainRoadWorld> m_world;
    std::optional<LocalFleet> m_fleet;
    // After the world: it goes first, while the world's namespace stands.
    std::unique_ptr<BootedSystem> m_system;
    std::map<QString, std::unique_ptr<QProcess>> m_apps;
    std::map<QString, AutomationClient> m_clients;
    QString m_echoHost;

    Ran inside(const QStringList &command, int timeoutMs = 60000) const { return m_system->run(command, timeoutMs); }
    QString helperLog() const { return QString::fromUtf8(readWholeFile(m_system->path(kHelperLog))); }
    QString home(const BootedUser &u) const { return QStringLiteral("/home/") + u.name; }
    QString connectionFile(const BootedUser &u) const
    {
        return m_system->path(home(u) + QStringLiteral("/.run/lumaris/automation.json"));
    }

    // Starts the installed program (or another) as the user and waits until
    // its automation server is up.
    bool startApp(const BootedUser &u, const QString &program = QStringLiteral("/usr/bin/lumaris"))
    {
        QFile::remove(connectionFile(u));
        const QStringList env{QStringLiteral("HOME=") + home(u), QStringLiteral("XDG_RUNTIME_DIR=") + home(u) + QStringLiteral("/.run"),
                              QStringLiteral("QT_QPA_PLATFORM=offscreen")};
        auto &app = m_apps[u.name];
        app = m_system->start({program, QStringLiteral("--world"), kTestFolder + QStringLiteral("/world-%1.json").arg(u.name)},
                              u.name, env, m_dir->filePath(u.name + QStringLiteral("-console.log")));
        const bool up = waitUntil(
            [&] {
                if (app->state() == QProcess::NotRunning)
                    return true;
                try {
                    m_clients.insert_or_assign(u.name, AutomationClient::fromFile(connectionFile(u)));
                    return true;
                } catch (const std::exception &) {
                    return false;
                }
            },
            60000);
        if (!up || app->state() != QProcess::Running) {
            qWarning("%s's program:\n%s", qPrintable(u.name),
                     readWholeFile(m_dir->filePath(u.name + QStringLiteral("-console.log"))).right(4000).constData());
            return false;
        }
        return true;
    }

    void stopApp(const BootedUser &u)
    {
        auto it = m_apps.find(u.name);
        if (it == m_apps.end())
            return;
        if (const auto client = m_clients.find(u.name); client != m_clients.end())
            inside({QStringLiteral("kill"), QStringLiteral("-TERM"), QString::number(client->second.pid())});
        waitUntil([&] { return it->second->state() == QProcess::NotRunning; }, 20000);
        m_apps.erase(it);
        m_clients.erase(u.name);
    }

    // A request to the user's app, sent as that user from inside (the
    // automation server answers its own user only).
    HttpReply ask(const BootedUser &u, const QByteArray &method, const QByteArray &target, const QByteArray &body = {},
                  int limitMs = 15000)
    {
        const AutomationClient &client = m_clients.at(u.name);
        const Ran sent = m_system->run({QStringLiteral("bash"), QStringLiteral("-c"),
                                        QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/$0 && cat >&3 && cat <&3"),
                                        QString::number(client.port())},
                                       limitMs, u.name, {}, client.request(method, target, body));
        return lumaris::testing::parseHttpReply(sent.output);
    }
    Json state(const BootedUser &u)
    {
        const HttpReply reply = ask(u, "GET", "/state");
        return reply.status == 200 ? reply.json() : Json(nullptr);
    }
    std::pair<int, Json> act(const BootedUser &u, const Json &body, int limitMs = 15000)
    {
        const HttpReply reply = ask(u, "POST", "/action", toJsonBytes(body), limitMs);
        return {reply.status, reply.status ? reply.json() : Json(nullptr)};
    }

    // Whether a plain connection from the booted system's network reaches
    // the server namespace's own address: outside every tunnel.
    bool leaks()
    {
        NetnsWorld &netns = m_world->netns();
        return netns.tcpReaches(netns.serverNs(), netns.serverIp(), netns.clientNs(), 2000);
    }
    // Whether the booted system resolves a name that only the tunnel's DNS
    // server knows.
    bool resolvesThroughTheTunnel() { return inside({QStringLiteral("getent"), QStringLiteral("ahostsv4"), m_echoHost}, 15000).code == 0; }
    // Files and folders named after the product, outside the users' homes
    // and the test's own files.
    QByteArray leftovers()
    {
        QStringList find{QStringLiteral("find"), QStringLiteral("/"), QStringLiteral("-xdev"), QStringLiteral("(")};
        for (const QString &skipped : {QStringLiteral("/proc"), QStringLiteral("/sys"), QStringLiteral("/dev"), QStringLiteral("/run"),
                                       QStringLiteral("/home"), kTestFolder})
            find << QStringLiteral("-path") << skipped << QStringLiteral("-o");
        find.removeLast();
        find << QStringLiteral(")") << QStringLiteral("-prune") << QStringLiteral("-o") << QStringLiteral("-iname")
             << QStringLiteral("*lumaris*") << QStringLiteral("-print");
        return inside(find, 120000).output.trimmed();
    }
    QByteArray unitProperty(const char *name)
    {
        return inside({QStringLiteral("systemctl"), QStringLiteral("show"), QStringLiteral("-P"), QString::fromLatin1(name), kUnit})
            .output.trimmed();
    }
    bool helperTablesUp()
    {
        const Ran tables = m_world->netns().execIn(m_world->netns().clientNs(), kNftTool, {QStringLiteral("list"), QStringLiteral("tables")});
        return tables.output.contains("lumaris");
    }

private slots:
    void initTestCase()
    {
        m_ready = readReady(builtProgram(QStringLiteral("booted/ready")));
        if (m_ready.empty())
            QSKIP("nothing prepared: ctest runs booted_package_prepare first (packaging/tests/booted_prepare.sh)");
        if (m_ready.count(QStringLiteral("skip")))
            QSKIP(qPrintable(m_ready[QStringLiteral("skip")]));
        if (const QString why = whyNoMainRoadWorld(); !why.isEmpty())
            QSKIP(qPrintable(why));

        // The world, without a helper of its own: the booted system's serves it.
        m_world = std::make_unique<MainRoadWorld>();
        QVERIFY2(m_world->ok(), qPrintable(m_world->error()));
        QString error;
        m_fleet = buildLocalFleet(*m_world, error);
        QVERIFY2(m_fleet, qPrintable(error));
        QVERIFY2(m_world->startApi(m_fleet->file), qPrintable(m_world->error()));
        QVERIFY(!m_world->endpoints().hostname.isEmpty());
        m_echoHost = QUrl(m_world->endpoints().hostname.first()).host();

        m_dir = std::make_unique<QTemporaryDir>(QStringLiteral("/var/tmp/lumaris-booted-XXXXXX"));
        QVERIFY(m_dir->isValid());
        m_system = std::make_unique<BootedSystem>(m_ready[QStringLiteral("nspawn")], m_ready[QStringLiteral("root")],
                                                  m_dir->path(), m_world->netns().clientNs());
        QElapsedTimer took;
        took.start();
        if (const QString why = m_system->boot(); !why.isEmpty())
            QSKIP(qPrintable(QStringLiteral("systemd-nspawn cannot boot a system here: ") + why));
        qInfo("booted in %lld ms", took.restart());

        // The world's services and the packages, where the booted system
        // sees them; a resolver of its own that answers nothing.
        const QString folder = m_system->path(kTestFolder);
        QVERIFY(QDir().mkpath(folder));
        for (const BootedUser &u : {kAlice, kBob, kCarol}) {
            Json world = localWorldFile(*m_world, m_world->apiBaseUrl(), folder + QStringLiteral("/echo-ca.pem"));
            world["ip_check"]["ca_file"] = (kTestFolder + QStringLiteral("/echo-ca.pem")).toStdString();
            world["automation_port"] = u.automationPort;
            QVERIFY(writeWholeFile(folder + QStringLiteral("/world-%1.json").arg(u.name), toJsonBytes(world),
                                   QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
        }
        QVERIFY(QFile::setPermissions(folder + QStringLiteral("/echo-ca.pem"), QFileDevice::ReadOwner | QFileDevice::ReadOther));
        for (const char *key : {"deb", "upgrade"})
            QVERIFY(QFile::copy(m_ready[QString::fromLatin1(key)], folder + QStringLiteral("/%1.deb").arg(QString::fromLatin1(key))));
        QFile::remove(m_system->path(QStringLiteral("/etc/resolv.conf")));
        QVERIFY(writeWholeFile(m_system->path(QStringLiteral("/etc/resolv.conf")),
                               "nameserver " + m_world->netns().serverIp().toUtf8() + "\noptions timeout:1 attempts:1\n",
                               QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        for (const BootedUser &u : {kAlice, kBob, kCarol}) {
            QCOMPARE(inside({QStringLiteral("useradd"), QStringLiteral("--create-home"), u.name}).code, 0);
            QCOMPARE(m_system->run({QStringLiteral("mkdir"), QStringLiteral("-m"), QStringLiteral("700"), home(u) + QStringLiteral("/.run")},
                                   10000, u.name).code,
                     0);
        }

        // Installed as a user would: dpkg leaves it waiting for what it
        // depends on, apt brings that in (from the root's cache: the booted
        // system has no way out) and configures it, through Alice's sudo.
        inside({QStringLiteral("dpkg"), QStringLiteral("-i"), kTestFolder + QStringLiteral("/deb.deb")}, 300000);
        // (Without syncing each file: the system is thrown away after the test.)
        const Ran fixed = m_system->run({QStringLiteral("apt-get"), QStringLiteral("-f"), QStringLiteral("install"), QStringLiteral("-y"),
                                         QStringLiteral("-q"), QStringLiteral("--no-install-recommends"),
                                         QStringLiteral("-o"), QStringLiteral("Dpkg::Options::=--force-unsafe-io")},
                                        600000, {}, {QStringLiteral("SUDO_USER=alice"), QStringLiteral("DEBIAN_FRONTEND=noninteractive")});
        QVERIFY2(fixed.code == 0, fixed.output.right(4000).constData());
        QVERIFY2(fixed.output.contains("lumaris: added alice to the group lumaris"), fixed.output.right(2000).constData());
        qInfo("installed in %lld ms", took.restart());
        // The administrator adds Bob.
        QCOMPARE(inside({QStringLiteral("usermod"), QStringLiteral("-aG"), QStringLiteral("lumaris"), kBob.name}).code, 0);
    }

    void cleanupTestCase()
    {
        if (m_system) {
            for (const BootedUser &u : {kAlice, kBob, kCarol})
                stopApp(u);
            // What the service said, kept beside the build for a look afterwards.
            const QString kept = builtProgram(QStringLiteral("booted"));
            QFile::remove(kept + QStringLiteral("/helper.log"));
            QFile::copy(m_system->path(kHelperLog), kept + QStringLiteral("/helper.log"));
            writeWholeFile(kept + QStringLiteral("/journal.log"),
                           inside({QStringLiteral("journalctl"), QStringLiteral("--no-pager"), QStringLiteral("--boot")}).output);
        }
        m_system.reset();
        m_world.reset();
        m_dir.reset();
    }

    // The unit runs with the sandbox it declares, and systemd rates it.
    void serviceRunsHardened()
    {
        QCOMPARE(inside({QStringLiteral("systemctl"), QStringLiteral("is-active"), kUnit}).output.trimmed(), QByteArray("active"));
        const Ran rated = inside({QStringLiteral("systemd-analyze"), QStringLiteral("security"), QStringLiteral("--no-pager"), kUnit});
        const auto m = QRegularExpression(QStringLiteral("Overall exposure level for \\S+: (\\d+\\.\\d)")).match(QString::fromUtf8(rated.output));
        QVERIFY2(m.hasMatch(), rated.output.right(2000).constData());
        qInfo("systemd-analyze security %s: %s", qPrintable(kUnit), qPrintable(m.captured(1)));
        QVERIFY2(m.captured(1).toDouble() <= kMaxExposure, qPrintable(m.captured(0)));

        const QString pid =
            QString::fromUtf8(inside({QStringLiteral("systemctl"), QStringLiteral("show"), QStringLiteral("-P"), QStringLiteral("MainPID"), kUnit})
                                  .output.trimmed());
        const QByteArray status = inside({QStringLiteral("cat"), QStringLiteral("/proc/%1/status").arg(pid)}).output;
        // CAP_NET_ADMIN (12), CAP_DAC_READ_SEARCH (2), CAP_SYS_PTRACE (19): no more.
        QCOMPARE(boundingSet(status), (quint64(1) << 12) | (quint64(1) << 2) | (quint64(1) << 19));
        QVERIFY2(status.contains("NoNewPrivs:\t1"), status.constData());
        QVERIFY2(status.contains("Seccomp:\t2"), status.constData());
    }

    // Alice connects a country under the hardened unit: the exit is
    // verified (by address and by names that only the tunnel's DNS knows),
    // the booted system resolves those names too, and the kill switch keeps
    // a host outside the tunnel out of reach. Both checks first see the way
    // it is without the tunnel.
    void memberConnectsUnderTheHardenedUnit()
    {
        QVERIFY(leaks());
        QVERIFY(!resolvesThroughTheTunnel());
        QVERIFY(startApp(kAlice));
        QVERIFY2(waitUntil([&] { return state(kAlice)["vpn"]["available"] == Json(true); }, 20000),
                 qPrintable(helperLog().right(3000)));
        QCOMPARE(act(kAlice, Json{{"action", "accept_consent"}}).first, 200);
        QVERIFY(waitUntil([&] { return state(kAlice)["phase"] == "ready"; }, 30000));
        QVERIFY(waitUntil([&] { return act(kAlice, Json{{"action", "tap_country"}, {"country", "fr"}}).first == 200; }, 15000));
        const auto [waited, reply] = act(kAlice, Json{{"action", "wait_vpn"}, {"timeout_s", kBootedConnectLimitS}}, (kBootedConnectLimitS + 15) * 1000);
        QCOMPARE(waited, 200);
        if (reply["vpn"]["verified"] != Json(true))
            qWarning("the helper:\n%s", qPrintable(helperLog().right(6000)));
        QVERIFY2(reply["vpn"]["verified"] == Json(true), toJsonBytes(reply["vpn"]).left(3000).constData());
        QVERIFY2(reply["vpn"]["kill_switch"] == Json(true), toJsonBytes(state(kAlice)["vpn"]).left(3000).constData());

        QVERIFY(resolvesThroughTheTunnel());
        QVERIFY(readWholeFile(m_system->path(QStringLiteral("/etc/resolv.conf"))).contains(MainRoadWorld::kDnsIp));
        QVERIFY(!leaks());
        QVERIFY(helperTablesUp());
    }

    // Bob, a member too, starts the app while Alice's tunnel is up: his app
    // is told that the VPN is in use, and Alice keeps her tunnel and kill
    // switch.
    void secondMemberDoesNotUndoTheKillSwitch()
    {
        QVERIFY(startApp(kBob));
        QVERIFY2(waitUntil([&] { return state(kBob)["vpn"]["absence"] == "inUse"; }, 20000),
                 qPrintable(toJsonBytes(state(kBob)["vpn"]) + helperLog().right(3000)));
        QCOMPARE(state(kBob)["vpn"]["available"], Json(false));
        QVERIFY(helperLog().contains(QStringLiteral("the VPN is in use by another user of this computer")));
        stopApp(kBob);

        const Json alice = state(kAlice)["vpn"];
        QCOMPARE(alice["verified"], Json(true));
        QCOMPARE(alice["kill_switch"], Json(true));
        QVERIFY(!leaks());
        QVERIFY(helperTablesUp());
    }

    // Carol is outside the group: the helper refuses her at once, the app
    // tells her to ask for the group, and the refusal reaches the journal.
    void userOutsideTheGroupIsToldWhy()
    {
        QVERIFY(startApp(kCarol));
        QVERIFY2(waitUntil([&] { return state(kCarol)["vpn"]["absence"] == "notMember"; }, 20000),
                 qPrintable(toJsonBytes(state(kCarol)["vpn"]) + helperLog().right(3000)));
        stopApp(kCarol);
        const QString uid = QString::fromUtf8(inside({QStringLiteral("id"), QStringLiteral("-u"), kCarol.name}).output.trimmed());
        const QString refusal = QStringLiteral("user carol (uid %1) is not root and not in the group lumaris").arg(uid);
        QVERIFY2(helperLog().contains(refusal), qPrintable(helperLog().right(3000)));
        const Ran journal = inside({QStringLiteral("journalctl"), QStringLiteral("--unit"), kUnit, QStringLiteral("--priority"),
                                    QStringLiteral("warning"), QStringLiteral("--output"), QStringLiteral("cat"), QStringLiteral("--no-pager")});
        QVERIFY2(QString::fromUtf8(journal.output).contains(refusal), journal.output.right(3000).constData());
    }

    // The same program and library, copied by Bob into his home, are not the
    // installed program: refused, though Bob is a member.
    void copyOfTheProgramIsRefused()
    {
        const QString copy = home(kBob) + QStringLiteral("/copy");
        QCOMPARE(m_system->run({QStringLiteral("mkdir"), copy}, 10000, kBob.name).code, 0);
        for (const char *file : {"lumaris", "libapp.so"})
            QCOMPARE(m_system->run({QStringLiteral("cp"), QStringLiteral("/usr/lib/lumaris/") + QString::fromLatin1(file), copy},
                                   10000, kBob.name)
                         .code,
                     0);
        QVERIFY(startApp(kBob, copy + QStringLiteral("/lumaris")));
        QVERIFY2(waitUntil([&] { return state(kBob)["vpn"]["absence"] == "notAdmitted"; }, 20000),
                 qPrintable(toJsonBytes(state(kBob)["vpn"]) + helperLog().right(3000)));
        // Bob was refused a moment ago: this refusal is written when his
        // line's window ends.
        QVERIFY2(waitUntil([&] { return helperLog().contains(copy + QStringLiteral("/lumaris) is not the Lumaris app")); },
                           int(std::chrono::duration_cast<std::chrono::milliseconds>(helper::server::kRefusalLogWindow).count()) + 5000),
                 qPrintable(helperLog().right(3000)));
        stopApp(kBob);
        // Alice's tunnel is still hers.
        QCOMPARE(state(kAlice)["vpn"]["verified"], Json(true));
    }

    // Alice disconnects and quits: the kill switch goes and the resolver
    // file is as it was.
    void disconnectPutsEverythingBack()
    {
        QCOMPARE(act(kAlice, Json{{"action", "disconnect"}}).first, 200);
        QVERIFY(waitUntil([&] { return state(kAlice)["vpn"]["running"] == Json(false); }, 30000));
        stopApp(kAlice);
        QVERIFY(waitUntil([&] { return !helperTablesUp(); }, 10000));
        QVERIFY(leaks());
        QVERIFY(!readWholeFile(m_system->path(QStringLiteral("/etc/resolv.conf"))).contains(MainRoadWorld::kDnsIp));
    }

    // The service restarts after a failure, first 5 s later, then 30 s:
    // systemd waits 5 s before each restart, and the start itself waits the
    // rest by the restart count. An administrator's restart starts afresh,
    // and the start limit (a few starts a day) is for failures: the upgrade
    // after this still starts the service.
    void serviceRestartsAfterFailures()
    {
        // The service's main process dies as in a crash; gives its pid.
        const auto failOnce = [&] {
            const QByteArray pid = unitProperty("MainPID");
            if (pid.toLongLong() <= 0 || inside({QStringLiteral("kill"), QStringLiteral("-KILL"), QString::fromLatin1(pid)}).code != 0)
                return QByteArray();
            return pid;
        };
        const QByteArray first = failOnce();
        QVERIFY(!first.isEmpty());
        QVERIFY2(waitUntil([&] { return unitProperty("NRestarts") == "1" && unitProperty("ActiveState") == "active"; }, 30000),
                 qPrintable(unitProperty("ActiveState") + ' ' + unitProperty("NRestarts")));
        QVERIFY(unitProperty("MainPID") != first);

        QVERIFY(!failOnce().isEmpty());
        // The second restart waits in the start's first step.
        QVERIFY2(waitUntil([&] { return unitProperty("NRestarts") == "2"; }, 30000), unitProperty("NRestarts").constData());
        QVERIFY2(waitUntil([&] { return inside({QStringLiteral("pgrep"), QStringLiteral("-fx"), QStringLiteral("sleep 25")}).code == 0; }, 10000),
                 qPrintable(unitProperty("ActiveState") + ' ' + unitProperty("SubState")));
        QCOMPARE(unitProperty("ActiveState"), QByteArray("activating"));

        QCOMPARE(inside({QStringLiteral("systemctl"), QStringLiteral("restart"), kUnit}, 30000).code, 0);
        QCOMPARE(unitProperty("ActiveState"), QByteArray("active"));
        QCOMPARE(unitProperty("NRestarts"), QByteArray("0"));
    }

    // A later version replaces the service; removal stops it and takes the
    // files; purge takes the rest: only the group stays.
    void upgradeRemoveAndPurgeLeaveOnlyTheGroup()
    {
        const auto mainPid = [&] { return unitProperty("MainPID"); };
        const QByteArray before = mainPid();
        // The search for what a purge leaves sees what the package put there.
        QVERIFY(leftovers().contains("/usr/lib/lumaris/lumaris-helper"));
        const Ran upgraded = inside({QStringLiteral("dpkg"), QStringLiteral("-i"), kTestFolder + QStringLiteral("/upgrade.deb")}, 300000);
        QVERIFY2(upgraded.code == 0, upgraded.output.right(3000).constData());
        QVERIFY(inside({QStringLiteral("dpkg-query"), QStringLiteral("-W"), QStringLiteral("-f=${Version}"), QStringLiteral("lumaris")})
                    .output.endsWith("+upgrade1"));
        QVERIFY(waitUntil([&] { return inside({QStringLiteral("systemctl"), QStringLiteral("is-active"), kUnit}).output.trimmed() == "active"; }, 20000));
        QVERIFY(mainPid() != before);

        const Ran removed = inside({QStringLiteral("dpkg"), QStringLiteral("-r"), QStringLiteral("lumaris")}, 300000);
        QVERIFY2(removed.code == 0, removed.output.right(3000).constData());
        QVERIFY(inside({QStringLiteral("systemctl"), QStringLiteral("is-active"), kUnit}).output.trimmed() != "active");
        QVERIFY(!QFileInfo::exists(m_system->path(QStringLiteral("/usr/lib/lumaris"))));
        QVERIFY(!helperTablesUp());

        const Ran purged = inside({QStringLiteral("dpkg"), QStringLiteral("-P"), QStringLiteral("lumaris")}, 300000);
        QVERIFY2(purged.code == 0, purged.output.right(3000).constData());
        QVERIFY(!QFileInfo::exists(m_system->path(QStringLiteral("/var/lib/lumaris"))));
        const QByteArray left = leftovers();
        QVERIFY2(left.isEmpty(), left.constData());
        QCOMPARE(inside({QStringLiteral("getent"), QStringLiteral("group"), QStringLiteral("lumaris")}).code, 0);
    }
};

QTEST_GUILESS_MAIN(TestBootedPackage)
#include "tst_booted_package.moc"
