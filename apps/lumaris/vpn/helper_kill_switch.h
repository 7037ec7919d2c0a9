#pragma once
// The helper engine's kill switch and local-network setting behind the
// controller's KillSwitchControl.

#include "helper_engine.h"
#include "kill_switch_control.h"

namespace lumaris::app {

class HelperKillSwitch final : public KillSwitchControl {
    Q_OBJECT
public:
    explicit HelperKillSwitch(HelperEngine &engine, QObject *parent = nullptr);

    bool killSwitchWanted() const override { return m_engine->killSwitchWanted(); }
    void setKillSwitchWanted(bool wanted) override { m_engine->setKillSwitchWanted(wanted); }
    bool killSwitchActive() const override { return m_engine->killSwitchActive(); }
    bool killSwitchRestoring() const override { return m_engine->restoringKillSwitch(); }
    bool allowLan() const override { return m_engine->allowLan(); }
    QCoro::Task<bool> setAllowLan(bool allow) override;
    QCoro::Task<> releaseKillSwitch() override;
    // The engine keeps the kill switch for every stop until one is answered;
    // the controller arms it again before each part of a loss teardown, and
    // the keeping ends by itself.
    void setKeepKillSwitch(bool keep) override;

private:
    HelperEngine *m_engine;
};

} // namespace lumaris::app
