#include "request.h"

#include <lumaris_base/json.h>

#include <array>

namespace lumaris::helper::proto {

namespace {

enum class FieldType { text, flag };

struct Field {
    const char *key;
    FieldType type;
    QString Request::*text = nullptr;
    bool Request::*flag = nullptr;
};

const std::array<Field, 8> kFields = {{
    {"op", FieldType::text, &Request::op, nullptr},
    {"profile", FieldType::text, &Request::profile, nullptr},
    {"name", FieldType::text, &Request::name, nullptr},
    {"username", FieldType::text, &Request::username, nullptr},
    {"password", FieldType::text, &Request::password, nullptr},
    {"no_kill_switch", FieldType::flag, nullptr, &Request::noKillSwitch},
    {"keep_kill_switch", FieldType::flag, nullptr, &Request::keepKillSwitch},
    {"allow_lan", FieldType::flag, nullptr, &Request::allowLan},
}};

// Exact name first; failing that, the first field whose name matches without
// regard to case.
const Field *fieldFor(const std::string &key)
{
    for (const auto &f : kFields) {
        if (key == f.key)
            return &f;
    }
    const QString k = QString::fromStdString(key);
    for (const auto &f : kFields) {
        if (k.compare(QLatin1String(f.key), Qt::CaseInsensitive) == 0)
            return &f;
    }
    return nullptr;
}

} // namespace

std::optional<Request> decodeRequest(const QByteArray &line)
{
    // Bytes that are not UTF-8 become U+FFFD rather than failing the line, so
    // a stray byte in a profile does not cost the app its connection.
    const QByteArray utf8 = QString::fromUtf8(line).toUtf8();
    Json value;
    try {
        value = Json::parse(utf8.constBegin(), utf8.constEnd());
    } catch (const Json::exception &) {
        return std::nullopt;
    }
    Request request;
    if (value.is_null())
        return request;
    if (!value.is_object())
        return std::nullopt;
    // Every key is applied in the order written, so a later spelling of a key
    // overrides an earlier one.
    for (auto it = value.begin(); it != value.end(); ++it) {
        const Field *field = fieldFor(it.key());
        if (!field || it.value().is_null())
            continue;
        if (field->type == FieldType::text) {
            if (!it.value().is_string())
                return std::nullopt;
            request.*(field->text) = jsonString(it.value());
        } else {
            if (!it.value().is_boolean())
                return std::nullopt;
            request.*(field->flag) = it.value().get<bool>();
        }
    }
    return request;
}

QByteArray encodeRequest(const Request &request)
{
    Json j = Json::object();
    j["op"] = request.op.toStdString();
    for (const auto &f : kFields) {
        if (f.type == FieldType::text) {
            const QString &v = request.*(f.text);
            if (f.text != &Request::op && !v.isEmpty())
                j[f.key] = v.toStdString();
        } else if (request.*(f.flag)) {
            j[f.key] = true;
        }
    }
    return toJsonBytes(j);
}

} // namespace lumaris::helper::proto
