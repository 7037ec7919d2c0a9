#include "booted_system.h"

#include <testing/test_support.h>

#include <QDir>
#include <QFile>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace lumaris::helper::e2e {

namespace {

const QString kNsenter = QStringLiteral("/usr/bin/nsenter");
const QString kBootedPath = QStringLiteral("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
// How long the booted system may take to stop after SIGTERM.
constexpr int kStopLimitMs = 30000;

} // namespace

Ran runWhileServing(const QString &program, const QStringList &args, const QByteArray &input, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    Ran r;
    if (!p.waitForStarted(5000))
        return r;
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    if (!lumaris::testing::waitUntil([&] { return p.state() == QProcess::NotRunning; }, timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
    }
    r.output = p.readAll();
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

BootedSystem::BootedSystem(QString nspawn, QString rootTarball, QString folder, QString netns)
    : m_nspawn(std::move(nspawn)), m_tarball(std::move(rootTarball)), m_folder(std::move(folder)),
      m_root(m_folder + QStringLiteral("/root")), m_netns(std::move(netns)),
      m_machine(QStringLiteral("lumaris-%1").arg(::getpid()))
{
}

BootedSystem::~BootedSystem()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        // Its init powers off; what runs inside ends with it.
        ::kill(pid_t(m_pid), SIGTERM);
        if (!m_process->waitForFinished(kStopLimitMs)) {
            ::kill(pid_t(m_pid), SIGKILL);
            m_process->waitForFinished(5000);
        }
    }
    QDir(m_root).removeRecursively();
    // What systemd-nspawn keeps for its machine on this side.
    QDir().rmdir(QStringLiteral("/run/systemd/nspawn/propagate/") + m_machine);
}

QString BootedSystem::console() const { return QString::fromUtf8(readWholeFile(m_folder + QStringLiteral("/console.log"))); }

QString BootedSystem::boot(int limitMs)
{
    if (!QDir().mkpath(m_root))
        return QStringLiteral("cannot make ") + m_root;
    const Ran unpacked = runWhileServing(QStringLiteral("tar"), {QStringLiteral("-C"), m_root, QStringLiteral("-xf"), m_tarball},
                                         {}, 300000);
    if (unpacked.code != 0)
        return QStringLiteral("cannot unpack the root: ") + QString::fromUtf8(unpacked.output);
    // The system's / as a system has it, also from a root cached while it
    // was packed from a private folder: services that drop root (the bus
    // daemon) could otherwise read none of their files, and it never boots.
    QFile::setPermissions(m_root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                      | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                      | QFileDevice::ExeOther);

    // Its own session (the booted system takes signals apart from ours), no
    // console input, the console's output kept for when it does not boot;
    // and it powers off when this process ends without stopping it.
    m_process = std::make_unique<QProcess>();
    m_process->setStandardInputFile(QProcess::nullDevice());
    m_process->setStandardOutputFile(m_folder + QStringLiteral("/console.log"));
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setChildProcessModifier([] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    m_process->start(m_nspawn,
                     {QStringLiteral("--boot"), QStringLiteral("--directory=") + m_root,
                      QStringLiteral("--network-namespace-path=/run/netns/") + m_netns,
                      // The namespace is the world's, not one of its own:
                      // nspawn keeps CAP_NET_ADMIN only when asked.
                      QStringLiteral("--capability=CAP_NET_ADMIN"), QStringLiteral("--register=no"),
                      QStringLiteral("--keep-unit"), QStringLiteral("--machine=") + m_machine,
                      QStringLiteral("--resolv-conf=off"), QStringLiteral("--timezone=off"),
                      QStringLiteral("--console=read-only")});
    if (!m_process->waitForStarted(10000))
        return QStringLiteral("systemd-nspawn did not start: ") + m_process->errorString();
    m_pid = m_process->processId();

    // Its init is the nspawn process's child (once the children it makes
    // while it sets up have gone: asked afresh until systemd answers).
    const QString children = QStringLiteral("/proc/%1/task/%1/children").arg(m_pid);
    const bool running = lumaris::testing::waitUntil(
        [&] {
            if (m_process->state() == QProcess::NotRunning)
                return true;
            m_init = readWholeFile(children).trimmed().split(' ').value(0).toLongLong();
            if (m_init <= 1)
                return false;
            const QByteArray state = run({QStringLiteral("systemctl"), QStringLiteral("is-system-running")}, 5000).output.trimmed();
            return state == "running" || state == "degraded";
        },
        limitMs);
    if (!running || m_process->state() == QProcess::NotRunning)
        return QStringLiteral("the system did not boot:\n") + console().right(3000);
    return {};
}

QStringList BootedSystem::enter(const QString &user, const QStringList &env, const QStringList &command) const
{
    QStringList args{QStringLiteral("--target"), QString::number(m_init), QStringLiteral("--all"), QStringLiteral("--")};
    if (!user.isEmpty())
        args << QStringLiteral("setpriv") << QStringLiteral("--reuid=") + user << QStringLiteral("--regid=") + user
             << QStringLiteral("--init-groups") << QStringLiteral("--");
    return args + QStringList{QStringLiteral("env"), QStringLiteral("-i"), kBootedPath} + env + command;
}

Ran BootedSystem::run(const QStringList &command, int timeoutMs, const QString &user, const QStringList &env,
                      const QByteArray &input) const
{
    return runWhileServing(kNsenter, enter(user, env, command), input, timeoutMs);
}

std::unique_ptr<QProcess> BootedSystem::start(const QStringList &command, const QString &user, const QStringList &env,
                                              const QString &log) const
{
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->setStandardOutputFile(log);
    p->setStandardInputFile(QProcess::nullDevice());
    p->start(kNsenter, enter(user, env, command));
    p->waitForStarted(5000);
    return p;
}

} // namespace lumaris::helper::e2e
