#pragma once
// What the root view does with a route name it does not know: it logs the
// name here and shows an empty placeholder page (RouteNavigator.qml), which
// takes itself off the navigator again unless it is the first page.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace lumaris::app {

// SEVERE "no route named <name>" on "app.links" with the state error
// "unknown route <name>" and the stack trace (the QML one when given).
void logUnknownRoute(const QString &name, const QString &stackTrace = {});

// The same for QML: UnknownRoute.report(name, new Error().stack).
class UnknownRouteReporter : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(UnknownRoute)
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE void report(const QString &name, const QString &stackTrace) const;
};

} // namespace lumaris::app
