// bench_api: what the envelope costs. Prints seal + open per call on one core,
// and sealed calls per second against plain HTTP to the same stand-in on
// loopback. Usage: bench_api [calls]   (default 2000)

#include "standin_server.h"

#include <lumaris_api/api_client.h>
#include <lumaris_api/hpke_transport.h>
#include <lumaris_base/http_client.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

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

    // 1. seal + open on one core (the server's open and seal timed apart).
    qint64 clientNs = 0, serverNs = 0;
    QElapsedTimer t;
    for (int i = 0; i < calls; ++i) {
        t.start();
        SealedRequest sealed = sealRequest(fleet, identity, inner);
        clientNs += t.nsecsElapsed();
        t.start();
        const OpenedEnvelope opened = openEnvelope(sealed.envelope, secret);
        const QByteArray answer = sealAnswer(opened, encodeResponseFrame(200, "OK", answerBody));
        serverNs += t.nsecsElapsed();
        t.start();
        const ResponseFrame frame = openResponse(sealed, answer);
        clientNs += t.nsecsElapsed();
        if (frame.body.size() != answerBody.size())
            qFatal("round trip failed");
    }
    std::printf("seal + open per call (client): %.1f us   (goal < 100 us)\n", clientNs / 1e3 / calls);
    std::printf("open + seal per call (stand-in): %.1f us\n", serverNs / 1e3 / calls);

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
    return 0;
}
