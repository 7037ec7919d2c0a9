/*
 * Fetches the systemd-resolved package without installing it, runs the unpacked daemon in a
 * network namespace against a private system bus, and runs its resolvectl there too. The order is
 * fixed: fetchResolved fills the tree the start script executes from, then PrivateSystemBus makes
 * the socket and user files, then ResolvedDaemon uses both and waitReady tells when the daemon can
 * be asked. Daemon folders lie inside the bus's folder, which the bus's destructor deletes, so the
 * bus has to outlive its daemons. Constructors report failure through m_error instead of throwing.
 */
#include "resolved_daemon.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>

#include <csignal>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaris::helper::e2e {

namespace {

const QString kAptGet = QStringLiteral("/usr/bin/apt-get");
const QString kDpkgDeb = QStringLiteral("/usr/bin/dpkg-deb");
const QString kDbusDaemon = QStringLiteral("/usr/bin/dbus-daemon");
const QString kUnshare = QStringLiteral("/usr/bin/unshare");
constexpr char kResolvedUser[] = "systemd-resolve";

// dpkg-deb -x lays the package's tree under root/, apart from the lock file and the download
// folder beside it.
QString daemonPath() { return resolvedRoot() + QStringLiteral("/root/lib/systemd/systemd-resolved"); }
QString resolvectlPath() { return resolvedRoot() + QStringLiteral("/root/usr/bin/resolvectl"); }

// There is no stamp file: finding both programs executable is what counts as a finished fetch.
bool unpacked() { return QFileInfo(daemonPath()).isExecutable() && QFileInfo(resolvectlPath()).isExecutable(); }

const QFile::Permissions kReadable = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;

// A folder every user may enter (the daemon runs as its own user).
QString openFolder(const QString &pattern)
{
    // mkdtemp replaces the six X in place, so it needs this writable buffer. It creates the folder
    // with mode 0700, hence the chmod that follows. An empty result means failure, which the
    // caller tests.
    QByteArray templ = QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + pattern + QStringLiteral("XXXXXX"));
    if (!::mkdtemp(templ.data()))
        return {};
    ::chmod(templ.constData(), 0755);
    return QFile::decodeName(templ);
}

// /etc/passwd and /etc/group with the daemon's user, on an id nobody uses.
bool writeUserFiles(const QString &passwd, const QString &group)
{
    // Starting from the host's own files keeps every existing user and group known under the bind
    // mounts.
    QByteArray users = readWholeFile(QStringLiteral("/etc/passwd"));
    QByteArray groups = readWholeFile(QStringLiteral("/etc/group"));
    // The newline in front and the colon behind make this match a whole name: "systemd-resolve2:"
    // does not count. The second test covers an entry on the very first line. When the user is
    // there already, both files are copied unchanged.
    if (!users.contains("\n" + QByteArray(kResolvedUser) + ":") && !users.startsWith(QByteArray(kResolvedUser) + ":")) {
        uid_t id = 61834;
        // One number serves as both uid and gid, so it must be free in both. If 61834 is a known
        // uid and ":61835:" occurs in the group file, the loop ends at 61836.
        while (::getpwuid(id) || groups.contains(":" + QByteArray::number(id) + ":"))
            ++id;
        const QByteArray n = QByteArray::number(id);
        // Without a final newline the new entry would be glued to the last user's line.
        if (!users.endsWith('\n'))
            users += '\n';
        users += QByteArray(kResolvedUser) + ":x:" + n + ":" + n + ":systemd Resolver:/:/usr/sbin/nologin\n";
        if (!groups.endsWith('\n'))
            groups += '\n';
        groups += QByteArray(kResolvedUser) + ":x:" + n + ":\n";
    }
    return writeWholeFile(passwd, users, kReadable) && writeWholeFile(group, groups, kReadable);
}

// Started in the namespace: a mount namespace of its own first, then the
// daemon. $1 the unpacked package, $2 and $3 the user files, $4 settings.
const QByteArray kStartScript = "#!/bin/sh\n"
                                "set -e\n"
                                "mkdir -p /run/systemd\n"
                                "mount -t tmpfs -o mode=0755 tmpfs /run/systemd\n"
                                "mkdir /run/systemd/resolved.conf.d\n"
                                "cp \"$4\" /run/systemd/resolved.conf.d/test.conf\n"
                                "mount --bind \"$2\" /etc/passwd\n"
                                "mount --bind \"$3\" /etc/group\n"
                                "exec \"$1/lib/systemd/systemd-resolved\"\n";

// The private bus: $1 and $2 the user files, $3 its configuration.
const QByteArray kBusScript = "#!/bin/sh\n"
                              "set -e\n"
                              "mount --bind \"$1\" /etc/passwd\n"
                              "mount --bind \"$2\" /etc/group\n"
                              "exec /usr/bin/dbus-daemon --config-file=\"$3\" --nofork --nopidfile\n";

// The start script copies this in as a drop-in, which takes precedence over the main
// resolved.conf. The empty FallbackDNS clears the built-in server list, so queries go only to
// servers that were configured, and without a cache a repeated lookup reaches the server again.
const QByteArray kSettings = "[Resolve]\n"
                             "FallbackDNS=\n"
                             "LLMNR=no\n"
                             "MulticastDNS=no\n"
                             "DNSSEC=no\n"
                             "DNSOverTLS=no\n"
                             "Cache=no\n";

} // namespace

QString resolvedRoot() { return builtProgram(QStringLiteral("third_party/systemd-resolved")); }

// Returns an empty string on success, otherwise the reason as text.
QString fetchResolved()
{
    if (unpacked())
        return {};
    const QString root = resolvedRoot();
    if (!QDir().mkpath(root))
        return QStringLiteral("cannot make ") + root;
    // One fetch at a time, whatever runs in parallel.
    const int lock = ::open(QFile::encodeName(root + QStringLiteral("/.lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        return QStringLiteral("cannot lock ") + root;
    // Closing the descriptor releases the flock on every return path. O_CLOEXEC keeps apt-get and
    // dpkg-deb from inheriting it and holding the lock longer.
    const auto unlock = qScopeGuard([lock] { ::close(lock); });
    // Asked again under the lock: another process may have finished the fetch while this one
    // waited.
    if (unpacked())
        return {};
    for (const QString &tool : {kAptGet, kDpkgDeb})
        if (!QFileInfo(tool).isExecutable())
            return tool + QStringLiteral(" is missing: systemd-resolved cannot be fetched");
    const QString download = root + QStringLiteral("/download");
    // Leftovers of an earlier attempt would otherwise match the pattern below, and debs.front()
    // could pick an old package.
    QDir(download).removeRecursively();
    QDir().mkpath(download);
    QProcess apt;
    apt.setWorkingDirectory(download);
    apt.setProcessChannelMode(QProcess::MergedChannels);
    apt.start(kAptGet, {QStringLiteral("download"), QStringLiteral("-q"), QStringLiteral("systemd-resolved")});
    // apt-get download writes into the working directory. Only the last 600 characters are
    // reported, since the cause of a failure tends to stand at the end.
    if (!apt.waitForFinished(180000) || apt.exitStatus() != QProcess::NormalExit || apt.exitCode() != 0)
        return QStringLiteral("apt-get download systemd-resolved failed: ") + QString::fromUtf8(apt.readAll()).right(600);
    const QStringList debs = QDir(download).entryList({QStringLiteral("systemd-resolved_*.deb")}, QDir::Files);
    if (debs.isEmpty())
        return QStringLiteral("apt-get download systemd-resolved gave no package");
    // Extraction only: no maintainer scripts run and nothing is entered in the package database.
    const Ran x = run(kDpkgDeb, {QStringLiteral("-x"), QDir(download).filePath(debs.front()), root + QStringLiteral("/root")}, 60000);
    if (x.code != 0)
        return QStringLiteral("dpkg-deb -x failed: ") + QString::fromUtf8(x.output).right(600);
    // A zero exit code does not prove the layout, so the two paths used later are checked
    // themselves.
    if (!unpacked())
        return QStringLiteral("the unpacked package has no ") + daemonPath();
    return {};
}

// Runs a program in the namespace while this thread's event loop keeps turning, so objects here
// that the program depends on can still answer it. A blocking wait would stall them until the
// timeout.
Ran runPumping(const QString &ns, const QString &program, const QStringList &args, const QProcessEnvironment &env, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProcessEnvironment(env);
    p.start(kIpTool, QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns, program} + args);
    Ran r;
    if (!p.waitForStarted(5000))
        return r;
    QElapsedTimer t;
    t.start();
    while (p.state() != QProcess::NotRunning && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    // Still running means the time is up. A killed process ends as a crash exit, so its code
    // becomes -1 below, while the output it wrote until then is kept.
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(2000);
    }
    r.output = p.readAll();
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

PrivateSystemBus::PrivateSystemBus()
{
    m_folder = openFolder(QStringLiteral("lmbus-"));
    if (m_folder.isEmpty()) {
        m_error = QStringLiteral("no folder for the bus");
        return;
    }
    const QString config = m_folder + QStringLiteral("/bus.conf");
    // The default policy lets any client own any name and talk to any other; without such a rule a
    // system bus refuses the daemon its name.
    const QByteArray text = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig>\n"
                            "  <type>system</type>\n"
                            "  <listen>" + address().toUtf8() + "</listen>\n"
                            "  <auth>EXTERNAL</auth>\n"
                            "  <policy context=\"default\">\n"
                            "    <allow user=\"*\"/>\n"
                            "    <allow own=\"*\"/>\n"
                            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                            "    <allow receive_sender=\"*\"/>\n"
                            "  </policy>\n"
                            "</busconfig>\n";
    if (!writeWholeFile(config, text, kReadable)) {
        m_error = QStringLiteral("cannot write ") + config;
        return;
    }
    if (!QFileInfo(kDbusDaemon).isExecutable()) {
        m_error = kDbusDaemon + QStringLiteral(" is missing");
        return;
    }
    // The bus looks up every client's user: it must know systemd-resolve,
    // or it never answers that client's Hello. So it sees the same user
    // files as the daemon, in a mount namespace of its own.
    if (!writeUserFiles(passwdFile(), groupFile()) || !writeWholeFile(m_folder + QStringLiteral("/bus.sh"), kBusScript, kReadable | QFile::ExeOwner)) {
        m_error = QStringLiteral("cannot write the user files in ") + m_folder;
        return;
    }
    // Private propagation keeps the script's bind mounts over /etc/passwd and /etc/group inside
    // the new mount namespace; shared mounts would carry them back to the host.
    m_daemon = std::make_unique<QProcess>();
    m_daemon->setProcessChannelMode(QProcess::MergedChannels);
    m_daemon->start(kUnshare, {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("/bin/sh"),
                               m_folder + QStringLiteral("/bus.sh"), passwdFile(), groupFile(), config});
    QElapsedTimer t;
    t.start();
    const QString socket = m_folder + QStringLiteral("/system_bus_socket");
    // The socket's appearance is the sign of a listening bus. The short wait paces the loop and
    // lets QProcess notice an early exit, which ends it before the ten seconds are up.
    while (!QFileInfo::exists(socket) && m_daemon->state() != QProcess::NotRunning && t.elapsed() < 10000)
        m_daemon->waitForReadyRead(20);
    if (!QFileInfo::exists(socket))
        m_error = QStringLiteral("dbus-daemon did not listen: ") + QString::fromUtf8(m_daemon->readAll());
}

PrivateSystemBus::~PrivateSystemBus()
{
    if (m_daemon) {
        // SIGKILL also ends a bus that pause(true) left stopped; SIGTERM would stay pending there.
        m_daemon->kill();
        m_daemon->waitForFinished(3000);
    }
    if (!m_folder.isEmpty())
        QDir(m_folder).removeRecursively();
}

// A stopped bus keeps its socket and connections, so clients wait for replies instead of seeing a
// disconnect.
void PrivateSystemBus::pause(bool paused)
{
    // unshare and the script both end in exec: the process is the daemon.
    if (m_daemon && m_daemon->state() == QProcess::Running)
        ::kill(pid_t(m_daemon->processId()), paused ? SIGSTOP : SIGCONT);
}

QString PrivateSystemBus::passwdFile() const { return m_folder + QStringLiteral("/passwd"); }

QString PrivateSystemBus::groupFile() const { return m_folder + QStringLiteral("/group"); }

// The same path goes into the bus's <listen> line and is what the constructor waits for; the three
// must stay equal.
QString PrivateSystemBus::address() const { return QStringLiteral("unix:path=") + m_folder + QStringLiteral("/system_bus_socket"); }

QProcessEnvironment PrivateSystemBus::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // D-Bus clients take this variable in place of the default system bus address, which keeps
    // them off the host's bus.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address());
    return env;
}

ResolvedDaemon::ResolvedDaemon(NetnsWorld &world, const QString &ns, const PrivateSystemBus &bus)
    : m_world(world), m_ns(ns), m_env(bus.environment())
{
    static std::atomic<int> counter{0};
    // The counter gives several daemons on one bus separate folders: resolved-0, resolved-1 and so
    // on.
    m_folder = bus.folder() + QStringLiteral("/resolved-%1").arg(counter++);
    QDir().mkpath(m_folder);
    ::chmod(QFile::encodeName(m_folder).constData(), 0755);
    const QString passwd = bus.passwdFile(), group = bus.groupFile();
    const QString settings = m_folder + QStringLiteral("/resolved.conf"), script = m_folder + QStringLiteral("/start.sh");
    if (!writeWholeFile(settings, kSettings, kReadable)
        || !writeWholeFile(script, kStartScript, kReadable | QFile::ExeOwner)) {
        m_error = QStringLiteral("cannot write the daemon's files in ") + m_folder;
        return;
    }
    // The log level goes into a copy, so resolvectl, which runs with m_env, does not get it.
    QProcessEnvironment env = m_env;
    env.insert(QStringLiteral("SYSTEMD_LOG_LEVEL"), QStringLiteral("info"));
    m_process = world.startIn(ns, kUnshare,
                              {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                               QStringLiteral("/bin/sh"), script, resolvedRoot() + QStringLiteral("/root"), passwd, group, settings},
                              env);
}

ResolvedDaemon::~ResolvedDaemon() { stop(); }

// Asks with SIGTERM first and kills after five seconds; a paused daemon takes that second way, as
// it cannot act on SIGTERM while stopped. Repeated calls return at once.
void ResolvedDaemon::stop()
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    m_process->terminate();
    if (!m_process->waitForFinished(5000)) {
        m_process->kill();
        m_process->waitForFinished(3000);
    }
    // Called for its side effect: it moves the daemon's last output into m_log.
    log();
}

// While stopped, the daemon keeps its bus connection and therefore its name, so requests to it
// hang rather than fail.
void ResolvedDaemon::pause(bool paused)
{
    // The start script ends in exec: the process is the daemon.
    if (m_process && m_process->state() == QProcess::Running)
        ::kill(pid_t(m_process->processId()), paused ? SIGSTOP : SIGCONT);
}

QString ResolvedDaemon::log() const
{
    // readAll hands out each byte once, so the text is gathered here. If one call reads "a" and
    // the next "b", the second returns "ab".
    if (m_process)
        m_log += m_process->readAll();
    return QString::fromUtf8(m_log);
}

bool ResolvedDaemon::waitReady(int timeoutMs)
{
    if (!m_process) {
        // An error left by the constructor says more, so it is not overwritten.
        if (m_error.isEmpty())
            m_error = QStringLiteral("not started");
        return false;
    }
    static std::atomic<int> counter{0};
    // Qt keeps connections by name and would return an existing one for a repeated name, so each
    // call uses a fresh one.
    const QString name = QStringLiteral("lumaris-test-resolved-%1").arg(counter++);
    const QString address = m_env.value(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"));
    QElapsedTimer t;
    t.start();
    bool ready = false;
    {
        // The inner scope destroys this object before disconnectFromBus, which can only close the
        // connection once no copy refers to it.
        QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        // Checking isConnected first matters: interface() is null on a connection that failed. A
        // daemon that exits ends the wait early.
        while (bus.isConnected() && t.elapsed() < timeoutMs && m_process->state() != QProcess::NotRunning) {
            if (bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.resolve1")).value()) {
                ready = true;
                break;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            m_process->waitForReadyRead(20);
        }
    }
    QDBusConnection::disconnectFromBus(name);
    if (!ready)
        m_error = QStringLiteral("systemd-resolved did not take its name on the bus: ") + log().right(3000);
    return ready;
}

// Uses the resolvectl from the same package, in the daemon's namespace and on its private bus.
Ran ResolvedDaemon::resolvectl(const QStringList &args, int timeoutMs)
{
    return runPumping(m_ns, resolvectlPath(), args, m_env, timeoutMs);
}

} // namespace lumaris::helper::e2e
