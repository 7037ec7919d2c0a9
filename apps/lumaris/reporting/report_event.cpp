#include "report_event.h"

#include <lumaris_base/errors.h>

#include <QRandomGenerator>

namespace lumaris::app {
namespace {

std::string text(const QString &s)
{
    return s.toStdString();
}

QString textOf(const Json &object, const char *key, const QString &fallback = {})
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? jsonString(*found) : fallback;
}

std::optional<QString> optTextOf(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return jsonString(*found);
}

Instant timeOf(const Json &object, const char *key)
{
    const std::optional<Instant> t = parseIso8601(textOf(object, key));
    if (!t)
        throw FormatError(QStringLiteral("report without a valid \"%1\"").arg(QString::fromLatin1(key)));
    return *t;
}

} // namespace

QString newReportEventId()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    QString id;
    for (quint32 w : words)
        id += QStringLiteral("%1").arg(w, 8, 16, QLatin1Char('0'));
    return id;
}

Json ReportEvent::toJson() const
{
    Json values = Json::array();
    for (const ReportException &e : exceptions) {
        Json frames = Json::array();
        for (const ReportFrame &f : e.frames) {
            Json frame{{"module", text(f.module)}, {"offset", text(QStringLiteral("0x%1").arg(f.offset, 0, 16))}};
            if (f.function)
                frame["function"] = text(*f.function);
            frames.push_back(frame);
        }
        Json value{{"type", text(e.type)}};
        if (e.value)
            value["value"] = text(*e.value);
        value["mechanism"] = Json{{"type", text(e.mechanism)}, {"handled", e.handled}, {"data", e.mechanismData}};
        value["frames"] = frames;
        values.push_back(value);
    }
    Json crumbs = Json::array();
    for (const ReportBreadcrumb &b : breadcrumbs) {
        Json crumb{{"timestamp", text(toIso8601(b.timestamp))}, {"category", text(b.category)},
                   {"level", text(b.level)}, {"type", text(b.type)}};
        if (b.message)
            crumb["message"] = text(*b.message);
        if (b.data)
            crumb["data"] = *b.data;
        crumbs.push_back(crumb);
    }
    Json tagMap = Json::object();
    for (auto it = tags.cbegin(); it != tags.cend(); ++it)
        tagMap[text(it.key())] = text(it.value());
    Json out{{"event_id", text(eventId)},
             {"timestamp", text(toIso8601(timestamp))},
             {"level", text(level)},
             {"platform", "native"},
             {"release", text(release)},
             {"environment", text(environment)},
             {"exceptions", values},
             {"breadcrumbs", crumbs},
             {"tags", tagMap},
             {"extra", extra},
             {"contexts", contexts}};
    if (request)
        out["request"] = *request;
    return out;
}

ReportEvent ReportEvent::fromJson(const Json &json)
{
    if (!json.is_object())
        throw FormatError(QStringLiteral("a report is an object"));
    ReportEvent event;
    event.eventId = textOf(json, "event_id", newReportEventId());
    event.timestamp = timeOf(json, "timestamp");
    event.level = textOf(json, "level", QStringLiteral("error"));
    event.release = textOf(json, "release");
    event.environment = textOf(json, "environment");
    for (const Json &value : json.value("exceptions", Json::array())) {
        if (!value.is_object())
            continue;
        ReportException e;
        e.type = textOf(value, "type");
        e.value = optTextOf(value, "value");
        const Json mechanism = value.value("mechanism", Json::object());
        if (mechanism.is_object()) {
            e.mechanism = textOf(mechanism, "type");
            e.handled = mechanism.value("handled", true);
            e.mechanismData = mechanism.value("data", Json::object());
        }
        for (const Json &frame : value.value("frames", Json::array())) {
            if (!frame.is_object())
                continue;
            bool ok = false;
            const quint64 offset = textOf(frame, "offset").toULongLong(&ok, 16);
            e.frames.push_back(ReportFrame{textOf(frame, "module"), ok ? offset : 0, optTextOf(frame, "function")});
        }
        event.exceptions.push_back(std::move(e));
    }
    for (const Json &crumb : json.value("breadcrumbs", Json::array())) {
        if (!crumb.is_object())
            continue;
        ReportBreadcrumb b;
        b.message = optTextOf(crumb, "message");
        b.category = textOf(crumb, "category");
        b.level = textOf(crumb, "level");
        b.type = textOf(crumb, "type", QStringLiteral("default"));
        b.timestamp = timeOf(crumb, "timestamp");
        if (crumb.contains("data") && crumb["data"].is_object())
            b.data = crumb["data"];
        event.breadcrumbs.push_back(std::move(b));
    }
    const Json tagMap = json.value("tags", Json::object());
    for (const auto &[key, value] : tagMap.items())
        if (value.is_string())
            event.tags.insert(QString::fromStdString(key), jsonString(value));
    event.extra = json.value("extra", Json::object());
    event.contexts = json.value("contexts", Json::object());
    if (json.contains("request"))
        event.request = json["request"];
    return event;
}

} // namespace lumaris::app
