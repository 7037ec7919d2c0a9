#include "helper_kill_switch.h"

namespace lumaris::app {

HelperKillSwitch::HelperKillSwitch(HelperEngine &engine, QObject *parent) : KillSwitchControl(parent), m_engine(&engine)
{
    connect(&engine, &HelperEngine::killSwitchChanges, this, &KillSwitchControl::killSwitchChanges,
            Qt::DirectConnection);
}

QCoro::Task<bool> HelperKillSwitch::setAllowLan(bool allow) { co_return co_await m_engine->setAllowLan(allow); }

QCoro::Task<> HelperKillSwitch::releaseKillSwitch() { co_await m_engine->releaseKillSwitch(); }

void HelperKillSwitch::setKeepKillSwitch(bool keep)
{
    // Turning it off also disarms a keep that no stop has used yet, so a
    // user's disconnect during a loss teardown releases the kill switch.
    if (keep)
        m_engine->keepKillSwitchOnce();
    else
        m_engine->setKeepKillSwitch(false);
}

} // namespace lumaris::app
