// The echo answer of an IP check: any body gives an address or none, and an
// address it gives is a valid IPv4 address in its one plain spelling (it
// becomes the exit IP that the tunnel is judged by and that is compared and
// shown as text).

#include <fuzz_support.h>

#include <lumaris_vpn/ip_check.h>

#include <QHostAddress>

using namespace lumaris::vpn;
using lumaris::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString body = QString::fromUtf8(lumaris::fuzzing::bytesOf(data, size));
    if (const std::optional<QString> ip = parseEchoIp(body)) {
        const QHostAddress address(*ip);
        require(address.protocol() == QAbstractSocket::IPv4Protocol && address.toString() == *ip,
                "an address found is an IPv4 address, written plainly", *ip);
    }
    return 0;
}
