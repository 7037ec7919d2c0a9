#include "recovery.h"

#include "adapter/route_netlink.h"
#include "rundir/secure_dir.h"

#include <QDir>
#include <QFileInfo>

namespace lumaris::helper::cmd {

namespace {

// The routes on the adapter, as "<destination> via <gateway>": OpenVPN's
// own (static), or those the kernel made for the addresses it left.
QStringList adapterRoutes(const QString &adapter, bool kernel)
{
    QStringList out;
    for (const int family : {4, 6}) {
        for (const adapter::NetRoute &n : adapter::readRoutes(family)) {
            adapter::IpRouteFlusher::Route r;
            r.protocol = n.protocol;
            if (n.type != QStringLiteral("unicast") || !adapter::isAdapterName(n.dev, adapter))
                continue;
            if (kernel ? (n.protocol != QStringLiteral("kernel") || n.dst.startsWith(QStringLiteral("fe80:")))
                       : !adapter::IpRouteFlusher::isStatic(r))
                continue;
            out << (n.gateway.isEmpty() ? n.dst : n.dst + QStringLiteral(" via ") + n.gateway);
        }
    }
    return out;
}

} // namespace

QCoro::Task<> recoverAfterUncleanEnd(const QString &runDir, adapter::SystemDNS &dns, tunnel::RouteFlusher &routes,
                                     const StructuredLog &log, QString adapter)
{
    // 1. The resolver state goes back first: the system resolves names
    // through a tunnel that is no more until then.
    std::exception_ptr failure;
    QStringList found;
    try {
        found = co_await dns.recover();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        log.warn(QStringLiteral("tunnel DNS of an earlier run not put back"), {{QStringLiteral("error"), std::exchange(failure, nullptr)}});
    else if (!found.isEmpty())
        log.info(QStringLiteral("tunnel DNS of an earlier run put back"), {{QStringLiteral("found"), found}});

    // 2. OpenVPN's routes into the tunnel that went with it, and the
    // addresses it left on the persistent device (with their networks).
    QStringList stale, networks;
    try {
        stale = adapterRoutes(adapter, false);
        networks = adapterRoutes(adapter, true);
        co_await routes.clearAdapter();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log.warn(QStringLiteral("routes of an earlier run not removed"), {{QStringLiteral("error"), failure}});
    } else {
        if (!stale.isEmpty())
            log.info(QStringLiteral("routes of an earlier run removed"), {{QStringLiteral("routes"), stale}});
        if (!networks.isEmpty())
            log.info(QStringLiteral("addresses of an earlier run removed"), {{QStringLiteral("networks"), networks}});
    }

    // 3. Everything else in the run folder belonged to sessions that are
    // gone (profile copies). A note of DNS state that could not be acted on
    // stays for the next start.
    const QStringList keep{QString::fromLatin1(adapter::kResolvedLinkState), QString::fromLatin1(adapter::kSavedResolvConf)};
    QStringList removed, failures;
    const QDir dir(runDir);
    for (const QFileInfo &fi : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name)) {
        if (keep.contains(fi.fileName()) || (fi.isDir() && !fi.isSymLink()))
            continue;
        try {
            removeFile(fi.absoluteFilePath());
            removed << fi.fileName();
        } catch (const std::exception &e) {
            failures << describeError(e);
        }
    }
    if (!removed.isEmpty())
        log.info(QStringLiteral("run folder left-overs removed"), {{QStringLiteral("files"), removed}});
    for (const QString &f : std::as_const(failures))
        log.warn(QStringLiteral("run folder left-over not removed"), {{QStringLiteral("error"), f}});
}

} // namespace lumaris::helper::cmd
