/*
 * Turns JSON text into Json values and back, and maps Json to and from the QVariant trees Qt uses.
 * Text coming in first passes a byte scan and only then reaches the nlohmann parser, so the
 * recursive conversions here meet bounded nesting in whatever was parsed. Library exceptions from
 * parsing and encoding are rethrown as FormatError, which leaves callers one error type to catch.
 * The functions share no state and can be called in any order.
 */
#include "json.h"

#include "errors.h"

#include <QVariantList>
#include <QVariantMap>

namespace lumaris {
namespace {

// One pass over the bytes before the decoder builds anything. A NUL byte is
// never valid JSON (outside a string it is no token, inside one it would have
// to be escaped), yet the decoder takes it for the end of the text and accepts
// whatever follows. Depth is counted outside strings only; for text that is
// not JSON the count may be off, but then the decoder refuses it anyway.
void checkBytes(const QByteArray &utf8)
{
    const char *data = utf8.constData();
    const qsizetype size = utf8.size();
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\0')
            throw FormatError(QStringLiteral("NUL byte in JSON text"), std::nullopt, i);
        if (inString) {
            // An escape covers exactly one byte: in "a\"[" the backslash makes the next quote
            // ordinary, so the string stays open and the bracket is not counted. Bytes of
            // multi-byte UTF-8 characters all have the high bit set and cannot be mistaken for a
            // quote, backslash or bracket.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            // The increment comes before the test, so 128 open levels pass and the 129th opening
            // bracket throws.
            if (++depth > kMaxJsonDepth)
                throw FormatError(QStringLiteral("JSON nested deeper than %1 levels").arg(kMaxJsonDepth), std::nullopt, i);
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
}

} // namespace

Json parseJson(const QByteArray &utf8)
{
    checkBytes(utf8);
    try {
        // The whole range must hold exactly one value: empty input or text after the value throws.
        return Json::parse(utf8.constBegin(), utf8.constEnd());
    } catch (const Json::exception &e) {
        throw FormatError(QString::fromUtf8(e.what()));
    }
}

// An index given to FormatError counts UTF-8 bytes, not QString characters.
Json parseJson(const QString &text) { return parseJson(text.toUtf8()); }

QByteArray toJsonBytes(const Json &value)
{
    try {
        // Indent -1 selects the compact form, and strict makes invalid UTF-8 in a string throw
        // instead of being replaced.
        const std::string s = value.dump(-1, ' ', false, Json::error_handler_t::strict);
        return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
    } catch (const Json::exception &e) {
        throw FormatError(QString::fromUtf8(e.what()));
    }
}

QString toJsonText(const Json &value) { return QString::fromUtf8(toJsonBytes(value)); }

QVariant jsonToVariant(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null: return QVariant();
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return QVariant::fromValue<qint64>(value.get<qint64>());
    // The parser stores 5 as unsigned and -5 as signed; separate cases keep values above the
    // qint64 maximum intact.
    case Json::value_t::number_unsigned: return QVariant::fromValue<quint64>(value.get<quint64>());
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: return jsonString(value);
    case Json::value_t::array: {
        QVariantList list;
        for (const auto &item : value)
            list.append(jsonToVariant(item));
        return list;
    }
    case Json::value_t::object: {
        // QVariantMap sorts by key, so the written order is lost here: b, a becomes a, b.
        QVariantMap map;
        for (auto it = value.begin(); it != value.end(); ++it)
            map.insert(QString::fromStdString(it.key()), jsonToVariant(it.value()));
        return map;
    }
    default: return QVariant();
    }
}

Json variantToJson(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr: return nullptr;
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short: return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong: return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float: return value.toDouble();
    case QMetaType::QString: return toJson(value.toString());
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        Json arr = Json::array();
        for (const auto &item : value.toList())
            arr.push_back(variantToJson(item));
        return arr;
    }
    case QMetaType::QVariantMap: {
        Json obj = Json::object();
        const auto map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            obj[it.key().toStdString()] = variantToJson(it.value());
        return obj;
    }
    // Other types, such as QUrl, are written as their string form and read back as plain strings.
    default: return toJson(value.toString());
    }
}

} // namespace lumaris
