#pragma once
// The helper engine's firewall kill switch and local-network setting, as
// the VPN controller drives them. The helper engine provides it; without a
// helper engine the controller has none and the kill-switch wishes do
// nothing.

#include <QCoro/QCoroTask>
#include <QObject>

namespace lumaris::app {

class KillSwitchControl : public QObject {
    Q_OBJECT
public:
    explicit KillSwitchControl(QObject *parent = nullptr) : QObject(parent) {}
    ~KillSwitchControl() override = default;

    // Whether the next "start" asks for the kill switch.
    virtual bool killSwitchWanted() const = 0;
    virtual void setKillSwitchWanted(bool wanted) = 0;
    // Whether the helper reports its kill switch on.
    virtual bool killSwitchActive() const = 0;
    // The helper went away with its kill switch on, and is to be asked for
    // it again once it is back.
    virtual bool killSwitchRestoring() const { return false; }
    // Whether the local network stays reachable while the kill switch is on.
    virtual bool allowLan() const = 0;
    // Sends "settings" at once and the value with every later "start";
    // false when the helper did not take it (the wish is then unchanged).
    virtual QCoro::Task<bool> setAllowLan(bool allow) = 0;
    // Sends "release".
    virtual QCoro::Task<> releaseKillSwitch() = 0;
    // While on, every "stop" asks the helper to keep an active kill switch.
    // The controller holds it on for the whole teardown after a tunnel loss
    // (every stop of it, also a second one after a stop that hung) and turns
    // it off when that teardown ends.
    virtual void setKeepKillSwitch(bool keep) = 0;

signals:
    // The helper reported a new kill-switch state.
    void killSwitchChanges(bool active);
};

} // namespace lumaris::app
