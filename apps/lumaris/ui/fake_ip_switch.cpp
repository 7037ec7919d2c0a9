#include "fake_ip_switch.h"

#include <QJSEngine>

namespace lumaris::app {

void FakeIpSwitch::setOn(bool on)
{
    if (on == m_on)
        return;
    m_on = on;
    emit changed();
}

FakeIpSwitch *FakeIpSwitch::create(QQmlEngine *, QJSEngine *)
{
    FakeIpSwitch *instance = &fakeIpSwitch();
    // The switch outlives every engine; no engine may delete it.
    QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
}

FakeIpSwitch &fakeIpSwitch()
{
    static FakeIpSwitch *instance = new FakeIpSwitch; // lives until the process ends
    return *instance;
}

} // namespace lumaris::app
