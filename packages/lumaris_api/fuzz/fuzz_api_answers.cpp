// The answers of the API's endpoints, each read from the same body: every
// reader gives its answer or raises ApiParseException. What a reader accepts
// is well formed: a check interval is positive, a server's hash is 64 hex
// digits and its endpoint an IPv4 address (in its one plain spelling) with a
// port, a ticket reference has its fixed length, a ping's address is an
// address.

#include <fuzz_support.h>

#include <lumaris_api/api_answers.h>

#include <QHostAddress>

using namespace lumaris;
using namespace lumaris::api;
using lumaris::fuzzing::require;

namespace {

template <class Read> void readAnswer(Read read)
{
    try {
        read();
    } catch (const ApiParseException &) {
    }
}

bool isEndpoint(const QString &endpoint)
{
    const qsizetype colon = endpoint.lastIndexOf(u':');
    bool portOk = false;
    const int port = endpoint.mid(colon + 1).toInt(&portOk);
    const QHostAddress host(endpoint.left(colon));
    return colon > 0 && portOk && port >= 1 && port <= 65535 && host.protocol() == QAbstractSocket::IPv4Protocol
        && host.toString() == endpoint.left(colon);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const InnerResponse response{200, lumaris::fuzzing::bytesOf(data, size)};
    readAnswer([&] {
        const VersionVerdict v = VersionVerdict::fromJson(decodeJsonAnswer(response));
        require(v.checkInterval > Duration::zero(), "a check interval is positive");
    });
    readAnswer([&] {
        const auto next = NextServerAnswer::read(response);
        require(next.has_value(), "a 200 answer holds a server");
        require(next->server.hash.size() == 64, "a server hash is 64 hex digits", next->server.hash);
        require(isEndpoint(next->server.endpoint), "a server endpoint is an IPv4 address and a port",
                next->server.endpoint);
    });
    readAnswer([&] {
        const TicketReceipt t = TicketReceipt::read(response);
        require(t.ticket.size() == 11, "a ticket reference has 11 characters", t.ticket);
    });
    readAnswer([&] { MetricsAnswer::read(response); });
    readAnswer([&] {
        const PingAnswer p = PingAnswer::fromJson(decodeJsonAnswer(response));
        require(!p.ip || !QHostAddress(*p.ip).isNull(), "a ping's address is an address");
    });
    readAnswer([&] { decodeJsonBody(response.body); });
    return 0;
}
