#pragma once
// The error reporter's event model: what one report carries, and its JSON
// form as it is sent.

#include <lumaris_base/json.h>
#include <lumaris_base/time.h>

#include <QMap>
#include <QString>

#include <exception>
#include <optional>
#include <vector>

namespace lumaris::app {

// One frame of a stack: the module's file name (never its folder), the
// offset into it and the function when known.
struct ReportFrame {
    QString module;
    quint64 offset = 0;
    std::optional<QString> function;
};

struct ReportException {
    QString type;                 // "StateError", "Signal", ...
    std::optional<QString> value; // the error's text
    QString mechanism;            // "log", "terminate", "signal"
    bool handled = true;
    Json mechanismData = Json::object();
    std::vector<ReportFrame> frames; // innermost first
};

struct ReportBreadcrumb {
    std::optional<QString> message;
    QString category;
    QString level; // "info", "warning", "error"
    QString type = QStringLiteral("default");
    Instant timestamp;
    std::optional<Json> data; // an object when set
};

struct ReportEvent {
    QString eventId; // 32 lower-case hex digits
    Instant timestamp;
    QString level = QStringLiteral("error"); // "error" or "fatal"
    QString release;
    QString environment;
    std::vector<ReportException> exceptions;
    std::vector<ReportBreadcrumb> breadcrumbs;
    Json extra = Json::object();
    QMap<QString, QString> tags;
    Json contexts = Json::object();
    std::optional<Json> request;
    // The error the report was made from (not sent).
    std::exception_ptr throwable;

    Json toJson() const;
    // Reads a report written by toJson (a crash kept for the next start);
    // raises on anything else.
    static ReportEvent fromJson(const Json &json);
};

// A new random event id.
QString newReportEventId();

// The context that names the route the app was opened with.
inline constexpr auto kUiContext = "qt";
inline constexpr auto kDefaultRouteName = "default_route_name";

} // namespace lumaris::app
