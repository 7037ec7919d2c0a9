/*
 * Finds the D-Bus client module beside the program, loads it and passes each call on to the client
 * it makes. loadBusModule() opens the file, checks the open descriptor and loads through that same
 * descriptor, so the file that was checked is the one that runs. bus() makes at most one failed
 * attempt and keeps the client or the error; the other calls except unwatchOwner() start there.
 * After a failed load present() answers false, watchOwner() does nothing and the setters raise
 * through forward().
 */
#include "resolved_module.h"

#include <lumaris_base/errors.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaris::helper::adapter {

QString busModulePath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(kBusModuleFile));
}

std::unique_ptr<ResolvedLinks> loadBusModule(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW makes the open itself fail when the last part of the path is a link, so the
    // checks below see the named file and not a link's target.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw FileSystemError::fromErrno(QStringLiteral("open %1").arg(path), path, errno);
    // Closes the descriptor on every way out, the throws included. A loaded module stays mapped
    // without it.
    auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat module{}, program{};
    if (::fstat(fd, &module) != 0 || ::stat("/proc/self/exe", &program) != 0)
        throw FileSystemError::fromErrno(QStringLiteral("stat %1").arg(path), path, errno);
    // The owner to match is that of the running executable, not the user running it. Mode 0755
    // passes; 0775 is refused for its group write bit.
    if (!S_ISREG(module.st_mode) || module.st_uid != program.st_uid || (module.st_mode & (S_IWGRP | S_IWOTH)))
        throw Error(QStringLiteral("%1 is not the helper's own: a plain file of the program's owner that nobody else may write").arg(path));
    // Loaded from the descriptor that was checked, not by its name again.
    void *handle = ::dlopen(QByteArray("/proc/self/fd/" + QByteArray::number(fd)).constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle)
        throw Error(QStringLiteral("load %1: %2").arg(path, QString::fromLocal8Bit(::dlerror())));
    // Kept for the life of the process: its types are registered with Qt.
    auto *entry = reinterpret_cast<BusModuleEntry *>(::dlsym(handle, kBusModuleEntry));
    if (!entry)
        throw Error(QStringLiteral("%1 has no %2").arg(path, QLatin1String(kBusModuleEntry)));
    return std::unique_ptr<ResolvedLinks>(entry());
}

SystemBusResolvedLinks::SystemBusResolvedLinks(QString module, std::shared_ptr<StructuredLog> log)
    : m_module(std::move(module)), m_log(log ? std::move(log) : StructuredLog::discard())
{
}

SystemBusResolvedLinks::~SystemBusResolvedLinks() = default;

ResolvedLinks *SystemBusResolvedLinks::bus()
{
    // A kept error ends the matter: later calls get null at once, with no second load and no
    // second warning.
    if (m_bus || m_loadError)
        return m_bus.get();
    try {
        m_bus = loadBusModule(m_module);
        m_log->info(QStringLiteral("D-Bus client loaded"), {{QStringLiteral("module"), m_module}});
    } catch (const std::exception &e) {
        m_loadError = describeError(e);
        m_log->warn(QStringLiteral("D-Bus client not loaded: systemd-resolved counts as absent"), {{QStringLiteral("error"), e}});
    }
    return m_bus.get();
}

QCoro::Task<bool> SystemBusResolvedLinks::present()
{
    ResolvedLinks *links = bus();
    if (!links)
        co_return false;
    co_return co_await links->present();
}

// Setters reach the client through here. `call` may hold references to the setter's arguments,
// which stay alive because the setter awaits this task before it returns.
QCoro::Task<> SystemBusResolvedLinks::forward(const QString &method, std::function<QCoro::Task<>(ResolvedLinks &)> call)
{
    ResolvedLinks *links = bus();
    if (!links)
        throw Error(QStringLiteral("systemd-resolved %1: no D-Bus client: %2").arg(method, *m_loadError));
    std::optional<QString> failure;
    try {
        co_await call(*links);
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    // The module's failures become the helper's own errors, with their text.
    if (failure)
        throw Error(*failure);
}

QCoro::Task<> SystemBusResolvedLinks::setLinkDNS(int ifindex, const QStringList &servers)
{
    co_await forward(QStringLiteral("SetLinkDNS"), [&](ResolvedLinks &l) { return l.setLinkDNS(ifindex, servers); });
}

QCoro::Task<> SystemBusResolvedLinks::setLinkDomains(int ifindex, const QList<LinkDomain> &domains)
{
    co_await forward(QStringLiteral("SetLinkDomains"), [&](ResolvedLinks &l) { return l.setLinkDomains(ifindex, domains); });
}

QCoro::Task<> SystemBusResolvedLinks::setLinkDefaultRoute(int ifindex, bool enable)
{
    co_await forward(QStringLiteral("SetLinkDefaultRoute"), [&](ResolvedLinks &l) { return l.setLinkDefaultRoute(ifindex, enable); });
}

QCoro::Task<> SystemBusResolvedLinks::revertLink(int ifindex)
{
    co_await forward(QStringLiteral("RevertLink"), [&](ResolvedLinks &l) { return l.revertLink(ifindex); });
}

void SystemBusResolvedLinks::watchOwner(std::function<void(bool present)> onChange)
{
    if (ResolvedLinks *links = bus())
        links->watchOwner(std::move(onChange));
}

void SystemBusResolvedLinks::unwatchOwner()
{
    // Asks m_bus and not bus(): with no client loaded there is no watch to end, and ending one
    // must not load the module.
    if (m_bus)
        m_bus->unwatchOwner();
}

} // namespace lumaris::helper::adapter
