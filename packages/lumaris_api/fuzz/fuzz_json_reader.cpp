// The strict JSON reader: every key of any document is read with every kind
// of value. A read gives a value or raises ApiParseException with the path of
// that key; an integer it gives is the very number in the document (never
// wrapped or rounded into range), and an address it gives is an address.

#include <fuzz_support.h>

#include <lumaris_api/json_reader.h>
#include <lumaris_base/errors.h>

#include <QHostAddress>

using namespace lumaris;
using namespace lumaris::api;
using lumaris::fuzzing::require;

namespace {

constexpr int kDeepest = 4;

template <class Read> void readKey(const JsonReader &r, const QString &key, Read read)
{
    try {
        read();
    } catch (const ApiParseException &e) {
        require(e.path() == r.pathOf(key), "a refused value is named by its path",
                e.path() + QStringLiteral(" / ") + r.pathOf(key));
    }
}

bool sameNumber(qint64 integer, const Json &value)
{
    switch (value.type()) {
    case Json::value_t::number_integer:
        return integer == value.get<qint64>();
    case Json::value_t::number_unsigned:
        return integer >= 0 && quint64(integer) == value.get<quint64>();
    case Json::value_t::number_float:
        // Exact: every integer the reader gives from a real is one a double holds.
        return double(integer) == value.get<double>() && qint64(double(integer)) == integer;
    default:
        return false;
    }
}

void visit(const JsonReader &r, int depth)
{
    for (auto it = r.json().begin(); it != r.json().end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        const Json &value = it.value();
        readKey(r, key, [&] { r.string(key); });
        readKey(r, key, [&] { r.optString(key); });
        readKey(r, key, [&] {
            const qint64 n = r.integer(key);
            require(sameNumber(n, value), "an integer read is the number written", QString::number(n));
        });
        readKey(r, key, [&] { r.optInteger(key); });
        readKey(r, key, [&] { r.number(key); });
        readKey(r, key, [&] { r.boolean(key); });
        readKey(r, key, [&] { r.time(key); });
        readKey(r, key, [&] { r.oneOf(key, {QStringLiteral("direct"), QStringLiteral("vpn")}); });
        readKey(r, key, [&] {
            if (const auto ip = r.ip(key))
                require(!QHostAddress(*ip).isNull(), "an address read is an address", *ip);
        });
        if (depth >= kDeepest)
            continue;
        readKey(r, key, [&] { visit(r.object(key), depth + 1); });
        readKey(r, key, [&] {
            const Json &array = r.array(key);
            for (qsizetype i = 0; i < qsizetype(array.size()); ++i) {
                const QString path = JsonReader::elementPath(r.pathOf(key), i);
                try {
                    visit(r.nested(array[size_t(i)], path), depth + 1);
                } catch (const ApiParseException &e) {
                    require(e.path().startsWith(path), "a refused element is named by its path", e.path());
                }
            }
        });
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Json document;
    try {
        document = parseJson(lumaris::fuzzing::bytesOf(data, size));
    } catch (const FormatError &) {
        return 0;
    }
    if (!document.is_object())
        return 0;
    visit(JsonReader::from(std::move(document)), 0);
    return 0;
}
