// A resolver's DNS-over-HTTPS answer: any body gives a list of addresses,
// possibly empty; at most 16, none twice, each a valid IPv4 address that the
// answer itself names, written just so (no other spelling that some parser
// reads as another address); and an answer whose first record plainly is an
// A record gives that address first.

#include <fuzz_support.h>

#include "bypass/dns_over_https.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/json.h>

#include <QSet>

#include <optional>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::fuzzing::require;

namespace {

// The "data" texts of the answer's records, read without the parser under test.
QSet<QString> namedData(const QByteArray &body)
{
    QSet<QString> out;
    try {
        const Json j = parseJson(body);
        const auto answer = j.is_object() ? j.find("Answer") : j.end();
        if (answer == j.end() || !answer->is_array())
            return out;
        for (const Json &record : *answer) {
            const auto data = record.is_object() ? record.find("data") : record.end();
            if (data != record.end() && data->is_string())
                out.insert(jsonString(*data));
        }
    } catch (const FormatError &) {
    }
    return out;
}

// A dotted quad written just so: four numbers of 0 to 255 without leading zeros.
bool plainIpv4(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        bool ok = false;
        const int n = part.toInt(&ok);
        if (!ok || n < 0 || n > 255 || QString::number(n) != part)
            return false;
    }
    return true;
}

// The first record's address, when the answer plainly holds one: no status
// or the number 0 (JSON numbers compare by value: 0.0 is 0), and a first
// record of the number type 1 with plain IPv4 data.
std::optional<QString> plainFirstAddress(const QByteArray &body)
{
    try {
        const Json j = parseJson(body);
        if (!j.is_object())
            return std::nullopt;
        if (const auto status = j.find("Status"); status != j.end() && !(status->is_number() && *status == Json(0)))
            return std::nullopt;
        const auto answer = j.find("Answer");
        if (answer == j.end() || !answer->is_array() || answer->empty() || !answer->front().is_object())
            return std::nullopt;
        const Json &first = answer->front();
        const auto type = first.find("type");
        const auto data = first.find("data");
        if (type == first.end() || !type->is_number() || *type != Json(1) || data == first.end() || !data->is_string())
            return std::nullopt;
        const QString text = jsonString(*data);
        return plainIpv4(text) ? std::optional<QString>(text) : std::nullopt;
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray body = lumaris::fuzzing::bytesOf(data, size);
    const QList<QHostAddress> addresses = parseDnsJson(body);
    require(addresses.size() <= DnsOverHttpsResolver::kMaxAddresses, "at most 16 addresses");
    if (const auto first = plainFirstAddress(body))
        require(!addresses.isEmpty() && addresses.first().toString() == *first, "a plain first A record is taken", *first);
    const QSet<QString> named = addresses.isEmpty() ? QSet<QString>() : namedData(body);
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const QString text = addresses[i].toString();
        require(addresses[i].protocol() == QAbstractSocket::IPv4Protocol, "every address is an IPv4 address", text);
        require(addresses.indexOf(addresses[i]) == i, "no address comes twice", text);
        require(named.contains(text), "every address is written in the answer just so", text);
    }
    return 0;
}
