/*
 * Builds the helper's events and converts them to and from JSON, one object per line. The static
 * makers fill in just the fields their type needs; toJson then leaves out empty texts, zeros and
 * false flags, and decodeEvent reads a missing key back as empty, zero or false. The fields code,
 * asked and diagnosis are optional, so for them "not set" stays distinct from zero, false or empty
 * in both directions. A new field has to be added to toJson and decodeEvent alike.
 */
#include "event.h"

namespace lumaris::helper::proto {

Event Event::hello(const QString &version, bool running, bool killSwitch)
{
    Event e;
    e.type = QString::fromLatin1(eventType::hello);
    e.version = version;
    e.running = running;
    e.killSwitch = killSwitch;
    return e;
}

Event Event::resultOk()
{
    Event e;
    e.type = QString::fromLatin1(eventType::result);
    e.ok = true;
    return e;
}

// Leaves ok untouched, so a reader recognises the failure by the missing "ok" key as well as by
// the error text.
Event Event::resultError(const QString &error, const QString &kind)
{
    Event e;
    e.type = QString::fromLatin1(eventType::result);
    e.error = error;
    e.kind = kind;
    return e;
}

Event Event::diagnosisOf(const Diagnosis &diagnosis)
{
    Event e;
    e.type = QString::fromLatin1(eventType::diagnosis);
    e.diagnosis = diagnosis;
    return e;
}

Event Event::stageOf(const QString &stage, const QString &detail, const QString &kind)
{
    Event e;
    e.type = QString::fromLatin1(eventType::stage);
    e.stage = stage;
    e.detail = detail;
    e.kind = kind;
    return e;
}

// A stage event that also sets code and asked, so both reach the JSON even as 0 and false: a
// normal exit nobody asked for carries "code":0 and "asked":false.
Event Event::stopped(const QString &detail, qint64 code, bool asked)
{
    Event e = stageOf(QStringLiteral("STOPPED"), detail);
    e.code = code;
    e.asked = asked;
    return e;
}

Event Event::logLine(const QString &line)
{
    Event e;
    e.type = QString::fromLatin1(eventType::log);
    e.line = line;
    return e;
}

// A zero count is dropped when encoded: trafficOf(0, 512) gives "out":512 and no "in" key, which
// decodes to 0 again.
Event Event::trafficOf(qint64 in, qint64 out)
{
    Event e;
    e.type = QString::fromLatin1(eventType::traffic);
    e.in = in;
    e.out = out;
    return e;
}

Event Event::killSwitchOn()
{
    Event e;
    e.type = QString::fromLatin1(eventType::killswitch);
    e.ok = true;
    return e;
}

Event Event::killSwitchFailed(const QString &error)
{
    Event e;
    e.type = QString::fromLatin1(eventType::killswitch);
    e.error = error;
    return e;
}

// Sets neither ok nor error, and that is what tells it apart from killSwitchOn and
// killSwitchFailed, which share its type.
Event Event::killSwitchOff()
{
    Event e;
    e.type = QString::fromLatin1(eventType::killswitch);
    return e;
}

Json toJson(const Diagnosis &diagnosis)
{
    Json j = Json::object();
    // A policy is written even when its server list is empty, because its presence is information
    // in itself.
    if (diagnosis.dnsPolicy) {
        Json servers = Json::array();
        for (const auto &s : diagnosis.dnsPolicy->servers)
            servers.push_back(s.toStdString());
        Json policy = Json::object();
        policy["servers"] = std::move(servers);
        policy["owner"] = diagnosis.dnsPolicy->owner.toStdString();
        j["dns_policy"] = std::move(policy);
    }
    // No adapters means no key; with no policy either, the result is an empty object.
    if (!diagnosis.vpnAdapters.isEmpty()) {
        Json adapters = Json::array();
        for (const auto &a : diagnosis.vpnAdapters) {
            Json item = Json::object();
            item["name"] = a.name.toStdString();
            item["kind"] = a.kind.toStdString();
            adapters.push_back(std::move(item));
        }
        j["vpn_adapters"] = std::move(adapters);
    }
    return j;
}

Json toJson(const Event &e)
{
    Json j = Json::object();
    // These three helpers skip default values to keep the line short. They suit only fields where
    // a missing key and the default mean the same.
    const auto text = [&j](const char *key, const QString &v) {
        if (!v.isEmpty())
            j[key] = v.toStdString();
    };
    const auto number = [&j](const char *key, qint64 v) {
        if (v != 0)
            j[key] = v;
    };
    const auto flag = [&j](const char *key, bool v) {
        if (v)
            j[key] = true;
    };
    j["type"] = e.type.toStdString();
    text("stage", e.stage);
    text("detail", e.detail);
    text("line", e.line);
    number("in", e.in);
    number("out", e.out);
    flag("ok", e.ok);
    text("error", e.error);
    text("version", e.version);
    flag("running", e.running);
    flag("kill_switch", e.killSwitch);
    text("kind", e.kind);
    // Tests whether a value is set, not what it is, so an exit code of 0 is still sent.
    if (e.code)
        j["code"] = *e.code;
    if (e.asked)
        j["asked"] = *e.asked;
    if (e.diagnosis)
        j["diagnosis"] = toJson(*e.diagnosis);
    return j;
}

// An indent of -1 puts the object on one line, and JSON escapes line breaks inside strings. The
// appended '\n' is therefore the only raw one, and a reader can split the stream on it.
QByteArray encodeEvent(const Event &event)
{
    // Texts come from QString and are always valid UTF-8; replace anyway so a
    // write can never throw.
    const std::string s = toJson(event).dump(-1, ' ', false, Json::error_handler_t::replace);
    QByteArray line(s.data(), static_cast<qsizetype>(s.size()));
    line.append('\n');
    return line;
}

namespace {

// A value of the wrong type counts as missing here and in the two helpers below, so one bad field
// does not cost the whole event.
QString textOf(const Json &j, const char *key)
{
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? jsonString(*it) : QString();
}

bool flagOf(const Json &j, const char *key)
{
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Accepts integers only: 3.0 is a floating-point number to the parser and reads as 0.
qint64 numberOf(const Json &j, const char *key)
{
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<qint64>() : 0;
}

} // namespace

// Fails only for text that is not JSON or not an object. An unknown or missing type still yields
// an event, so the caller has to check type. The trailing newline may stay on the line, as the
// parser skips white space.
std::optional<Event> decodeEvent(const QByteArray &line)
{
    Json j;
    try {
        j = Json::parse(line.constBegin(), line.constEnd());
    } catch (const Json::exception &) {
        return std::nullopt;
    }
    if (!j.is_object())
        return std::nullopt;
    Event e;
    e.type = textOf(j, "type");
    e.stage = textOf(j, "stage");
    e.detail = textOf(j, "detail");
    e.line = textOf(j, "line");
    e.in = numberOf(j, "in");
    e.out = numberOf(j, "out");
    e.ok = flagOf(j, "ok");
    e.error = textOf(j, "error");
    e.version = textOf(j, "version");
    e.running = flagOf(j, "running");
    e.killSwitch = flagOf(j, "kill_switch");
    e.kind = textOf(j, "kind");
    if (auto it = j.find("code"); it != j.end() && it->is_number_integer())
        e.code = it->get<qint64>();
    if (auto it = j.find("asked"); it != j.end() && it->is_boolean())
        e.asked = it->get<bool>();
    // An empty object still sets diagnosis, matching what toJson writes for a diagnosis that found
    // nothing.
    if (auto it = j.find("diagnosis"); it != j.end() && it->is_object()) {
        Diagnosis d;
        if (auto p = it->find("dns_policy"); p != it->end() && p->is_object()) {
            DNSPolicy policy;
            if (auto s = p->find("servers"); s != p->end() && s->is_array()) {
                for (const auto &server : *s) {
                    // Entries that are not strings are skipped and the rest of the list is kept.
                    if (server.is_string())
                        policy.servers.append(jsonString(server));
                }
            }
            policy.owner = textOf(*p, "owner");
            d.dnsPolicy = policy;
        }
        if (auto a = it->find("vpn_adapters"); a != it->end() && a->is_array()) {
            for (const auto &item : *a) {
                // An adapter object without a name or kind is still added, with that text empty.
                if (item.is_object())
                    d.vpnAdapters.append({textOf(item, "name"), textOf(item, "kind")});
            }
        }
        e.diagnosis = d;
    }
    return e;
}

} // namespace lumaris::helper::proto
