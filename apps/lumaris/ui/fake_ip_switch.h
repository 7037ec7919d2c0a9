#pragma once
// The process-wide fake-IP switch: while it is on, the screens mask the
// user's own public IP (for screenshots and screen sharing). Off at start;
// the app's entry turns it on for "-fakeip" / "--fakeip".

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace lumaris::app {

class FakeIpSwitch : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(FakeIp)
    QML_SINGLETON
    Q_PROPERTY(bool on READ isOn WRITE setOn NOTIFY changed)

public:
    bool isOn() const { return m_on; }
    void setOn(bool on);

    // QML sees the one process-wide instance.
    static FakeIpSwitch *create(QQmlEngine *qml, QJSEngine *js);

signals:
    void changed();

private:
    friend FakeIpSwitch &fakeIpSwitch();
    FakeIpSwitch() = default;
    bool m_on = false;
};

FakeIpSwitch &fakeIpSwitch();

} // namespace lumaris::app
