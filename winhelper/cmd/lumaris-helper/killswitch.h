#pragma once
// The tunnel manager's kill switch on the firewall: the adapter's name, the
// system DNS policy and the permitted programs' marks, then the kill-switch
// filters.

#include "firewall/kill_switch_filters.h"
#include "firewall_context.h"
#include "tunnel/config.h"

namespace lumaris::helper::cmd {

class FirewallKillSwitch final : public tunnel::KillSwitch {
public:
    explicit FirewallKillSwitch(FirewallContext context);
    bool active() const override { return m_filters.enabled(); }
    QCoro::Task<tunnel::ProgramPermits> engage(const QStringList &permittedPrograms, bool allowLAN) override;
    QCoro::Task<> release() override;
    QCoro::Task<> setAllowLAN(bool allow) override;

private:
    FirewallContext m_ctx;
    firewall::KillSwitchFilters m_filters;
};

} // namespace lumaris::helper::cmd
