#include "system_dns.h"

#include "rundir/secure_dir.h"

#include <lumaris_base/errors.h>

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace lumaris::helper::adapter {

namespace {

// Every name goes to the tunnel link: the root domain, routing only, which
// resolvectl shows as "~." (the "~" is its mark for routing only; on the bus
// it is the flag, and a "~" in the name would be taken as a label).
const LinkDomain kEveryName{QStringLiteral("."), true};

QByteArray readSmallFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n > 0 ? QByteArray(buffer, int(n)) : QByteArray();
}

} // namespace

SystemDNS::SystemDNS(std::shared_ptr<ResolvedLinks> resolved, QString resolvConf, QString runDir, QString adapter)
    : m_resolved(std::move(resolved)),
      m_file(std::move(resolvConf), QDir(runDir).filePath(QString::fromLatin1(kSavedResolvConf))),
      m_runDir(std::move(runDir)), m_adapter(std::move(adapter))
{
}

std::optional<int> SystemDNS::savedLink() const
{
    bool ok = false;
    const int index = readSmallFile(QDir(m_runDir).filePath(QString::fromLatin1(kResolvedLinkState))).trimmed().toInt(&ok);
    return ok && index > 0 ? std::optional<int>(index) : std::nullopt;
}

QCoro::Task<> SystemDNS::set(const tunnel::TunnelDNS &dns)
{
    if (m_resolved && co_await m_resolved->present()) {
        const int index = co_await adapterIndex(m_adapter);
        // A resolver file of an earlier setting is put back first; one that
        // cannot be stays saved for the next clear or start.
        if (m_file.hasSavedCopy()) {
            try {
                co_await m_file.clear();
            } catch (const std::exception &) {
            }
        }
        co_await setOnResolved(index, dns);
        co_return;
    }
    co_await m_file.set(dns);
}

QCoro::Task<> SystemDNS::setOnResolved(int index, const tunnel::TunnelDNS &dns)
{
    // Noted before anything is set, so that a crash halfway is put back too.
    const QString state = QDir(m_runDir).filePath(QString::fromLatin1(kResolvedLinkState));
    if (savedLink() != index) {
        removeFile(state);
        writeNewFile(state, QByteArray::number(index) + '\n');
    }
    QList<LinkDomain> domains{kEveryName};
    for (const QString &d : dns.domains)
        domains << LinkDomain{d, false};
    std::exception_ptr failure;
    try {
        co_await m_resolved->setLinkDNS(index, dns.servers);
        co_await m_resolved->setLinkDomains(index, domains);
        co_await m_resolved->setLinkDefaultRoute(index, true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // Half a setting is worse than none: names would go to the uplink's
    // resolver as if the tunnel had none, or to servers without the route.
    try {
        co_await m_resolved->revertLink(index);
        removeFile(state);
    } catch (...) {
    }
    std::rethrow_exception(failure);
}

QCoro::Task<QString> SystemDNS::revertSavedLink(int index)
{
    std::optional<int> current;
    try {
        current = co_await adapterIndex(m_adapter);
    } catch (const std::exception &) {
    }
    QString done;
    if (current == index) {
        co_await m_resolved->revertLink(index);
        done = QStringLiteral("systemd-resolved settings of link %1 reverted").arg(index);
    } else {
        done = QStringLiteral("link %1 is gone, and its systemd-resolved settings with it").arg(index);
    }
    removeFile(QDir(m_runDir).filePath(QString::fromLatin1(kResolvedLinkState)));
    co_return done;
}

QCoro::Task<> SystemDNS::clear()
{
    // A note whose resolved is not on the bus stays: resolved keeps link
    // settings across its own restarts, and the next clear or start acts on it.
    if (const auto index = savedLink(); index && m_resolved && co_await m_resolved->present())
        co_await revertSavedLink(*index);
    if (m_file.hasSavedCopy())
        co_await m_file.clear();
}

QCoro::Task<QStringList> SystemDNS::recover()
{
    QStringList found;
    if (const auto index = savedLink()) {
        if (m_resolved && co_await m_resolved->present())
            found << co_await revertSavedLink(*index);
        else
            found << QStringLiteral("systemd-resolved settings of link %1 left: systemd-resolved is not on the system bus").arg(*index);
    }
    if (m_file.hasSavedCopy()) {
        co_await m_file.clear();
        found << QStringLiteral("resolver file put back from the saved copy");
    }
    co_return found;
}

} // namespace lumaris::helper::adapter
