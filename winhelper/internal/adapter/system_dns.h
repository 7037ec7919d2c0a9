#pragma once
// The tunnel's DNS where this machine resolves names. With systemd-resolved
// on the system bus, the tunnel link gets the servers, "~." (every name goes
// to it) and the default route, and RevertLink undoes it; otherwise the
// resolver file is written, never through a link. What is in place is
// noted in the run folder before it is set, so that a helper that ended
// without clearing it (a crash, kill -9) puts it back at its next start.

#include "adapter/resolved_links.h"
#include "adapter/tun_adapter.h"

#include <memory>
#include <optional>

namespace lumaris::helper::adapter {

// In the run folder: the index of the link whose resolved settings are ours.
inline constexpr char kResolvedLinkState[] = "resolved.link";
inline constexpr char kSavedResolvConf[] = "resolv.conf.saved";

class SystemDNS final : public tunnel::DNSSetter {
public:
    // `resolved` may be null (no bus): the resolver file alone.
    SystemDNS(std::shared_ptr<ResolvedLinks> resolved, QString resolvConf, QString runDir,
              QString adapter = QString::fromLatin1(kAdapterName));
    QCoro::Task<> set(const tunnel::TunnelDNS &dns) override;
    QCoro::Task<> clear() override;
    // Puts back what an earlier run left in place. Gives what it found and
    // did, one text each (empty: nothing was left).
    QCoro::Task<QStringList> recover();

private:
    std::optional<int> savedLink() const;
    QCoro::Task<> setOnResolved(int index, const tunnel::TunnelDNS &dns);
    // Reverts the noted link when it is still the adapter (an index of a
    // link that went may since belong to another); gives what it did.
    QCoro::Task<QString> revertSavedLink(int index);

    std::shared_ptr<ResolvedLinks> m_resolved;
    ResolvConfDNS m_file;
    QString m_runDir;
    QString m_adapter;
};

} // namespace lumaris::helper::adapter
