// A resolver's DNS-over-HTTPS answer: any body gives a list of addresses,
// possibly empty; at most 16, each a valid IPv4 address, none twice.

#include <fuzz_support.h>

#include "bypass/dns_over_https.h"

using namespace lumaris::app;
using lumaris::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QList<QHostAddress> addresses = parseDnsJson(lumaris::fuzzing::bytesOf(data, size));
    require(addresses.size() <= DnsOverHttpsResolver::kMaxAddresses, "at most 16 addresses");
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        require(addresses[i].protocol() == QAbstractSocket::IPv4Protocol, "every address is an IPv4 address",
                addresses[i].toString());
        require(addresses.indexOf(addresses[i]) == i, "no address comes twice", addresses[i].toString());
    }
    return 0;
}
