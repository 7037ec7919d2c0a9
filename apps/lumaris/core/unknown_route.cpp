/*
 * Turns a route name nobody knows into one severe log record; the QML-facing report hands its own
 * trace on, and an empty trace is replaced by the current one.
 */
#include "unknown_route.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

namespace lumaris::app {
namespace {
const Logger kUnknownRouteLog(QStringLiteral("app.links"));
}

void logUnknownRoute(const QString &name, const QString &stackTrace)
{
    kUnknownRouteLog.severe(QStringLiteral("no route named ") + name, StateError(QStringLiteral("unknown route ") + name),
                stackTrace.isEmpty() ? currentStackTrace() : stackTrace);
}

void UnknownRouteReporter::report(const QString &name, const QString &stackTrace) const
{
    logUnknownRoute(name, stackTrace);
}

} // namespace lumaris::app
