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

namespace {

// Reads a request line event by event, in one pass and without building the
// document: each key is applied as it comes (a later spelling of a key
// overrides an earlier one), values of unknown keys are skipped whatever
// they hold, and a value of the wrong type stops the parse.
class RequestSax {
public:
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    Request request;

    bool null() { return scalar(Kind::null); }
    bool boolean(bool v)
    {
        if (!atField())
            return scalar(Kind::other);
        if (m_field->type != FieldType::flag)
            return false;
        request.*(m_field->flag) = v;
        return done();
    }
    bool number_integer(Json::number_integer_t) { return scalar(Kind::other); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(Kind::other); }
    bool number_float(Json::number_float_t, const string_t &) { return scalar(Kind::other); }
    bool string(string_t &v)
    {
        if (!atField())
            return scalar(Kind::other);
        if (m_field->type != FieldType::text)
            return false;
        request.*(m_field->text) = QString::fromStdString(v);
        return done();
    }
    bool binary(binary_t &) { return false; }
    bool start_object(std::size_t)
    {
        if (m_depth == 0)
            m_top = Kind::object;
        else if (atField())
            return false;
        ++m_depth;
        return true;
    }
    bool key(string_t &k)
    {
        if (m_depth == 1)
            m_field = fieldFor(k);
        return true;
    }
    bool end_object() { return leave(); }
    bool start_array(std::size_t)
    {
        if (m_depth == 0 || atField())
            return false;
        ++m_depth;
        return true;
    }
    bool end_array() { return leave(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) { return false; }

    // The line was a request: an object, or the literal null.
    bool isRequest() const { return m_top == Kind::object || m_top == Kind::null; }

private:
    enum class Kind { none, null, object, other };

    bool atField() const { return m_depth == 1 && m_field; }
    bool done()
    {
        m_field = nullptr;
        return true;
    }
    bool scalar(Kind kind)
    {
        if (m_depth == 0) {
            m_top = kind;
            return kind == Kind::null;
        }
        // A null keeps the field's empty value; anything else of an unknown key is skipped.
        if (atField() && kind != Kind::null)
            return false;
        return done();
    }
    bool leave()
    {
        --m_depth;
        if (m_depth == 1)
            m_field = nullptr;
        return true;
    }

    const Field *m_field = nullptr;
    int m_depth = 0;
    Kind m_top = Kind::none;
};

} // namespace

std::optional<Request> decodeRequest(const QByteArray &line)
{
    // Bytes that are not UTF-8 become U+FFFD rather than failing the line, so
    // a stray byte in a profile does not cost the app its connection.
    const QByteArray utf8 = QString::fromUtf8(line).toUtf8();
    RequestSax sax;
    bool parsed = false;
    try {
        parsed = Json::sax_parse(utf8.constBegin(), utf8.constEnd(), &sax);
    } catch (const Json::exception &) {
        return std::nullopt;
    }
    if (!parsed || !sax.isRequest())
        return std::nullopt;
    return sax.request;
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
