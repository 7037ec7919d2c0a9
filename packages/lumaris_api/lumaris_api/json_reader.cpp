/*
 * Turns a decoded JSON document into typed C++ values and raises ApiParseException where a value
 * does not fit. JsonReader::from() moves the document into a shared constant holder, and each
 * reader is a pointer to one object inside it plus that object's path. object() and nested() make
 * further readers on the same holder, so nothing is copied on the way down. The typed getters look
 * keys up through find() and report through fail(), which completes the path. The free functions
 * jsonInteger() and isIpAddress() answer by return value and leave raising to the getters.
 */
#include "json_reader.h"

#include <QHostAddress>

#include <cmath>

namespace lumaris::api {
namespace {

// 2^63 as a double. Both bounds are excluded for reals: a literal just below
// -2^63 rounds to exactly -2^63 when decoded, so accepting that value would
// let an out-of-range number in.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Needs exactly four parts. split() keeps empty parts, so "1..2.3" does have four and is refused
// by the length check on the second one.
bool isIpv4(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        if (part.isEmpty() || part.size() > 3)
            return false;
        // A leading zero reads as octal to some parsers; refuse the ambiguity.
        if (part.size() > 1 && part.front() == QLatin1Char('0'))
            return false;
        // At most three digits reach this sum, so it cannot pass 999 and needs no overflow guard:
        // "256" runs 2, 25, 256 and then fails the range test.
        int value = 0;
        for (const QChar c : part) {
            // Compared with ASCII '0' to '9' directly, because digits of other scripts would break
            // the subtraction below.
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
            value = value * 10 + (c.unicode() - '0');
        }
        if (value > 255)
            return false;
    }
    return true;
}

} // namespace

std::optional<qint64> jsonInteger(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::number_integer:
        return value.get<qint64>();
    case Json::value_t::number_unsigned: {
        const auto u = value.get<quint64>();
        // The range is tested before the cast: 9223372036854775807 passes, while
        // 9223372036854775808 would turn negative if it were cast.
        if (u > static_cast<quint64>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(u);
    }
    case Json::value_t::number_float: {
        const double d = value.get<double>();
        // All tests must come before the cast, since converting a NaN, an infinity or an
        // out-of-range real to an integer is undefined. 3.0 gives 3, 3.5 fails the trunc()
        // comparison and 1e19 fails the upper bound.
        if (!std::isfinite(d) || std::trunc(d) != d || d <= -kTwoTo63 || d >= kTwoTo63)
            return std::nullopt;
        return static_cast<qint64>(d);
    }
    default:
        return std::nullopt;
    }
}

bool isIpAddress(const QString &text)
{
    // A colon cannot occur in dotted-quad text, so it decides which parser runs; the protocol
    // check then holds the result to IPv6.
    if (text.contains(QLatin1Char(':'))) {
        QHostAddress address;
        return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol;
    }
    return isIpv4(text);
}

JsonReader::JsonReader(std::shared_ptr<const Json> root, const Json *node, QString path)
    : m_root(std::move(root)), m_node(node), m_path(std::move(path))
{
}

JsonReader JsonReader::from(Json &&value, const QString &path)
{
    if (!value.is_object())
        throw ApiParseException(QStringLiteral("expected object"), path);
    auto root = std::make_shared<const Json>(std::move(value));
    // Taken before `root` is moved from: arguments are evaluated in no fixed order, so calling
    // root.get() inside the return could meet an emptied pointer.
    const Json *node = root.get();
    return JsonReader(std::move(root), node, path);
}

JsonReader JsonReader::nested(const Json &value, const QString &path) const
{
    if (!value.is_object())
        throw ApiParseException(QStringLiteral("expected object"), path);
    // Only the address of `value` is kept, and m_root is all that keeps it alive. A value from
    // another document would dangle once that document is gone.
    return JsonReader(m_root, &value, path);
}

QString JsonReader::pathOf(const QString &key) const
{
    return m_path.isEmpty() ? key : m_path + QLatin1Char('.') + key;
}

QString JsonReader::elementPath(const QString &arrayPath, qsizetype index)
{
    return arrayPath + QLatin1Char('[') + QString::number(index) + QLatin1Char(']');
}

void JsonReader::fail(const QString &key, const QString &message) const
{
    // Takes the bare key and adds the reader's path here, so callers must not pass a full path. As
    // it never returns, getters may dereference their result right after calling it.
    throw ApiParseException(message, pathOf(key));
}

const Json *JsonReader::find(const QString &key) const
{
    // m_node is an object in each reader, because from(), nested() and object() check that before
    // constructing one. A null value is treated like a missing key.
    const auto it = m_node->find(key.toStdString());
    if (it == m_node->end() || it->is_null())
        return nullptr;
    return &*it;
}

bool JsonReader::has(const QString &key) const
{
    return find(key) != nullptr;
}

QString JsonReader::string(const QString &key) const
{
    const Json *v = find(key);
    if (!v || !v->is_string())
        fail(key, QStringLiteral("expected string"));
    return jsonString(*v);
}

std::optional<QString> JsonReader::optString(const QString &key) const
{
    // Only absence gives none. A key that is present with the wrong type, such as 5 for a text,
    // still raises through string().
    if (!has(key))
        return std::nullopt;
    return string(key);
}

qint64 JsonReader::integer(const QString &key) const
{
    const Json *v = find(key);
    // A missing key, a wrong type, a fraction and an out-of-range number all end as an empty
    // optional here and share one message.
    const std::optional<qint64> value = v ? jsonInteger(*v) : std::nullopt;
    if (!value)
        fail(key, QStringLiteral("expected integer"));
    return *value;
}

std::optional<qint64> JsonReader::optInteger(const QString &key) const
{
    if (!has(key))
        return std::nullopt;
    return integer(key);
}

double JsonReader::number(const QString &key) const
{
    const Json *v = find(key);
    // Integers are accepted too and converted to double, so those beyond 2^53 may lose their last
    // digits.
    if (!v || !v->is_number())
        fail(key, QStringLiteral("expected number"));
    return v->get<double>();
}

bool JsonReader::boolean(const QString &key) const
{
    const Json *v = find(key);
    if (!v || !v->is_boolean())
        fail(key, QStringLiteral("expected boolean"));
    return v->get<bool>();
}

const Json &JsonReader::array(const QString &key) const
{
    const Json *v = find(key);
    // Only the container is checked; callers must test the type of each element themselves.
    if (!v || !v->is_array())
        fail(key, QStringLiteral("expected array"));
    return *v;
}

JsonReader JsonReader::object(const QString &key) const
{
    const Json *v = find(key);
    if (!v || !v->is_object())
        fail(key, QStringLiteral("expected object"));
    return JsonReader(m_root, v, pathOf(key));
}

Instant JsonReader::time(const QString &key) const
{
    const Json *v = find(key);
    std::optional<Instant> t;
    if (v && v->is_string())
        t = parseIso8601(jsonString(*v));
    if (!t)
        fail(key, QStringLiteral("expected RFC 3339 timestamp"));
    return *t;
}

QString JsonReader::oneOf(const QString &key, const QStringList &allowed) const
{
    const QString text = string(key);
    // The comparison is case-sensitive. Both texts go into one arg() call, so a "%1" inside the
    // received text is not substituted again.
    if (!allowed.contains(text))
        fail(key, QStringLiteral("expected one of %1, got \"%2\"").arg(allowed.join(QLatin1Char('|')), text));
    return text;
}

std::optional<QString> JsonReader::ip(const QString &key) const
{
    const Json *v = find(key);
    if (!v)
        return std::nullopt;
    // Absence was answered above, so a value that is present but malformed is an error and not
    // none.
    if (!v->is_string() || !isIpAddress(jsonString(*v)))
        fail(key, QStringLiteral("expected an IP address"));
    return jsonString(*v);
}

} // namespace lumaris::api
