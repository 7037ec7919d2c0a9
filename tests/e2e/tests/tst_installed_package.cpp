// The installed product. The package that `make package` makes (here of this
// build) is unpacked into a root of the test's own and laid over /usr in a
// mount namespace of the test, which also gives the helper a /var/lib and an
// /etc of its own; there the package's postinst makes the group lumaris with
// the installing user. In that namespace, in the client namespace of the
// local world, the helper runs as its systemd unit starts it: the unit's
// ExecStart, no arguments, normal mode (no -dev), as the child of a pid 1
// with an invocation id. The installed program connects a country through
// it and the installing user's program is served; another user's is
// refused, and so is the same program copied to another path, or laid over
// the installed path in a mount namespace of its own. Every QML module and
// plugin the running program loaded comes from a package the .deb depends on.

#include <lumaris_e2e/local_fleet.h>

#include "cmd/lumaris-helper/service_control.h"

#include <lumaris_base/json.h>
#include <lumaris_build_settings.h>

#include <automation_client.h>
#include <test_support.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace lumaris;
using namespace lumaris::helper::e2e;
using lumaris::testing::AutomationClient;
using lumaris::testing::waitUntil;

namespace {

constexpr auto kCountry = "FR";
constexpr int kConnectLimitS = 90;
constexpr int kQuitLimitMs = 20000;
const QString kUnitName = QStringLiteral("LumarisHelper.service");
// The user who installs the package (made in the test's own /etc), and a
// user outside the group.
const QString kMember = QStringLiteral("lumaris-test-member");
constexpr uid_t kNobody = 65534;

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// The package names of a Depends field ("a (>= 1), b | c" gives a, b, c).
QSet<QString> packageNames(const QString &depends)
{
    QSet<QString> names;
    for (const QString &alternatives : depends.split(QLatin1Char(','), Qt::SkipEmptyParts))
        for (QString name : alternatives.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
            name = name.trimmed();
            names.insert(name.left(name.indexOf(QLatin1Char(' '))).section(QLatin1Char(':'), 0, 0));
        }
    return names;
}

// The package dpkg names as the owner of a file, or an empty text.
QString ownerOf(const QString &path)
{
    const Ran ran = run(QStringLiteral("/usr/bin/dpkg-query"), {QStringLiteral("--search"), path});
    if (ran.code != 0)
        return {};
    return QString::fromUtf8(ran.output).section(QLatin1Char(':'), 0, 0).section(QLatin1Char(','), 0, 0).trimmed();
}

// A user of the program: home, data, settings and runtime folders of its own.
struct User {
    QString home;
    uid_t uid = 0;
    gid_t gid = 0;
    QString path(const QString &name) const { return home + QLatin1Char('/') + name; }
    QString connectionFile() const { return path(QStringLiteral("runtime/lumaris/automation.json")); }

    explicit User(const QString &folder, uid_t uid = 0, gid_t gid = 0) : home(folder), uid(uid), gid(gid)
    {
        QDir().mkpath(home);
        [[maybe_unused]] const int owned = ::chown(QFile::encodeName(home).constData(), uid, gid);
        for (const char *sub : {"data", "config", "cache", "runtime"}) {
            const QString folder = path(QString::fromLatin1(sub));
            QDir().mkpath(folder);
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            [[maybe_unused]] const int ownedSub = ::chown(QFile::encodeName(folder).constData(), uid, gid);
        }
    }

    // How a program is started as this user (root: as it is).
    QStringList as(const QString &program) const
    {
        if (uid == 0)
            return {program};
        return {QStringLiteral("/usr/bin/setpriv"), QStringLiteral("--reuid"), QString::number(uid),
                QStringLiteral("--regid"), QString::number(gid), QStringLiteral("--init-groups"), program};
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QProcessEnvironment::systemEnvironment().value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
        return env;
    }
};

void stop(std::unique_ptr<QProcess> &p)
{
    if (p && p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
    }
    p.reset();
}

} // namespace

class TestInstalledPackage : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_deb;
    QString m_root;
    QSet<QString> m_depends;
    std::unique_ptr<MainRoadWorld> m_world;
    std::optional<LocalFleet> m_fleet;
    // Holds the mount namespace: /usr with the package over it, /var/lib
    // with a writable layer of the test's own.
    std::unique_ptr<QProcess> m_holder;
    qint64 m_helperPid = 0; // the helper, a child of pid 1 like the service
    std::unique_ptr<ClientSide> m_client;
    std::unique_ptr<QProcess> m_app;
    std::optional<AutomationClient> m_auto;
    QString m_worldFile;
    uid_t m_memberUid = 0;
    gid_t m_memberGid = 0;

    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString helperLog() const { return QString::fromUtf8(readFile(path(QStringLiteral("var-upper/lumaris/logs/helper.log")))); }

    // A program in the held namespaces ("nsenter" execs it: the pid is its own).
    std::unique_ptr<QProcess> startInside(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                                          const QString &output)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->setStandardOutputFile(output);
        p->start(QStringLiteral("/usr/bin/nsenter"),
                 QStringList{QStringLiteral("--target"), QString::number(m_holder->processId()), QStringLiteral("--mount"),
                             QStringLiteral("--net"), QStringLiteral("--"), program}
                     + args);
        p->waitForStarted(5000);
        return p;
    }

    // Starts the program (`command`: the program and what it runs under) as
    // `user` and waits for its automation server.
    std::optional<AutomationClient> startProgram(std::unique_ptr<QProcess> &process, QStringList command, const User &user)
    {
        const QString program = command.takeFirst();
        process = startInside(program, command + QStringList{QStringLiteral("--world"), m_worldFile}, user.environment(),
                              user.path(QStringLiteral("console.log")));
        const bool up = waitUntil(
            [&] { return QFileInfo::exists(user.connectionFile()) || process->state() == QProcess::NotRunning; }, 60000);
        if (!up || process->state() != QProcess::Running) {
            qWarning("the program:\n%s", readFile(user.path(QStringLiteral("console.log"))).right(4000).constData());
            return std::nullopt;
        }
        std::optional<AutomationClient> client;
        waitUntil([&] {
            try {
                client = AutomationClient::fromFile(user.connectionFile());
                return true;
            } catch (const std::exception &) {
                return false;
            }
        });
        return client;
    }

    std::pair<int, Json> act(const Json &body, int limitMs = 15000)
    {
        const auto reply = m_auto->action(body, limitMs);
        return {reply.status, reply.status ? reply.json() : Json(nullptr)};
    }
    Json state() { return m_auto->get("/state").json(); }

    // GET /state from the program of another user: the automation server
    // answers its own user only, so the request goes out as that user.
    Json stateAs(const User &user)
    {
        const QString header = user.path(QStringLiteral("authorization"));
        if (!writeFile(header, "Authorization: Bearer " + m_auto->token() + "\n"))
            return nullptr;
        [[maybe_unused]] const int owned = ::chown(QFile::encodeName(header).constData(), user.uid, user.gid);
        const Ran ran = run(QStringLiteral("/usr/bin/nsenter"),
                            QStringList{QStringLiteral("--target"), QString::number(m_holder->processId()),
                                        QStringLiteral("--mount"), QStringLiteral("--net"), QStringLiteral("--")}
                                + user.as(QStringLiteral("/usr/bin/curl"))
                                + QStringList{QStringLiteral("--silent"), QStringLiteral("--max-time"), QStringLiteral("10"),
                                              QStringLiteral("--header"), QLatin1Char('@') + header,
                                              QStringLiteral("http://127.0.0.1:%1/state").arg(m_auto->port())});
        try {
            return ran.code == 0 ? Json::parse(ran.output.toStdString()) : Json(nullptr);
        } catch (const std::exception &) {
            return nullptr;
        }
    }

    // The helper logged a refusal whose reason holds `text`.
    bool refusalLogged(const QString &text, int limitMs = 20000)
    {
        return waitUntil([&] {
            for (const QString &line : helperLog().split(QLatin1Char('\n')))
                if (line.contains(QLatin1String("refused app connection")) && line.contains(text))
                    return true;
            return false;
        }, limitMs);
    }

private slots:
    void initTestCase()
    {
        if (const QString why = whyNoMainRoadWorld(); !why.isEmpty())
            QSKIP(qPrintable(why));
        for (const char *tool : {"cpack", "dpkg-deb", "dpkg-query", "nsenter", "unshare"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool))));
        const QString config = builtProgram(QStringLiteral("CPackConfig.cmake"));
        if (!QFileInfo::exists(config))
            QSKIP("this build makes no package");
        m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/lumaris-installed-XXXXXX"));
        QVERIFY(m_dir->isValid());

        // The package of this build, unstripped and lightly compressed: what
        // is tested is its layout and how it runs, not its size.
        const Ran made = run(QStringLiteral("cpack"),
                             {QStringLiteral("--config"), config, QStringLiteral("-G"), QStringLiteral("DEB"),
                              QStringLiteral("-B"), path(QStringLiteral("deb")), QStringLiteral("-D"),
                              QStringLiteral("CPACK_STRIP_FILES=OFF"), QStringLiteral("-D"),
                              QStringLiteral("CPACK_DEBIAN_COMPRESSION_TYPE=gzip")},
                             300000);
        QVERIFY2(made.code == 0, made.output.right(4000).constData());
        const QStringList debs = QDir(path(QStringLiteral("deb"))).entryList({QStringLiteral("lumaris_*.deb")}, QDir::Files);
        QCOMPARE(debs.size(), 1);
        m_deb = path(QStringLiteral("deb/") + debs.first());
        m_root = path(QStringLiteral("root"));
        const Ran unpacked = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), m_deb, m_root});
        QVERIFY2(unpacked.code == 0, unpacked.output.constData());
        const Ran control = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-e"), m_deb, path(QStringLiteral("control"))});
        QVERIFY2(control.code == 0, control.output.constData());
        // The users of the test reach their homes in here.
        QVERIFY(QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                         | QFile::ExeGroup | QFile::ExeOther));
        const Ran depends = run(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), m_deb, QStringLiteral("Depends")});
        QVERIFY2(depends.code == 0, depends.output.constData());
        m_depends = packageNames(QString::fromUtf8(depends.output));

        // The world, without a helper of its own: the unit's helper serves it.
        m_world = std::make_unique<MainRoadWorld>();
        QVERIFY2(m_world->ok(), qPrintable(m_world->error()));
        QString error;
        m_fleet = buildLocalFleet(*m_world, error);
        QVERIFY2(m_fleet, qPrintable(error));
        QVERIFY2(m_world->startApi(m_fleet->file), qPrintable(m_world->error()));
        m_worldFile = path(QStringLiteral("world.json"));
        QVERIFY(writeFile(m_worldFile, toJsonBytes(localWorldFile(*m_world, m_world->apiBaseUrl(),
                                                                   path(QStringLiteral("echo-ca.pem"))))));

        // The mount namespace, made inside the client namespace ("ip netns
        // exec" gives it the namespace's own resolver file and /sys).
        // Its /etc is the machine's with a layer of its own, where the
        // package's postinst makes the group lumaris and adds the user who
        // installs (systemd's tools are stubs: nothing is started).
        for (const char *folder : {"var-upper", "var-work", "etc-upper", "etc-work", "stubs"})
            QVERIFY(QDir().mkpath(path(QString::fromLatin1(folder))));
        for (const char *tool : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
            const QString stub = path(QStringLiteral("stubs/") + QString::fromLatin1(tool));
            QVERIFY(writeFile(stub, "#!/bin/sh\nexit 0\n"));
            QVERIFY(QFile::setPermissions(stub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        const QString mounts =
            QStringLiteral("set -e; "
                           "mount -t overlay lumaris-usr -o lowerdir=%1/usr:/usr /usr; "
                           "mount -t overlay lumaris-var -o lowerdir=/var/lib,upperdir=%2,workdir=%3 /var/lib; "
                           "mount -t overlay lumaris-etc -o lowerdir=/etc,upperdir=%4,workdir=%5 /etc; "
                           // The overlay hides what `ip netns exec` bound over /etc.
                           "if [ -e /etc/netns/%6/resolv.conf ]; then mount --bind /etc/netns/%6/resolv.conf /etc/resolv.conf; fi; "
                           "useradd --system --no-log-init --no-create-home --shell /usr/sbin/nologin %7; "
                           "PATH=%8:$PATH SUDO_USER=%7 sh %9/postinst configure ''; "
                           "echo mounted; exec sleep 100000")
                .arg(m_root, path(QStringLiteral("var-upper")), path(QStringLiteral("var-work")), path(QStringLiteral("etc-upper")),
                     path(QStringLiteral("etc-work")), m_world->netns().clientNs(), kMember, path(QStringLiteral("stubs")),
                     path(QStringLiteral("control")));
        m_holder = std::make_unique<QProcess>();
        m_holder->setProcessChannelMode(QProcess::MergedChannels);
        m_holder->start(QStringLiteral("/usr/sbin/ip"), {QStringLiteral("netns"), QStringLiteral("exec"),
                                                          m_world->netns().clientNs(), QStringLiteral("/bin/sh"),
                                                          QStringLiteral("-c"), mounts});
        QVERIFY(m_holder->waitForStarted(5000));
        QByteArray said;
        waitUntil([&] {
            said += m_holder->readAll();
            return said.contains("mounted") || m_holder->state() == QProcess::NotRunning;
        }, 10000);
        if (!said.contains("mounted"))
            QSKIP(qPrintable(QStringLiteral("no overlay mounts in a mount namespace here: ") + QString::fromUtf8(said)));
        QVERIFY2(said.contains("added " + kMember.toUtf8() + " to the group lumaris"), said.constData());
        const auto idOf = [&](const char *flag) {
            return run(QStringLiteral("/usr/bin/nsenter"),
                       {QStringLiteral("--target"), QString::number(m_holder->processId()), QStringLiteral("--mount"),
                        QStringLiteral("--"), QStringLiteral("/usr/bin/id"), QString::fromLatin1(flag), kMember})
                .output.trimmed()
                .toUInt();
        };
        m_memberUid = idOf("-u");
        m_memberGid = idOf("-g");
        QVERIFY(m_memberUid > 0 && m_memberUid != kNobody);
    }

    void cleanupTestCase()
    {
        stop(m_app);
        if (m_helperPid > 1)
            ::kill(pid_t(m_helperPid), SIGKILL);
        stop(m_holder);
        m_client.reset();
        m_world.reset();
        m_dir.reset();
    }

    void packageHoldsTheInstalledProduct()
    {
        // The programs where the helper and the app expect each other.
        for (const char *program : {LUMARIS_APP_PROGRAM_PATH, LUMARIS_HELPER_PROGRAM_PATH})
            QVERIFY2(QFileInfo(m_root + QString::fromLatin1(program)).isExecutable(), program);
        QCOMPARE(QFileInfo(m_root + QStringLiteral("/usr/bin/lumaris")).symLinkTarget(),
                 QFileInfo(m_root + QStringLiteral(LUMARIS_APP_PROGRAM_PATH)).absoluteFilePath());
        QVERIFY(readFile(m_root + QStringLiteral("/usr/share/applications/lumaris.desktop"))
                    .contains("MimeType=x-scheme-handler/lumaris;"));
        QVERIFY(QFileInfo::exists(m_root + QStringLiteral("/usr/share/icons/hicolor/256x256/apps/lumaris.png")));
        // The unit is the one `lumaris-helper install` writes.
        helper::cmd::ServiceControl service;
        service.executable = QStringLiteral(LUMARIS_HELPER_PROGRAM_PATH);
        QCOMPARE(QString::fromUtf8(readFile(m_root + QStringLiteral("/usr/lib/systemd/system/") + kUnitName)),
                 service.unitText());
        // Worked out, not written down: what the helper runs, what the
        // screens import, what the libraries need.
        for (const char *name : {"openvpn", "iproute2", "libnftables1", "qml6-module-qtquick-controls",
                                 "qml6-module-qtquick-dialogs", "qt6-image-formats-plugins", "libqt6quick6"})
            QVERIFY2(m_depends.contains(QString::fromLatin1(name)), name);
        // The description reads as written, ";" and all.
        const Ran description = run(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), m_deb, QStringLiteral("Description")});
        QVERIFY2(description.output.contains("runs OpenVPN for the app; it serves\n root and the members of the group lumaris."),
                 description.output.constData());
        // The maintainer scripts are in the package.
        const Ran control = run(QStringLiteral("dpkg-deb"), {QStringLiteral("--info"), m_deb});
        for (const char *script : {"postinst", "prerm", "postrm"})
            QVERIFY2(control.output.contains(script), script);
    }

    void helperStartsAsTheUnitStartsIt()
    {
        const QString unit = QString::fromUtf8(readFile(m_root + QStringLiteral("/usr/lib/systemd/system/") + kUnitName));
        const auto execStart = QRegularExpression(QStringLiteral("^ExecStart=\"?([^\"\\n]+)\"?$"),
                                                  QRegularExpression::MultilineOption)
                                   .match(unit);
        QVERIFY2(execStart.hasMatch(), qPrintable(unit));
        // As systemd starts it: with an invocation id, and pid 1 as its
        // parent (the shell that starts it ends at once, so the helper is
        // handed to pid 1, as a daemon is; the network namespace's removal
        // ends it with the world).
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
        env.insert(QStringLiteral("INVOCATION_ID"), QString::number(QRandomGenerator::global()->generate64(), 16));
        const QString console = path(QStringLiteral("helper-console.log"));
        auto starter = startInside(QStringLiteral("/bin/sh"),
                                   {QStringLiteral("-c"), QStringLiteral("\"$0\" </dev/null >>\"$1\" 2>&1 & echo $!"),
                                    execStart.captured(1), console},
                                   env, path(QStringLiteral("helper-pid")));
        QVERIFY(starter->waitForFinished(10000));
        m_helperPid = readFile(path(QStringLiteral("helper-pid"))).trimmed().toLongLong();
        QVERIFY(m_helperPid > 1);
        if (waitUntil([&] { return readFile(console).contains("not started by the service manager"); }, 1000))
            QSKIP("a process above this test takes in orphans (a subreaper): the helper cannot be pid 1's child here");
        QVERIFY(waitUntil([&] { return helperLog().contains(QStringLiteral("msg=\"helper listening\"")); }, 15000));
        const QString listening = helperLog();
        QVERIFY2(listening.contains(QStringLiteral("dev=false")), qPrintable(listening));
        QVERIFY2(listening.contains(QStringLiteral(LUMARIS_APP_PROGRAM_PATH)), qPrintable(listening));
        // It found the group that the postinst made.
        QVERIFY2(!listening.contains(QStringLiteral("app group missing")), qPrintable(listening));
    }

    void installedProgramConnectsThroughIt()
    {
        const User user(path(QStringLiteral("user")));
        m_client = std::make_unique<ClientSide>(m_world->netns());
        QVERIFY2(m_client->ok(), qPrintable(m_client->error()));
        m_auto = startProgram(m_app, user.as(QStringLiteral("/usr/bin/lumaris")), user);
        QVERIFY(m_auto);
        QCOMPARE(m_auto->pid(), m_app->processId());
        // The helper took the installed program.
        QCOMPARE(state()["vpn"]["available"], Json(true));

        QCOMPARE(act(Json{{"action", "accept_consent"}}).first, 200);
        QVERIFY(waitUntil([&] { return state()["phase"] == "ready"; }, 30000));
        QVERIFY(waitUntil([&] { return act(Json{{"action", "tap_country"}, {"country", "fr"}}).first == 200; }, 15000));
        const auto [waited, reply] = act(Json{{"action", "wait_vpn"}, {"timeout_s", kConnectLimitS}}, (kConnectLimitS + 15) * 1000);
        QCOMPARE(waited, 200);
        const Json &vpn = reply["vpn"];
        if (vpn["verified"] != Json(true))
            qWarning("the helper:\n%s", qPrintable(helperLog().right(6000)));
        QVERIFY2(vpn["verified"] == Json(true), toJsonBytes(vpn).left(3000).constData());
        QCOMPARE(jsonString(vpn["country"]), QString::fromLatin1(kCountry));

        // Every QML module and plugin it loaded is a dependency's.
        const QString maps = QString::fromLatin1(readFile(QStringLiteral("/proc/%1/maps").arg(m_app->processId())));
        QSet<QString> loaded;
        for (const QString &line : maps.split(QLatin1Char('\n'))) {
            const QString file = line.section(QLatin1Char(' '), -1).trimmed();
            if (file.contains(QLatin1String("/qt6/qml/")) || file.contains(QLatin1String("/qt6/plugins/")))
                loaded.insert(file);
        }
        QVERIFY2(!loaded.isEmpty(), "the program loaded no QML module: the check would see nothing");
        for (const QString &file : loaded) {
            const QString owner = ownerOf(file);
            QVERIFY2(m_depends.contains(owner), qPrintable(file + QStringLiteral(" comes from ") + owner));
        }

        QCOMPARE(act(Json{{"action", "disconnect"}}).first, 200);
        QVERIFY(waitUntil([&] { return state()["vpn"]["running"] == Json(false); }, 30000));
        QCOMPARE(::kill(pid_t(m_app->processId()), SIGTERM), 0);
        QVERIFY(m_app->waitForFinished(kQuitLimitMs));
        QCOMPARE(m_app->exitCode(), 0);
        m_auto.reset();
    }

    // The group decides for other users: the one who installed (whom the
    // postinst put in the group) is served, anyone else is refused at once.
    void usersOfTheGroupOnly_data()
    {
        QTest::addColumn<bool>("member");
        QTest::newRow("the installing user") << true;
        QTest::newRow("a user outside the group") << false;
    }
    void usersOfTheGroupOnly()
    {
        QFETCH(bool, member);
        const User user(path(member ? QStringLiteral("user-member") : QStringLiteral("user-nobody")),
                        member ? m_memberUid : kNobody, member ? m_memberGid : kNobody);
        m_auto = startProgram(m_app, user.as(QStringLiteral("/usr/bin/lumaris")), user);
        QVERIFY(m_auto);
        QCOMPARE(m_auto->pid(), m_app->processId());
        if (member) {
            QVERIFY2(waitUntil([&] { return stateAs(user)["vpn"]["available"] == Json(true); }, 30000),
                     qPrintable(helperLog().right(3000)));
        } else {
            QVERIFY2(refusalLogged(QStringLiteral("nobody (uid 65534) is not root and not in the group lumaris")),
                     qPrintable(helperLog().right(3000)));
            const Json seen = stateAs(user);
            QVERIFY2(seen.contains("vpn"), toJsonBytes(seen).constData());
            QCOMPARE(seen["vpn"]["available"], Json(false));
        }
        stop(m_app);
        m_auto.reset();
    }

    // The helper knows the installed program by its file, not by a path:
    // the same program and library, byte for byte, are refused in another
    // folder, and also when laid over the installed path in a mount
    // namespace of their own (the process then shows the installed path).
    void copyOfTheProgramIsRefused_data()
    {
        QTest::addColumn<bool>("laidOver");
        QTest::newRow("at another path") << false;
        QTest::newRow("over the installed path") << true;
    }
    void copyOfTheProgramIsRefused()
    {
        QFETCH(bool, laidOver);
        const QString elsewhere = path(QStringLiteral("elsewhere"));
        const QString installed = QStringLiteral(LUMARIS_APP_PROGRAM_PATH);
        if (!QFileInfo::exists(elsewhere + QStringLiteral("/lumaris"))) {
            QVERIFY(QDir().mkpath(elsewhere));
            for (const QString &file : {QStringLiteral("lumaris"), QStringLiteral("libapp.so")}) {
                const QString from = QFileInfo(m_root + installed).path() + QLatin1Char('/') + file;
                QVERIFY2(QFile::copy(from, elsewhere + QLatin1Char('/') + file), qPrintable(from));
            }
        }
        const User user(path(laidOver ? QStringLiteral("user-laid-over") : QStringLiteral("user-elsewhere")));
        const QStringList command =
            laidOver ? QStringList{QStringLiteral("/usr/bin/unshare"), QStringLiteral("--mount"),
                                   QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("/bin/sh"),
                                   QStringLiteral("-c"), QStringLiteral("mount --bind \"$0\" \"$1\" && shift && exec /usr/bin/lumaris \"$@\""),
                                   elsewhere + QStringLiteral("/lumaris"), installed}
                     : QStringList{elsewhere + QStringLiteral("/lumaris")};
        m_auto = startProgram(m_app, command, user);
        QVERIFY(m_auto);
        QCOMPARE(m_auto->pid(), m_app->processId());
        if (laidOver)
            QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(m_app->processId())).symLinkTarget(), installed);
        // The helper closed the connection before its hello: no engine.
        QVERIFY2(refusalLogged(QStringLiteral("pid %1 (%2) is not the Lumaris app")
                                   .arg(m_app->processId())
                                   .arg(laidOver ? installed : elsewhere + QStringLiteral("/lumaris"))),
                 qPrintable(helperLog().right(3000)));
        QCOMPARE(state()["vpn"]["available"], Json(false));
        QVERIFY2(::kill(pid_t(m_helperPid), 0) == 0, "the helper ended");
        stop(m_app);
        m_auto.reset();
    }
};

QTEST_GUILESS_MAIN(TestInstalledPackage)
#include "tst_installed_package.moc"
