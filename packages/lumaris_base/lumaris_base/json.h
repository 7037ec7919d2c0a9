#pragma once
// JSON for every component: nlohmann's ordered_json keeps keys in the order
// written, keeps integers and reals apart and refuses invalid UTF-8.

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace lumaris {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused. None of our
// documents comes near it, and a value nested tens of thousands of levels deep
// is copied and freed recursively: it would end the process.
constexpr int kMaxJsonDepth = 128;

// Decodes UTF-8 JSON text; a syntax error, invalid UTF-8, a NUL byte or
// nesting deeper than kMaxJsonDepth raises FormatError. The last two are found
// before anything is built. Pure: the bytes alone decide.
Json parseJson(const QByteArray &utf8);
Json parseJson(const QString &text);

// Compact encoding (no spaces), as stored files and requests use it.
QByteArray toJsonBytes(const Json &value);
QString toJsonText(const Json &value);

inline Json toJson(const QString &text) { return Json(text.toStdString()); }
// The text as a JSON string, or null when there is none.
inline Json toJsonOrNull(const std::optional<QString> &text) { return text ? toJson(*text) : Json(nullptr); }
// The text of a JSON string value (callers check is_string first).
inline QString jsonString(const Json &value) { return QString::fromStdString(value.get<std::string>()); }
// The string under `key` of an object, else `fallback` (no such key, not a string, not an object).
inline QString jsonTextAt(const Json &object, const char *key, const QString &fallback = {})
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? jsonString(*found) : fallback;
}
// The string under `key` of an object, or none.
inline std::optional<QString> jsonOptionalTextAt(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? std::optional(jsonString(*found)) : std::nullopt;
}

// QML and Qt models see plain QVariant maps and lists.
QVariant jsonToVariant(const Json &value);
Json variantToJson(const QVariant &value);

} // namespace lumaris
