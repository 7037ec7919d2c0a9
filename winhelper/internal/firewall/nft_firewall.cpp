#include "nft_firewall.h"

#include "firewall/nft_ruleset.h"

#include <QDir>
#include <QRegularExpression>

#include <nftables/libnftables.h>

#include <fcntl.h>
#include <malloc.h>
#include <linux/netlink.h>
#include <sys/socket.h>

namespace lumaris::helper::firewall {

namespace {

// nftables' error output names the failing command and marks it with
// carets; the "Error:" lines alone say what went wrong.
QString errorText(const char *buffer)
{
    QStringList lines;
    for (const QString &line : QString::fromUtf8(buffer ? buffer : "").split(QLatin1Char('\n')))
        if (line.startsWith(QStringLiteral("Error: ")))
            lines << line.mid(7).trimmed();
    return lines.isEmpty() ? QStringLiteral("nftables refused the change") : lines.join(QStringLiteral("; "));
}

} // namespace

int closeNetfilterSocketsOnExec()
{
    int changed = 0;
    const auto entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const int fd = entry.toInt(&ok);
        if (!ok)
            continue;
        int domain = 0, protocol = 0;
        socklen_t len = sizeof(domain);
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK)
            continue;
        len = sizeof(protocol);
        if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != NETLINK_NETFILTER)
            continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC) && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0)
            ++changed;
    }
    return changed;
}

NftFirewall::NftFirewall()
{
    m_ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!m_ctx)
        throw FirewallError(QStringLiteral("libnftables could not be set up"));
    nft_ctx_buffer_output(m_ctx);
    nft_ctx_buffer_error(m_ctx);
    // libnftables opens its netlink socket without close-on-exec.
    closeNetfilterSocketsOnExec();
}

NftFirewall::~NftFirewall()
{
    m_quiet.cancel();
    if (m_ctx)
        nft_ctx_free(m_ctx);
}

QByteArray NftFirewall::run(const QString &commands, std::source_location where)
{
    const QByteArray text = commands.toUtf8();
    const int rc = nft_run_cmd_from_buffer(m_ctx, text.constData());
    // Should libnftables have opened a socket anew, it must not leak either.
    closeNetfilterSocketsOnExec();
    const QByteArray output = rc == 0 ? QByteArray(nft_ctx_get_output_buffer(m_ctx)) : QByteArray();
    m_quiet.cancel();
    m_quiet = systemClock().schedule(kQuietBeforeGivingBack, [this] { giveBackMemory(); });
    if (rc != 0)
        throw FirewallError(errorText(nft_ctx_get_error_buffer(m_ctx)), where);
    return output;
}

void NftFirewall::giveBackMemory()
{
    // libnftables keeps its copy of the ruleset (hash tables of about half a
    // MiB for every table on the machine) until its next command, which reads
    // the ruleset afresh anyway once it has changed. A check run ends by
    // dropping that copy.
    nft_ctx_set_dry_run(m_ctx, true);
    nft_run_cmd_from_buffer(m_ctx, "");
    nft_ctx_set_dry_run(m_ctx, false);
    nft_ctx_get_output_buffer(m_ctx);
    nft_ctx_get_error_buffer(m_ctx);
    // A change takes a few MiB of the heap for a moment (that copy, the
    // message batch), which the C library keeps once freed.
    malloc_trim(0);
}

void NftFirewall::replace(const FilterSet &set) { run(nftReplaceBatch(set, true)); }

void NftFirewall::remove(const QString &setName) { run(nftRemoveBatch(setName, true)); }

QStringList NftFirewall::tables()
{
    const QByteArray listed = run(QStringLiteral("list tables %1").arg(QLatin1String(kNftFamily)));
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("table inet (\\S+)")));
    QStringList names;
    for (const QString &line : QString::fromUtf8(listed).split(QLatin1Char('\n')))
        if (const auto m = re.match(line.trimmed()); m.hasMatch())
            names << m.captured(1);
    return names;
}

Firewall::Swept NftFirewall::sweep(const QStringList &setNames)
{
    Swept swept;
    const QStringList present = tables();
    for (const QString &name : setNames) {
        const QString table = nftTableName(name);
        if (!present.contains(table))
            continue;
        // One batch per table: one that another process owns does not keep
        // the others.
        try {
            run(QStringLiteral("delete table %1 %2").arg(QLatin1String(kNftFamily), table));
            swept.removed << table;
        } catch (const std::exception &e) {
            swept.failures << QStringLiteral("%1: %2").arg(table, QString::fromUtf8(e.what()));
        }
    }
    return swept;
}

} // namespace lumaris::helper::firewall
