// The check of a server's reply to a probe: any bytes pass or fail with a
// reason, and a reply that echoes session ids passes for the probe whose id
// it echoes and for no other.

#include <fuzz_support.h>

#include <lumaris_vpn/server_probe.h>

using namespace lumaris::vpn;
using lumaris::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray reply = lumaris::fuzzing::bytesOf(data, size);
    const QByteArray session = QByteArray::fromHex("0102030405060708");
    const QByteArray other = QByteArray::fromHex("0102030405060709");
    const std::optional<QString> fault = checkProbeReply(reply, session);
    if (fault) {
        require(!fault->isEmpty(), "a failed reply has a reason");
        return 0;
    }
    // A reply that acknowledges packets echoes the probe's session id after them.
    const bool echoes = reply.size() > 9 && quint8(reply[9]) != 0;
    if (echoes)
        require(checkProbeReply(reply, other).has_value(), "a reply passes only for the session it echoes");
    return 0;
}
