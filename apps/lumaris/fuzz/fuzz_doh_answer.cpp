// A resolver's DNS-over-HTTPS answer: any body gives a list of addresses,
// possibly empty; at most 16, none twice, each a valid IPv4 address that the
// answer itself names, written just so (no other spelling that some parser
// reads as another address).

#include <fuzz_support.h>

#include "bypass/dns_over_https.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/json.h>

#include <QSet>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray body = lumaris::fuzzing::bytesOf(data, size);
    const QList<QHostAddress> addresses = parseDnsJson(body);
    require(addresses.size() <= DnsOverHttpsResolver::kMaxAddresses, "at most 16 addresses");
    const QSet<QString> named = addresses.isEmpty() ? QSet<QString>() : namedData(body);
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const QString text = addresses[i].toString();
        require(addresses[i].protocol() == QAbstractSocket::IPv4Protocol, "every address is an IPv4 address", text);
        require(addresses.indexOf(addresses[i]) == i, "no address comes twice", text);
        require(named.contains(text), "every address is written in the answer just so", text);
    }
    return 0;
}
