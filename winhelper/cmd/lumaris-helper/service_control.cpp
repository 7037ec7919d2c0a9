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

bool systemdRunning() { return QFileInfo(QStringLiteral("/run/systemd/system")).isDir(); }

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

QString ServiceControl::unitText() const
{
    // The start limit belongs to [Unit]: in [Service] systemd ignores
    // StartLimitIntervalSec, and the restarts would never stop.
    return QStringLiteral("[Unit]\n"
                          "Description=%1\n"
                          "Documentation=man:lumaris-helper(8)\n"
                          "After=network.target\n"
                          "StartLimitIntervalSec=86400\n"
                          "StartLimitBurst=3\n"
                          "\n"
                          "[Service]\n"
                          "# %2\n"
                          "Type=simple\n"
                          "ExecStart=%3\n"
                          "Restart=on-failure\n"
                          "RestartSec=5\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=multi-user.target\n")
        .arg(QString::fromLatin1(kDisplayName), QString::fromLatin1(kServiceDescription), systemdQuote(executable));
}

void installService(const ServiceControl &sc, QTextStream &out)
{
    if (sc.executable.isEmpty())
        throw Error(QStringLiteral("the helper's own path is unknown"));
    if (::geteuid() != 0)
        throw WrappedError(QStringLiteral("service manager (run as administrator)"),
                           std::make_exception_ptr(SystemError(QStringLiteral("open"), sc.unitDir, EACCES)));
    struct stat st{};
    if (::lstat(QFile::encodeName(sc.unitPath()).constData(), &st) == 0) {
        try {
            uninstallService(sc, out);
        } catch (...) {
        }
    }
    removeFile(sc.unitPath());
    writeNewFile(sc.unitPath(), sc.unitText().toUtf8());
    ::chmod(QFile::encodeName(sc.unitPath()).constData(), 0644);
    try {
        if (!systemdRunning())
            throw Error(QStringLiteral("systemd is not running"));
        systemctl(sc, {QStringLiteral("daemon-reload")});
        systemctl(sc, {QStringLiteral("enable"), QStringLiteral("--now"), unitName()});
    } catch (...) {
        throw WrappedError(QStringLiteral("installed but not started"), std::current_exception());
    }
    out << kServiceName << " installed and started\n";
    out.flush();
}

void uninstallService(const ServiceControl &sc, QTextStream &out)
{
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
    systemctl(sc, {QStringLiteral("disable"), unitName()});
    if (::unlink(QFile::encodeName(sc.unitPath()).constData()) != 0)
        throw SystemError(QStringLiteral("remove"), sc.unitPath(), errno);
    if (systemdRunning())
        systemctl(sc, {QStringLiteral("daemon-reload")});
    out << kServiceName << " removed\n";
    out.flush();
}

bool startedByServiceManager()
{
    // systemd gives every service an invocation id and is its parent.
    return !qEnvironmentVariableIsEmpty("INVOCATION_ID") && ::getppid() == 1;
}

} // namespace lumaris::helper::cmd
