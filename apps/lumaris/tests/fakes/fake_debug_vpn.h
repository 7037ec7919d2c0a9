#pragma once
// The VPN controller as the debug tools see it, with a phase the test sets.

#include <debug/debug_tools.h>

namespace lumaris::app::testing {

// The controller's side the tools use: refuses debug options while a run or
// a tunnel is around, as the real one does.
class FakeDebugVpn final : public DebugVpn {
    Q_OBJECT
public:
    VpnPhase phase() const override { return m_phase; }
    bool running() const override { return m_running; }
    bool applyDebugOptions(std::optional<vpn::VerifyPolicy> verify, std::optional<int> batch) override
    {
        if (m_running || m_phase == VpnPhase::connecting || m_phase == VpnPhase::connected
            || m_phase == VpnPhase::disconnecting)
            return false;
        if (verify)
            policy = *verify;
        if (batch)
            batchSize = *batch;
        ++applied;
        return true;
    }
    QCoro::Task<> disconnect() override
    {
        ++disconnects;
        if (m_phase != VpnPhase::disconnecting)
            set(VpnPhase::idle);
        co_return;
    }
    QCoro::Task<Json> refreshPublicIp() override
    {
        ++ipChecks;
        co_return Json{{"ip", "198.51.100.7"}, {"checked_at", nullptr}, {"checking", false}};
    }
    void set(VpnPhase phase, bool running = false)
    {
        m_phase = phase;
        m_running = running;
        emit changed();
    }

    vpn::VerifyPolicy policy = vpn::VerifyPolicy::failover;
    int batchSize = 3;
    int applied = 0;
    int disconnects = 0;
    int ipChecks = 0;

private:
    VpnPhase m_phase = VpnPhase::idle;
    bool m_running = false;
};

} // namespace lumaris::app::testing
