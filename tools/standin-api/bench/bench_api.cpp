// bench_api: what the envelope costs. Prints seal + open per call on one core
// beside the two X25519 operations it cannot do without (measured in the same
// run), sealed calls per second against plain HTTP to the same stand-in on
// loopback, and how fast a request to a closed local port fails against the
// curl command line. Usage: bench_api [calls]   (default 2000)

#include "standin_server.h"

#include <lumaris_api/api_client.h>
#include <lumaris_api/hpke_transport.h>
#include <lumaris_base/http_client.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace lumaris;
using namespace lumaris::api;
using namespace lumaris::standin;

namespace {

template <class T> T run(QCoro::Task<T> task)
{
    auto f = SharedFuture<T>::fromTask(std::move(task));
    while (!f.isReady())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    return f.value();
}

QCoro::Task<double> sealedCalls(const HpkeTransport &t, QUrl url, int n)
{
    QElapsedTimer timer;
    timer.start();
    const ApiRequest ping{QStringLiteral("GET"), QStringLiteral("/v1/ping"), {}, std::nullopt};
    for (int i = 0; i < n; ++i) {
        InnerResponse r = co_await t.send(url, ping);
        if (r.status != 200)
            qFatal("sealed ping failed");
    }
    co_return double(timer.nsecsElapsed()) / 1e9;
}

QCoro::Task<double> plainCalls(HttpClient &http, QUrl url, int n)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < n; ++i) {
        HttpRequest req;
        req.url = url;
        HttpResponse r = co_await http.send(req);
        if (r.status != 200)
            qFatal("plain ping failed");
    }
    co_return double(timer.nsecsElapsed()) / 1e9;
}

double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The two X25519 operations of a seal, alone: the ephemeral public key from
// a private one, and the agreement with the fleet key (parsed beforehand).
class X25519Pair {
public:
    explicit X25519Pair(const QByteArray &peerPublic)
        : m_peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const unsigned char *>(peerPublic.constData()), 32),
                 EVP_PKEY_free),
          m_secret(x25519RandomPrivateKey())
    {
    }
    // Nanoseconds for one pair.
    qint64 once()
    {
        unsigned char pub[32], shared[32];
        QElapsedTimer t;
        t.start();
        Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                              reinterpret_cast<const unsigned char *>(m_secret.constData()), 32),
                 EVP_PKEY_free);
        size_t length = sizeof pub;
        EVP_PKEY_get_raw_public_key(key.get(), pub, &length);
        Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
        length = sizeof shared;
        if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), m_peer.get()) != 1
            || EVP_PKEY_derive(ctx.get(), shared, &length) != 1)
            qFatal("X25519 failed");
        return t.nsecsElapsed();
    }

private:
    using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
    Pkey m_peer;
    QByteArray m_secret;
};

// One GET to a loopback port where nothing listens; milliseconds to the error.
QCoro::Task<double> closedPortCall(HttpClient &http, QUrl url)
{
    QElapsedTimer t;
    t.start();
    try {
        HttpRequest req;
        req.url = url;
        req.timeout = std::chrono::seconds(10);
        co_await http.send(req);
        qFatal("a closed port answered");
    } catch (const HttpError &) {
    }
    co_return double(t.nsecsElapsed()) / 1e6;
}

// The same request by the curl command line: its own total time, in ms.
double curlClosedPort(const QUrl &url)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                       QStringLiteral("-w"), QStringLiteral("%{time_total}"), url.toString()});
    curl.waitForFinished(15000);
    return curl.readAllStandardOutput().toDouble() * 1000;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int calls = argc > 1 ? QByteArray(argv[1]).toInt() : 2000;

    const FleetSecret secret{kDefaultKeyId, QByteArray::fromHex(kDefaultPrivateKeyHex), QByteArray(kDefaultPskText)};
    const FleetKey fleet(kDefaultKeyId, x25519PublicKey(secret.privateKey));
    const ClientIdentity identity(ClientPlatform::app, ClientOs::win, QStringLiteral("0.1.12"), QString::fromLatin1(kDefaultPskText));
    const InnerRequest inner(QStringLiteral("GET"), QStringLiteral("/v1/config"), {}, QStringLiteral("mg:0123456789abcdef"));
    const QByteArray answerBody(2048, 'x');

    // 1. seal + open on one core, the stand-in's open and seal timed apart:
    // first every seal, each beside an X25519 pair alone (same conditions),
    // then the stand-in's answers, then every open.
    X25519Pair pair(fleet.publicKey());
    std::vector<double> clientUs(static_cast<size_t>(calls), 0.0), pairUs(static_cast<size_t>(calls), 0.0);
    qint64 serverNs = 0;
    QElapsedTimer t;
    std::vector<SealedRequest> requests;
    requests.reserve(size_t(calls));
    for (int i = 0; i < calls; ++i) {
        pairUs[size_t(i)] = double(pair.once()) / 1e3;
        t.start();
        requests.push_back(sealRequest(fleet, identity, inner));
        clientUs[size_t(i)] = double(t.nsecsElapsed()) / 1e3;
    }
    std::vector<QByteArray> answers;
    answers.reserve(size_t(calls));
    t.start();
    for (const SealedRequest &request : requests) {
        const OpenedEnvelope opened = openEnvelope(request.envelope, secret);
        answers.push_back(sealAnswer(opened, encodeResponseFrame(200, "OK", answerBody)));
    }
    serverNs = t.nsecsElapsed();
    for (int i = 0; i < calls; ++i) {
        t.start();
        const ResponseFrame frame = openResponse(requests[size_t(i)], answers[size_t(i)]);
        clientUs[size_t(i)] += double(t.nsecsElapsed()) / 1e3;
        if (frame.body.size() != answerBody.size())
            qFatal("round trip failed");
    }
    // Medians: a moment when the machine is busy elsewhere says nothing of either.
    const double client = medianOf(clientUs), pairMedian = medianOf(pairUs);
    const double ratio = client / pairMedian;
    std::printf("X25519 alone (public key + agreement) per call: %.1f us (median)\n", pairMedian);
    std::printf("seal + open per call (client): %.1f us (median) = %.2fx the X25519 pair, overhead %.1f us   "
                "(goal <= 1.2x: %s)\n",
                client, ratio, client - pairMedian, ratio <= 1.2 ? "met" : "NOT met");
    std::printf("open + seal per call (stand-in): %.1f us (mean)\n", double(serverNs) / 1e3 / calls);

    // 2. sealed calls against plain HTTP to the same stand-in on loopback.
    StandinServer server(Fleet::builtIn(), secret);
    const quint16 port = server.listenLoopback(0);
    const QUrl base(QStringLiteral("http://127.0.0.1:%1").arg(port));
    auto http = std::make_shared<HttpClient>();
    HpkeTransport transport(std::make_shared<HttpEnvelopePoster>(http), fleet, identity,
                            [] { return std::optional<QString>(QStringLiteral("mg:0123456789abcdef")); });
    const int httpCalls = qMax(100, calls / 2);
    run(plainCalls(*http, base.resolved(QUrl(QStringLiteral("/plain/v1/ping"))), 50)); // warm-up
    run(sealedCalls(transport, base, 50));
    const double plain = run(plainCalls(*http, base.resolved(QUrl(QStringLiteral("/plain/v1/ping"))), httpCalls));
    const double sealed = run(sealedCalls(transport, base, httpCalls));
    const double plainRate = httpCalls / plain, sealedRate = httpCalls / sealed;
    std::printf("plain HTTP:  %.0f calls/s (%.1f us per call)\n", plainRate, plain * 1e6 / httpCalls);
    std::printf("sealed:      %.0f calls/s (%.1f us per call)\n", sealedRate, sealed * 1e6 / httpCalls);
    std::printf("envelope share of a sealed call: %.1f%%   (goal < 15%%; client and stand-in share one thread)\n",
                100.0 * (sealed - plain) / sealed);

    // 3. A closed local port: how soon the failure comes, against curl.
    quint16 closed = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        closed = probe.serverPort();
    }
    const QUrl closedUrl(QStringLiteral("http://localhost:%1/v1/ping").arg(closed));
    std::vector<double> ours, theirs;
    for (int i = 0; i < 25; ++i) {
        ours.push_back(run(closedPortCall(*http, closedUrl)));
        theirs.push_back(curlClosedPort(closedUrl));
    }
    const double o = medianOf(ours), c = medianOf(theirs);
    std::printf("closed local port: HttpClient fails in %.2f ms, curl command line in %.2f ms (its own total), "
                "ratio %.2f   (goal <= 2x: %s)\n",
                o, c, c > 0 ? o / c : 0, o <= 2 * c ? "met" : "NOT met");
    return 0;
}
