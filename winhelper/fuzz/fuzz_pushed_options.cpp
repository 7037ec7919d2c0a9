// What a server pushes, as the helper reads it out of OpenVPN's log: only
// IP addresses become servers and only plain host names become domains,
// each once, so nothing a server sends can add a line to the resolver file
// or a routing domain on resolved's link.

#include <fuzz_support.h>

#include "tunnel/pushed_dns.h"

#include <QHostAddress>

using namespace lumaris::helper::tunnel;
using lumaris::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString line = QString::fromUtf8(lumaris::fuzzing::bytesOf(data, size));
    const auto pushed = pushedOptionsOf(line);
    if (!pushed)
        return 0;
    for (const QString &server : pushed->dns.servers) {
        require(!QHostAddress(server).isNull() && pushed->dns.servers.count(server) == 1, "a server is an address, once", server);
    }
    for (const QString &domain : pushed->dns.domains) {
        require(dnsDomain(domain) == domain && pushed->dns.domains.count(domain) == 1, "a domain is a plain host name, once", domain);
        require(!domain.contains(QLatin1Char(' ')) && !domain.contains(QLatin1Char('\n')) && !domain.contains(QLatin1Char('~')),
                "a domain carries nothing else", domain);
    }
    return 0;
}
