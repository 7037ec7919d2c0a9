/*
 * Turns a report event into JSON and back, so that a stored report can be rebuilt later. Both
 * directions share key names and text formats, so a change to one side needs the same change on
 * the other. The original exception object is not written, and a rebuilt event therefore has a
 * null throwable. Reading is strict about the outer object and the timestamps, but skips list
 * entries that are not objects and fills many absent fields with defaults.
 */
#include "report_event.h"

#include <lumaris_base/errors.h>

#include <QRandomGenerator>

namespace lumaris::app {
namespace {

std::string stdText(const QString &s)
{
    return s.toStdString();
}

// A breadcrumb's time goes through here too, so one unreadable crumb time rejects the whole
// report.
Instant requiredTime(const Json &object, const char *key)
{
    const std::optional<Instant> t = parseIso8601(jsonTextAt(object, key));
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
    // Each word is padded to eight digits, so 0x1f gives "0000001f" and four words always make 32
    // characters. Without the padding the length would vary with the value.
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
            // The offset is written as hexadecimal text, 4096 as "0x1000", which keeps all 64 bits
            // whatever number type a JSON reader uses.
            Json frame{{"module", stdText(f.module)}, {"offset", stdText(QStringLiteral("0x%1").arg(f.offset, 0, 16))}};
            // Optional fields are left out rather than written as null; fromJson then finds no key
            // and leaves them unset.
            if (f.function)
                frame["function"] = stdText(*f.function);
            frames.push_back(frame);
        }
        Json value{{"type", stdText(e.type)}};
        if (e.value)
            value["value"] = stdText(*e.value);
        value["mechanism"] = Json{{"type", stdText(e.mechanism)}, {"handled", e.handled}, {"data", e.mechanismData}};
        value["frames"] = frames;
        values.push_back(value);
    }
    Json crumbs = Json::array();
    for (const ReportBreadcrumb &b : breadcrumbs) {
        Json crumb{{"timestamp", stdText(toIso8601(b.timestamp))}, {"category", stdText(b.category)},
                   {"level", stdText(b.level)}, {"type", stdText(b.type)}};
        if (b.message)
            crumb["message"] = stdText(*b.message);
        if (b.data)
            crumb["data"] = *b.data;
        crumbs.push_back(crumb);
    }
    Json tagMap = Json::object();
    for (auto it = tags.cbegin(); it != tags.cend(); ++it)
        tagMap[stdText(it.key())] = stdText(it.value());
    Json out{{"event_id", stdText(eventId)},
             {"timestamp", stdText(toIso8601(timestamp))},
             {"level", stdText(level)},
             {"platform", "native"},
             {"release", stdText(release)},
             {"environment", stdText(environment)},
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
    // A report without an id gets a fresh one, so reading the same text twice then gives two
    // different ids.
    event.eventId = jsonTextAt(json, "event_id", newReportEventId());
    event.timestamp = requiredTime(json, "timestamp");
    event.level = jsonTextAt(json, "level", QStringLiteral("error"));
    event.release = jsonTextAt(json, "release");
    event.environment = jsonTextAt(json, "environment");
    for (const Json &value : json.value("exceptions", Json::array())) {
        if (!value.is_object())
            continue;
        ReportException e;
        e.type = jsonTextAt(value, "type");
        e.value = jsonOptionalTextAt(value, "value");
        // When the mechanism is not an object, the defaults of ReportException stay: handled, with
        // empty data.
        const Json mechanism = value.value("mechanism", Json::object());
        if (mechanism.is_object()) {
            e.mechanism = jsonTextAt(mechanism, "type");
            e.handled = mechanism.value("handled", true);
            e.mechanismData = mechanism.value("data", Json::object());
        }
        for (const Json &frame : value.value("frames", Json::array())) {
            if (!frame.is_object())
                continue;
            bool ok = false;
            // Base 16 accepts the "0x" prefix that toJson writes, so "0x1000" reads as 4096. Text
            // that does not parse gives offset 0, and the frame is kept.
            const quint64 offset = jsonTextAt(frame, "offset").toULongLong(&ok, 16);
            e.frames.push_back(ReportFrame{jsonTextAt(frame, "module"), ok ? offset : 0, jsonOptionalTextAt(frame, "function")});
        }
        event.exceptions.push_back(std::move(e));
    }
    for (const Json &crumb : json.value("breadcrumbs", Json::array())) {
        if (!crumb.is_object())
            continue;
        ReportBreadcrumb b;
        b.message = jsonOptionalTextAt(crumb, "message");
        b.category = jsonTextAt(crumb, "category");
        b.level = jsonTextAt(crumb, "level");
        b.type = jsonTextAt(crumb, "type", QStringLiteral("default"));
        b.timestamp = requiredTime(crumb, "timestamp");
        // On a const Json, operator[] needs an existing key, hence the contains test first. Data
        // of another kind than an object is dropped, which keeps the rule stated at the field.
        if (crumb.contains("data") && crumb["data"].is_object())
            b.data = crumb["data"];
        event.breadcrumbs.push_back(std::move(b));
    }
    // Held in a named variable because items() only refers to its object: looping over
    // json.value(...).items() directly would leave it pointing at a destroyed temporary.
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
