/*
 * Installs and removes the helper as a systemd service, by writing or deleting its unit file and
 * driving systemctl. Both operations first refuse to act where a package supplies the unit.
 * Installing over an earlier unit runs the removal first, then writes the file, reloads systemd
 * and starts the service. Failures are raised as errors, apart from steps whose failure must not
 * stop the rest.
 */
#include "service_control.h"

#include "common/helper_error.h"
#include "options.h"
#include "rundir/secure_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaris::helper::cmd {

namespace {

QString unitName() { return QString::fromLatin1(kServiceName) + QStringLiteral(".service"); }

// Runs systemctl to its end; raises "<systemctl args>: <output>" on failure.
void systemctl(const ServiceControl &sc, const QStringList &args)
{
    // Blocks the calling thread: up to 10 s for the start, then up to 60 s for the end. The
    // channels are merged because systemctl explains failures on standard error, and that text
    // goes into the raised error.
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(sc.systemctl, args);
    if (!p.waitForStarted(10000))
        throw Error(QStringLiteral("systemctl: ") + p.errorString());
    p.waitForFinished(60000);
    const QString output = QString::fromUtf8(p.readAll()).trimmed();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw Error(QStringLiteral("systemctl %1: exit status %2: %3").arg(args.join(QLatin1Char(' '))).arg(p.exitCode()).arg(output));
}

// systemd creates this folder when it runs as the init system, so having only its tools installed,
// as in many containers, does not count.
bool systemdRunning() { return QFileInfo(QStringLiteral("/run/systemd/system")).isDir(); }

// Keeps a path with spaces as one word in ExecStart: /opt/my app/helper becomes "/opt/my
// app/helper".
QString systemdQuote(const QString &path)
{
    QString out = QStringLiteral("\"");
    for (QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    return out + QLatin1Char('"');
}

} // namespace

QString ServiceControl::unitPath() const { return QDir(unitDir).filePath(unitName()); }

// Returns the first match in the order of packageUnitDirs, or an empty string when no package
// supplies the unit.
QString ServiceControl::packagedUnit() const
{
    for (const QString &dir : packageUnitDirs) {
        const QString path = QDir(dir).filePath(unitName());
        if (QFileInfo::exists(path))
            return path;
    }
    return {};
}

namespace {

// A unit of our own beside the package's would outlive the package (its
// purge does not know it), and removing the package's would break it.
void refuseWherePackaged(const ServiceControl &sc)
{
    const QString packaged = sc.packagedUnit();
    if (packaged.isEmpty())
        return;
    QString text = QStringLiteral("%1 belongs to the installed package (%2): nothing changed; the package installs, "
                                  "starts and removes the service (apt, dpkg)")
                       .arg(unitName(), packaged);
    // Both units can exist at once. Since this refusal also blocks uninstalling, the message names
    // our own file for removal by hand.
    if (QFileInfo::exists(sc.unitPath()))
        text += QStringLiteral("; %1 is left from an earlier install and can be removed by hand").arg(sc.unitPath());
    throw Error(text);
}

} // namespace

QString ServiceControl::unitText() const
{
    // Restarts after 5, 30 and 60 s, three in a day: systemd 252 waits the
    // same RestartSec before every restart, so the start itself waits the
    // rest, by the restart count systemd keeps (NRestarts; reset when an
    // administrator starts the service). The start limit belongs to [Unit]:
    // in [Service] systemd ignores StartLimitIntervalSec, and the restarts
    // would never stop.
    const QString unit = unitName();
    const QString delay = QStringLiteral("-/bin/sh -c 'case \"$$(systemctl show -P NRestarts %1)\" in 2) sleep 25 ;; [3-9]|??*) sleep 55 ;; esac'")
                              .arg(unit);
    // StartLimitBurst=4 is the first start plus three restarts. ProtectSystem=strict makes the
    // file system read-only apart from exceptions such as /etc and StateDirectory, which is
    // /var/lib/lumaris: it must match kDefaultDataDir, or the helper cannot write its logs and run
    // folder. The second SystemCallFilter line takes groups away from the first, so their order
    // matters. All four arguments go in with one arg call, so a "%1" inside a path is not replaced
    // in turn.
    return QStringLiteral("[Unit]\n"
                          "Description=%1\n"
                          "Documentation=man:lumaris-helper(8)\n"
                          "After=network.target\n"
                          "StartLimitIntervalSec=86400\n"
                          "StartLimitBurst=4\n"
                          "\n"
                          "[Service]\n"
                          "# %2\n"
                          "Type=simple\n"
                          "ExecStartPre=%4\n"
                          "ExecStart=%3\n"
                          "Restart=on-failure\n"
                          "RestartSec=5\n"
                          "Environment=QT_ENABLE_REGEXP_JIT=0\n"
                          "\n"
                          "# What a root VPN helper needs, and no more: the network (netlink,\n"
                          "# nftables, routes, the tunnel device for OpenVPN), other users' /proc\n"
                          "# entries (which program holds an app's socket), its state folder, and\n"
                          "# /etc, where it writes the resolver file (others move a new file over\n"
                          "# it, so the file alone cannot be let through).\n"
                          "CapabilityBoundingSet=CAP_NET_ADMIN CAP_DAC_READ_SEARCH CAP_SYS_PTRACE\n"
                          "NoNewPrivileges=yes\n"
                          "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6\n"
                          "DevicePolicy=closed\n"
                          "DeviceAllow=/dev/net/tun rw\n"
                          "ProtectSystem=strict\n"
                          "StateDirectory=lumaris\n"
                          "StateDirectoryMode=0700\n"
                          "ReadWritePaths=/etc\n"
                          "ProtectHome=yes\n"
                          "PrivateTmp=yes\n"
                          "PrivateMounts=yes\n"
                          "UMask=0077\n"
                          "ProtectKernelTunables=yes\n"
                          "ProtectKernelModules=yes\n"
                          "ProtectKernelLogs=yes\n"
                          "ProtectControlGroups=yes\n"
                          "ProtectClock=yes\n"
                          "ProtectHostname=yes\n"
                          "RestrictNamespaces=yes\n"
                          "RestrictRealtime=yes\n"
                          "RestrictSUIDSGID=yes\n"
                          "LockPersonality=yes\n"
                          "MemoryDenyWriteExecute=yes\n"
                          "KeyringMode=private\n"
                          "SystemCallArchitectures=native\n"
                          "SystemCallFilter=@system-service\n"
                          "SystemCallFilter=~@resources @obsolete @privileged\n"
                          "SystemCallErrorNumber=EPERM\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=multi-user.target\n")
        .arg(QString::fromLatin1(kDisplayName), QString::fromLatin1(kServiceDescription), systemdQuote(executable), delay);
}

void installService(const ServiceControl &sc, QTextStream &out)
{
    refuseWherePackaged(sc);
    if (sc.executable.isEmpty())
        throw Error(QStringLiteral("the helper's own path is unknown"));
    // Checked before anything is changed, and worded as a refused open of the unit folder.
    if (::geteuid() != 0)
        throw WrappedError(QStringLiteral("service manager (run as administrator)"),
                           std::make_exception_ptr(SystemError(QStringLiteral("open"), sc.unitDir, EACCES)));
    struct stat st{};
    // lstat also finds a link whose target is gone, which a check through the link would miss.
    if (::lstat(QFile::encodeName(sc.unitPath()).constData(), &st) == 0) {
        try {
            // Stops the old service, so that "enable --now" below starts the new unit rather than
            // finding the old one running. A failure here is passed over because the file is
            // replaced anyway. On success the output shows "removed" before "installed and
            // started".
            uninstallService(sc, out);
        } catch (...) {
        }
    }
    removeFile(sc.unitPath());
    writeNewFile(sc.unitPath(), sc.unitText().toUtf8());
    ::chmod(QFile::encodeName(sc.unitPath()).constData(), 0644);
    // The unit file is already in place here and stays there on failure, hence the wording of the
    // error. A later install finds it and goes through the removal above.
    try {
        if (!systemdRunning())
            throw Error(QStringLiteral("systemd is not running"));
        // Must come before the enable: systemd may still hold an earlier unit of this name in
        // memory.
        systemctl(sc, {QStringLiteral("daemon-reload")});
        systemctl(sc, {QStringLiteral("enable"), QStringLiteral("--now"), unitName()});
    } catch (...) {
        throw WrappedError(QStringLiteral("installed but not started"), std::current_exception());
    }
    out << kServiceName << " installed and started\n";
    out.flush();
}

// With no unit file this returns without output or error, so it can be repeated. Otherwise the
// order is stop, disable, delete, reload.
void uninstallService(const ServiceControl &sc, QTextStream &out)
{
    refuseWherePackaged(sc);
    struct stat st{};
    if (::lstat(QFile::encodeName(sc.unitPath()).constData(), &st) != 0) {
        if (errno == ENOENT)
            return; // nothing to remove
        throw SystemError(QStringLiteral("stat"), sc.unitPath(), errno);
    }
    // A service that is not running cannot be stopped; that is no failure.
    try {
        systemctl(sc, {QStringLiteral("stop"), unitName()});
    } catch (...) {
    }
    // Comes before the delete, since systemctl reads the unit's [Install] section to find the
    // links to remove. A failure here leaves the file in place, so the removal can be run again.
    systemctl(sc, {QStringLiteral("disable"), unitName()});
    if (::unlink(QFile::encodeName(sc.unitPath()).constData()) != 0)
        throw SystemError(QStringLiteral("remove"), sc.unitPath(), errno);
    // Makes systemd forget the deleted unit; without a running systemd there is nothing to reload
    // and the call would fail.
    if (systemdRunning())
        systemctl(sc, {QStringLiteral("daemon-reload")});
    out << kServiceName << " removed\n";
    out.flush();
}

// Both tests are needed: a process started from within a service inherits INVOCATION_ID but has
// another parent, while an orphaned process can have parent 1 without the id. serve uses the
// answer to decide whether warnings are also copied to the journal.
bool startedByServiceManager()
{
    // systemd gives every service an invocation id and is its parent.
    return !qEnvironmentVariableIsEmpty("INVOCATION_ID") && ::getppid() == 1;
}

} // namespace lumaris::helper::cmd
