#pragma once
// The firewall on nftables, through libnftables in this process. Its
// tables carry the `owner` flag: they belong to this process's netlink
// socket, no other process can change them, and the kernel removes them the
// moment that socket closes, so a helper that dies (even by SIGKILL) leaves
// no block behind. The socket is made close-on-exec, so OpenVPN and other
// children never hold it (a child holding it would keep the tables alive).

#include "firewall/firewall.h"

#include <lumaris_base/clock.h>

struct nft_ctx;

namespace lumaris::helper::firewall {

class NftFirewall final : public Firewall {
public:
    // Raises a FirewallError when libnftables cannot be set up.
    NftFirewall();
    ~NftFirewall() override;
    NftFirewall(const NftFirewall &) = delete;
    NftFirewall &operator=(const NftFirewall &) = delete;

    void replace(const FilterSet &set) override;
    void remove(const QString &setName) override;
    Swept sweep(const QStringList &setNames) override;

    // The names of the tables of family inet in this network namespace.
    QStringList tables();

private:
    // Runs one batch and gives its output; raises a FirewallError with
    // nftables' own words.
    QByteArray run(const QString &commands, std::source_location where = std::source_location::current());
    // What libnftables and the heap keep of the last changes goes back to
    // the system; done once the firewall has been quiet for a moment, not
    // between the three changes at CONNECTED, each of which would pay for it.
    void giveBackMemory();

    nft_ctx *m_ctx = nullptr;
    TimerHandle m_quiet;
};

// How long the firewall is left unchanged before that.
constexpr Duration kQuietBeforeGivingBack = std::chrono::milliseconds(200);

// Marks every netfilter netlink socket of this process close-on-exec;
// gives how many it changed.
int closeNetfilterSocketsOnExec();

} // namespace lumaris::helper::firewall
