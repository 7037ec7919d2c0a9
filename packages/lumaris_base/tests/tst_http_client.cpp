// The shared HTTP client against real servers on loopback: QHttpServer for
// well-behaved answers, a bare TCP/TLS server for the odd ones, and a
// throw-away CA for the TLS cases.

#include <lumaris_base/http_client.h>
#include <test_certificates.h>
#include <test_support.h>

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <cerrno>

// Test data columns store their values in a QVariant, which needs the enum to be known as a
// metatype. The macro has to stand outside any namespace and before the first use in addColumn or
// QFETCH.
Q_DECLARE_METATYPE(lumaris::HttpFailure)

using namespace lumaris;
using namespace lumaris::testing;
using namespace std::chrono_literals;

namespace {

// Long enough for loopback traffic. The failure table demands an error within 3 s, so a case that
// merely runs into this limit does not pass there.
constexpr auto kRequestLimit = 5s;

// Answers every request in one fixed way, including ways no real server should.
class RawServer : public QTcpServer {
public:
    // keepAliveOnce: the first request of each connection gets the reply and
    // the connection stays open; a later one on it is met by closing it
    // without an answer. replyThenTrickle: the reply, then one more byte
    // every 50 ms for as long as the connection lasts.
    enum class Mode { silent, hangUp, reply, replyKeepOpen, echoPeer, keepAliveOnce, replyThenTrickle };

    // Port 0 lets the system choose a free port, which url() then reports. Connections are taken
    // up only when the event loop runs, so useTls() may still follow construction.
    explicit RawServer(Mode mode, QByteArray reply = {}) : m_mode(mode), m_reply(std::move(reply))
    {
        listen(QHostAddress::LocalHost, 0);
    }
    // Call this before the URL is taken and before the first connection arrives: both the scheme
    // and the kind of socket depend on it.
    void useTls(const QSslConfiguration &tls) { m_tls = tls; }
    // The host can be replaced by a name, so that certificate checks see that name while the port
    // stays that of this server. The result ends in a slash.
    QString url(const QString &host = QStringLiteral("127.0.0.1")) const
    {
        return QStringLiteral("%1://%2:%3/").arg(m_tls ? "https" : "http", host).arg(serverPort());
    }
    // Counts requests received whole, body included. A TLS handshake that fails adds to the
    // connections but not to this.
    int requests = 0;
    int connections = 0;
    QByteArrayList firstLines; // "POST / HTTP/1.1", one per request received

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // The socket is a child of the server and goes away with it, so a test only has to keep
        // the server alive. Its type follows m_tls, which is what makes the cast below valid.
        QTcpSocket *socket = m_tls ? new QSslSocket(this) : new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        if (m_tls) {
            auto *ssl = static_cast<QSslSocket *>(socket);
            // The certificate and key must be in place before the handshake begins.
            ssl->setSslConfiguration(*m_tls);
            ssl->startServerEncryption();
        }
        ++connections;
        // Both values belong to one connection and have to survive from one readyRead to the next,
        // so the handler shares ownership of them.
        auto buffer = std::make_shared<QByteArray>();
        auto served = std::make_shared<int>(0);
        connect(socket, &QIODevice::readyRead, this, [this, socket, buffer, served] {
            buffer->append(socket->readAll());
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            // A request may arrive in several pieces. Until the blank line after the headers is
            // in, the bytes stay in the buffer and the next readyRead tries again.
            if (headEnd < 0)
                return;
            // The body, when one is announced, belongs to the request too.
            const QByteArray head = buffer->left(headEnd);
            // Stays 0 when no length is announced, as with a plain GET, so the request then ends
            // with its headers.
            qsizetype length = 0;
            for (const QByteArray &line : head.split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            // The 4 is the blank line's CR LF CR LF. With headers of 100 bytes and a body of 5,
            // the request is complete at 109 bytes.
            if (buffer->size() < headEnd + 4 + length)
                return;
            firstLines << head.left(head.indexOf('\r'));
            // Whatever follows this request stays in the buffer, so a later request on a
            // kept-alive connection is parsed from its own first byte.
            buffer->remove(0, headEnd + 4 + length);
            ++requests;
            switch (m_mode) {
            case Mode::silent:
                return;
            case Mode::hangUp:
                // Closes in good order without a single byte of answer, which the client has to
                // report as a failed receive.
                socket->disconnectFromHost();
                return;
            case Mode::reply:
                socket->write(m_reply);
                // Bytes already written are still sent before the connection closes, so the reply
                // arrives whole.
                socket->disconnectFromHost();
                return;
            case Mode::replyKeepOpen:
                socket->write(m_reply);
                return;
            case Mode::keepAliveOnce:
                // The counter belongs to the connection, so a new connection gets its reply again.
                // That is what lets a repeated request succeed.
                if ((*served)++ == 0)
                    socket->write(m_reply);
                else
                    socket->abort();
                return;
            case Mode::replyThenTrickle: {
                socket->write(m_reply);
                // As a child of the socket the timer stops when the socket is deleted, so it never
                // writes to a dead one.
                auto *trickle = new QTimer(socket);
                connect(trickle, &QTimer::timeout, socket, [socket] { socket->write("x"); });
                trickle->start(50);
                return;
            }
            case Mode::echoPeer: {
                // The address the server sees is the one the client's socket was bound to, so a
                // test can check binding from the far end instead of trusting the client's own
                // report.
                const QByteArray peer = socket->peerAddress().toString().toUtf8();
                socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + QByteArray::number(peer.size()) +
                              "\r\n\r\n" + peer);
                socket->disconnectFromHost();
                return;
            }
            }
        });
    }

private:
    Mode m_mode;
    QByteArray m_reply;
    // Empty means plain HTTP.
    std::optional<QSslConfiguration> m_tls;
};

// The echo route reports the method as text, so a test can compare it with what it asked for.
// Methods without a case of their own come back as OTHER.
QByteArray methodName(QHttpServerRequest::Method m)
{
    switch (m) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    default: return "OTHER";
    }
}

// Builds an answer that announces no total length, so a size limit can only act on the bytes as
// they come in. Chunk sizes are written in hexadecimal: 4000 bytes become "fa0". The zero-sized
// chunk at the end closes the body.
QByteArray chunked(int chunks, int size)
{
    QByteArray out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < chunks; ++i)
        out += QByteArray::number(size, 16) + "\r\n" + QByteArray(size, 'c') + "\r\n";
    return out + "0\r\n\r\n";
}

// Like runTask, but says which error came when an answer was expected.
HttpResponse answerOf(QCoro::Task<HttpResponse> task)
{
    try {
        return runTask(std::move(task), 20000);
    } catch (const std::exception &e) {
        qWarning("unexpected failure: %s", qPrintable(describeError(e)));
        // Passed on after the log line, so the test still fails and never goes on with a missing
        // answer.
        throw;
    }
}

// Turns an expected failure into a value. An answer gives an empty optional, so callers verify the
// result before reading it; errors of other types, such as a cancelled wait, pass through.
std::optional<HttpError> failureOf(QCoro::Task<HttpResponse> task)
{
    try {
        runTask(std::move(task), 20000);
    } catch (const HttpError &e) {
        return e;
    }
    return std::nullopt;
}

} // namespace

// Qt Test runs initTestCase first and then the other slots, once for each row where a _data slot
// exists. The routes, port and certificates made there are shared and stay unchanged, while each
// test creates its own client, so no pooled connection carries over from one to the next.
class TestHttpClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void roundTrip_data();
    void roundTrip();
    void redirects_data();
    void redirects();
    void truncatedAtTheCap_data();
    void truncatedAtTheCap();
    void failures_data();
    void failures();
    void cancelStopsTheTransfer();
    void closingTheClientFailsPendingRequests();
    void pinnedAddressSkipsResolving();
    void sourceAddressIsTheSocketsAddress();
    void deviceBinding_data();
    void deviceBinding();
    void refusedCarriesTheErrno();
    void concurrentRequests();
    void tls_data();
    void tls();
    void trustDoesNotOutliveItsRequest();
    void requestThatMustNotRepeatTakesAFreshConnection_data();
    void requestThatMustNotRepeatTakesAFreshConnection();
    void unwantedBodyIsNotRead_data();
    void unwantedBodyIsNotRead();

private:
    // The host can be a name that does not resolve, provided the caller also pins it to an
    // address.
    HttpRequest request(const QString &path, const QString &host = QStringLiteral("127.0.0.1")) const
    {
        HttpRequest r;
        r.url = QUrl(QStringLiteral("http://%1:%2%3").arg(host).arg(m_port).arg(path));
        r.timeout = kRequestLimit;
        return r;
    }
    HttpRequest tlsRequest(const RawServer &server, const QString &host) const
    {
        HttpRequest r;
        r.url = QUrl(server.url(host));
        r.timeout = kRequestLimit;
        // A name needs a pin of the form host:port:address to reach the loopback server without a
        // lookup. The client still checks the certificate against the name, which is how a wrong
        // name can be tested.
        if (host != QLatin1String("127.0.0.1"))
            r.pinnedAddresses = {QStringLiteral("%1:%2:127.0.0.1").arg(host).arg(server.serverPort())};
        return r;
    }

    QHttpServer m_http;
    quint16 m_port = 0;
    TestCertificates m_pki;
    // The server side's certificate and key, also used to check what the certificate hook was
    // shown.
    QSslConfiguration m_tls;
    // Path of the CA certificate that a request must name to trust the test servers.
    QString m_caFile;
};

void TestHttpClient::initTestCase()
{
    // Sends back what the server received, so tests can check the request as it arrived and not as
    // it was meant.
    m_http.route("/echo", [](const QHttpServerRequest &req) {
        QHttpServerResponse response(QJsonObject{
            {"method", QString::fromUtf8(methodName(req.method()))},
            {"body", QString::fromUtf8(req.body())},
            {"test", QString::fromUtf8(req.value("X-Test"))},
            {"host", QString::fromUtf8(req.value("Host"))},
            {"contentType", QString::fromUtf8(req.value("Content-Type"))},
        });
        // Given only by this route, so it marks an answer as coming from here, also at the end of
        // a redirect.
        response.addHeader("X-Reply", "final");
        return response;
    });
    m_http.route("/status/<arg>", [](int code) { return QHttpServerResponse(QHttpServerResponder::StatusCode(code)); });
    m_http.route("/redirect", [] {
        QHttpServerResponse response(QHttpServerResponder::StatusCode::Found);
        response.addHeader("Location", "/echo");
        // Stands only on the redirect itself. Finding it in a followed answer would mean that
        // headers of several hops had been mixed.
        response.addHeader("X-Hop", "1");
        return response;
    });
    // Points to itself, so only the client's redirect limit can end it.
    m_http.route("/loop", [] {
        QHttpServerResponse response(QHttpServerResponder::StatusCode::Found);
        response.addHeader("Location", "/loop");
        return response;
    });
    // The size of 100000 bytes is what the caps of 99999 and 100000 in the tables are measured
    // against.
    m_http.route("/big", [] { return QHttpServerResponse(QByteArray(100000, 'x')); });
    m_port = m_http.listen(QHostAddress::LocalHost, 0);
    // A failed check in initTestCase keeps the other tests from running, so they need not check
    // the port or the certificates again.
    QVERIFY(m_port != 0);

    // A CA of our own and a server certificate for "localhost" and 127.0.0.1.
    QVERIFY2(m_pki.isValid(), qPrintable(m_pki.error()));
    // Only these two names are covered. A request for any other host has to fail the name check
    // even when the CA is trusted.
    const IssuedCertificate server = m_pki.issueServer("localhost", {"localhost", "127.0.0.1"});
    QVERIFY2(server.isValid(), qPrintable(m_pki.error()));
    m_caFile = m_pki.caFile();
    const QSslCertificate cert = server.certificate();
    QVERIFY(!cert.isNull());
    const QSslKey key = server.privateKey();
    QVERIFY(!key.isNull());
    m_tls = QSslConfiguration::defaultConfiguration();
    m_tls.setLocalCertificate(cert);
    m_tls.setPrivateKey(key);
    // On the server side this means that clients are not asked for a certificate of their own.
    m_tls.setPeerVerifyMode(QSslSocket::VerifyNone);
}

// Error statuses stand here and not among the failures: an answer with 404 or 500 is returned like
// any other.
void TestHttpClient::roundTrip_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<int>("status");

    QTest::newRow("get") << QByteArray("GET") << "/echo" << QByteArray() << qint64(-1) << 200;
    QTest::newRow("postWithBody") << QByteArray("POST") << "/echo" << QByteArray("hello") << qint64(-1) << 200;
    QTest::newRow("putWithBody") << QByteArray("PUT") << "/echo" << QByteArray("{\"a\":1}") << qint64(-1) << 200;
    QTest::newRow("notFoundIsAnAnswer") << QByteArray("GET") << "/status/404" << QByteArray() << qint64(-1) << 404;
    QTest::newRow("serverErrorIsAnAnswer") << QByteArray("GET") << "/status/500" << QByteArray() << qint64(-1) << 500;
    // The cap is inclusive: 100000 bytes pass at a cap of 100000, while the failure table shows
    // that 99999 is one too few.
    QTest::newRow("bodyExactlyAtCap") << QByteArray("GET") << "/big" << QByteArray() << qint64(100000) << 200;
}

void TestHttpClient::roundTrip()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(qint64, cap);
    QFETCH(int, status);

    HttpClient client;
    HttpRequest r = request(path);
    r.method = method;
    r.body = body;
    r.maxResponseBytes = cap;
    // The value depends on the method, so each method's row proves that its own header arrived.
    r.headers = {{"X-Test", "t-" + method}};
    const HttpResponse response = answerOf(client.send(r));

    QCOMPARE(response.status, status);
    QCOMPARE(response.remoteAddress, QStringLiteral("127.0.0.1"));
    // The transfer must already be gone when the caller gets the answer, not at some later event.
    QCOMPARE(client.activeTransfers(), 0);
    if (path == QLatin1String("/big"))
        QCOMPARE(response.body, QByteArray(100000, 'x'));
    // Only the echo route answers with JSON, so the other rows end here.
    if (path != QLatin1String("/echo"))
        return;
    const QJsonObject seen = QJsonDocument::fromJson(response.body).object();
    QCOMPARE(seen["method"].toString(), QString::fromUtf8(method));
    QCOMPARE(seen["body"].toString(), QString::fromUtf8(body));
    QCOMPARE(seen["test"].toString(), QString::fromUtf8("t-" + method));
    // For a POST body curl names a form type unless told otherwise, so the empty value shows that
    // this default is kept off the wire.
    QCOMPARE(seen["contentType"].toString(), QString()); // none made up for the caller
    QCOMPARE(response.header("x-reply"), QByteArray("final"));
}

void TestHttpClient::redirects_data()
{
    QTest::addColumn<bool>("follow");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("finalPath");

    QTest::newRow("followed") << true << 200 << "/echo";
    QTest::newRow("notFollowed") << false << 302 << "/redirect";
}

// One request is sent with and without following. Unfollowed, the 302 itself is the answer, with
// its own URL and headers; followed, only the echo route's answer remains.
void TestHttpClient::redirects()
{
    QFETCH(bool, follow);
    QFETCH(int, status);
    QFETCH(QString, finalPath);

    HttpClient client;
    HttpRequest r = request("/redirect");
    r.followRedirects = follow;
    const HttpResponse response = answerOf(client.send(r));

    QCOMPARE(response.status, status);
    QCOMPARE(response.effectiveUrl.path(), finalPath);
    // Headers belong to the final answer only.
    QCOMPARE(response.header("X-Hop").isEmpty(), follow);
    // Compares emptiness with the follow flag: followed means the header must be gone, not
    // followed means the caller needs it to see the target.
    QCOMPARE(response.header("Location").isEmpty(), follow);
}

// The pairs at 99999 and 100000 bytes show that the flag means bytes were really dropped, not
// merely that the cap was reached.
void TestHttpClient::truncatedAtTheCap_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<int>("kept");
    QTest::addColumn<bool>("truncated");

    const QByteArray none;
    QTest::newRow("longer body") << "qt" << none << qint64(99999) << 99999 << true;
    QTest::newRow("body at the cap") << "qt" << none << qint64(100000) << 100000 << false;
    // The announced length alone refuses nothing: the first bytes are kept.
    QTest::newRow("announced longer, sent in part")
        << "replyKeepOpen" << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n") + QByteArray(3000, 'y')
        << qint64(1000) << 1000 << true;
    // The body has 40000 bytes in chunks of 4000. The cap of 10000 falls inside the third chunk,
    // so 2000 bytes of that chunk are kept and the rest is dropped.
    QTest::newRow("chunked") << "reply" << chunked(10, 4000) << qint64(10000) << 10000 << true;
}

// With truncateAtCap a longer answer is kept up to the cap and ends there.
void TestHttpClient::truncatedAtTheCap()
{
    QFETCH(QString, server);
    QFETCH(QByteArray, reply);
    QFETCH(qint64, cap);
    QFETCH(int, kept);
    QFETCH(bool, truncated);

    // Declared outside the branch because the server has to live until the answer is in. It stays
    // empty for rows served by the Qt server.
    std::unique_ptr<RawServer> raw;
    HttpRequest r = request("/big");
    if (server != QLatin1String("qt")) {
        raw = std::make_unique<RawServer>(server == QLatin1String("reply") ? RawServer::Mode::reply : RawServer::Mode::replyKeepOpen,
                                          reply);
        r.url = QUrl(raw->url());
    }
    r.maxResponseBytes = cap;
    // Without this flag the same sizes end in a tooLarge error, as the failure table shows.
    r.truncateAtCap = true;
    r.timeout = kRequestLimit;
    HttpClient client;
    const HttpResponse response = answerOf(client.send(r));
    QCOMPARE(response.status, 200);
    // With the connection held open and only 3000 of 100000 announced bytes sent, reaching this
    // line shows that the client stopped at the cap by itself.
    QCOMPARE(response.body.size(), kept);
    QCOMPARE(response.truncated, truncated);
    QCOMPARE(client.activeTransfers(), 0);
}

// Each row names a server behaviour and the failure it must produce. The sent column tells whether
// the request may have reached the server, which a caller has to know before repeating it. A
// timeout of 0 stands for the usual limit.
void TestHttpClient::failures_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<QString>("source");
    QTest::addColumn<HttpFailure>("kind");
    QTest::addColumn<bool>("sent");

    const QByteArray none;
    QTest::newRow("timeout") << "silent" << none << "/" << 300 << qint64(-1) << "" << HttpFailure::timeout << true;
    QTest::newRow("connectionRefused") << "refused" << none << "/" << 0 << qint64(-1) << "" << HttpFailure::connectFailed
                                       << false;
    // The source is a documentation address that no interface here should carry, so the bind fails
    // before any connection is tried.
    QTest::newRow("unbindableSource") << "qt" << none << "/echo" << 0 << qint64(-1) << "192.0.2.1"
                                      << HttpFailure::connectFailed << false;
    QTest::newRow("redirectLoop") << "qt" << none << "/loop" << 0 << qint64(-1) << "" << HttpFailure::tooManyRedirects
                                  << true;
    QTest::newRow("hangUp") << "hangUp" << none << "/" << 0 << qint64(-1) << "" << HttpFailure::receiveFailed << true;
    QTest::newRow("garbage") << "reply" << QByteArray("HELLO THERE\r\n\r\n") << "/" << 0 << qint64(-1) << ""
                             << HttpFailure::protocol << true;
    // Ten bytes are announced and three arrive before the close. The short body must not pass as a
    // complete answer.
    QTest::newRow("cutShort") << "reply" << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc") << "/" << 0
                              << qint64(-1) << "" << HttpFailure::receiveFailed << true;
    // Refused on the announced length: the server never sends the rest, so
    // waiting for it would end in the timeout instead.
    QTest::newRow("announcedTooLarge") << "replyKeepOpen" << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc")
                                       << "/" << 0 << qint64(1000) << "" << HttpFailure::tooLarge << true;
    // No length is announced here, so the limit has to act while reading: the total passes 10000
    // within the third chunk.
    QTest::newRow("chunkedTooLarge") << "reply" << chunked(10, 4000) << "/" << 0 << qint64(10000) << ""
                                     << HttpFailure::tooLarge << true;
    QTest::newRow("oneByteTooLarge") << "qt" << none << "/big" << 0 << qint64(99999) << "" << HttpFailure::tooLarge << true;
}

void TestHttpClient::failures()
{
    QFETCH(QString, server);
    QFETCH(QByteArray, reply);
    QFETCH(QString, path);
    QFETCH(int, timeoutMs);
    QFETCH(qint64, cap);
    QFETCH(QString, source);
    QFETCH(HttpFailure, kind);
    QFETCH(bool, sent);

    std::unique_ptr<RawServer> raw;
    QString base = QStringLiteral("http://127.0.0.1:%1").arg(m_port);
    if (server == QLatin1String("silent"))
        raw = std::make_unique<RawServer>(RawServer::Mode::silent);
    else if (server == QLatin1String("hangUp"))
        raw = std::make_unique<RawServer>(RawServer::Mode::hangUp);
    else if (server == QLatin1String("reply") || server == QLatin1String("refused"))
        raw = std::make_unique<RawServer>(RawServer::Mode::reply, reply);
    else if (server == QLatin1String("replyKeepOpen"))
        raw = std::make_unique<RawServer>(RawServer::Mode::replyKeepOpen, reply);
    if (raw)
        base = raw->url().chopped(1);
    // Closed only after the URL was taken, since a closed server no longer has a port to report.
    // The port is now one where nobody listens.
    if (server == QLatin1String("refused"))
        raw->close();

    HttpClient client;
    HttpRequest r;
    r.url = QUrl(base + path);
    // The column is in milliseconds and the bare Duration counts microseconds, so 300 becomes
    // 300000.
    r.timeout = timeoutMs > 0 ? Duration(timeoutMs * 1000) : Duration(kRequestLimit);
    r.maxResponseBytes = cap;
    r.sourceAddress = source;
    r.followRedirects = true;
    // Kept small so that the redirect loop ends after a few round trips.
    r.maxRedirects = 2;
    QElapsedTimer elapsed;
    elapsed.start();
    const auto error = failureOf(client.send(r));

    QVERIFY(error);
    // The names are compared instead of the enum values, so a mismatch prints readable text.
    QCOMPARE(httpFailureName(error->kind()), httpFailureName(kind));
    QCOMPARE(error->requestSent(), sent);
    QVERIFY2(error->toString().startsWith("HttpError(" + httpFailureName(kind) + "): "), qPrintable(error->toString()));
    QVERIFY(!error->detail().isEmpty());
    QVERIFY2(elapsed.elapsed() < 3000, "no failure here may wait for the request's time limit");
    QCOMPARE(client.activeTransfers(), 0);
}

void TestHttpClient::cancelStopsTheTransfer()
{
    RawServer silent(RawServer::Mode::silent);
    HttpClient client;
    HttpRequest r;
    r.url = QUrl(silent.url());
    r.timeout = kRequestLimit;

    CancelToken token;
    auto pending = SharedFuture<HttpResponse>::fromTask(client.send(r, token));
    // Waits until the server has the whole request, so the cancel hits a transfer that is under
    // way and not one still connecting.
    QVERIFY(waitUntil([&] { return silent.requests == 1; }));
    QCOMPARE(client.activeTransfers(), 1);
    token.cancel();
    // No event loop runs between the cancel and this check, so the future must be settled inside
    // cancel() itself.
    QVERIFY(pending.isReady()); // at once, not at the next event
    QCOMPARE(client.activeTransfers(), 0);
    QVERIFY_THROWS_EXCEPTION(CancelledException, runTask(pending.task()));

    // A token that already fired sends nothing.
    QVERIFY_THROWS_EXCEPTION(CancelledException, runTask(client.send(r, token)));
    // Gives a request sent by mistake time to arrive. Without the pause the count would still be 1
    // simply because the server had not run yet.
    QTest::qWait(50);
    QCOMPARE(silent.requests, 1);
}

void TestHttpClient::closingTheClientFailsPendingRequests()
{
    RawServer silent(RawServer::Mode::silent);
    auto client = std::make_unique<HttpClient>();
    HttpRequest r;
    r.url = QUrl(silent.url());
    r.method = "POST";
    r.body = "once";
    auto pending = SharedFuture<HttpResponse>::fromTask(client->send(r));
    QVERIFY(waitUntil([&] { return silent.requests == 1; }));
    // Destroying the client while a request waits must settle that request, or its caller would
    // wait forever.
    client.reset();

    QVERIFY(pending.isReady());
    const auto error = failureOf(pending.task());
    QVERIFY(error);
    QCOMPARE(error->kind(), HttpFailure::cancelled);
    // The server had received the POST, so the error must say so: the caller cannot assume that
    // nothing happened.
    QVERIFY(error->requestSent());

    // The caller may close the client as soon as its answer is in.
    client = std::make_unique<HttpClient>();
    // The client is destroyed by the very coroutine it has just answered, possibly while it is
    // still handing that answer out. The lambda is kept in a variable because its captures must
    // live until the coroutine ends.
    auto closedAfterAnswer = [&]() -> QCoro::Task<int> {
        const HttpResponse response = co_await client->send(request("/echo"));
        client.reset();
        co_return response.status;
    };
    QCOMPARE(runTask(closedAfterAnswer()), 200);
}

void TestHttpClient::pinnedAddressSkipsResolving()
{
    HttpClient client;
    // Names under .invalid are reserved and never resolve, so an answer can only come through the
    // pin.
    HttpRequest r = request("/echo", "example.invalid");
    r.pinnedAddresses = {QStringLiteral("example.invalid:%1:127.0.0.1").arg(m_port)};
    const HttpResponse response = answerOf(client.send(r));

    QCOMPARE(response.status, 200);
    QCOMPARE(response.remoteAddress, QStringLiteral("127.0.0.1"));
    const QJsonObject seen = QJsonDocument::fromJson(response.body).object();
    // The pin changes where the connection goes, not what is asked for: the Host header keeps the
    // name and the port.
    QCOMPARE(seen["host"].toString(), QStringLiteral("example.invalid:%1").arg(m_port));

    // A pin that cannot be parsed is a mistake of the caller, so it is reported as ArgumentError
    // and not as a network failure.
    r.pinnedAddresses = {QStringLiteral("example.invalid:%1:not-an-address").arg(m_port)};
    QVERIFY_THROWS_EXCEPTION(ArgumentError, runTask(client.send(r)));
}

void TestHttpClient::sourceAddressIsTheSocketsAddress()
{
    RawServer echo(RawServer::Mode::echoPeer);
    HttpClient client;
    HttpRequest r;
    r.url = QUrl(echo.url());
    r.timeout = kRequestLimit;
    // On Linux the whole 127 block is loopback, so a second address can be bound without any
    // setup. It differs from the default source, so the check cannot pass by accident.
    r.sourceAddress = QStringLiteral("127.0.0.2");
    const HttpResponse response = answerOf(client.send(r));

    QCOMPARE(response.body, QByteArray("127.0.0.2"));
    QCOMPARE(response.localAddress, QStringLiteral("127.0.0.2"));
}

// An empty peer marks a row whose bind must fail, and only those rows look at the errno.
void TestHttpClient::deviceBinding_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("peer");   // what the server saw; empty: the bind fails
    QTest::addColumn<int>("osErrno");

    QTest::newRow("loopback device") << "lo" << "" << "127.0.0.1" << 0;
    // Both settings together: the device must not make the client drop the source address, which
    // the server then sees.
    QTest::newRow("device and source") << "lo" << "127.0.0.2" << "127.0.0.2" << 0;
    QTest::newRow("no such device") << "nosuchdev0" << "" << "" << ENODEV;
    // Linux interface names have at most 15 characters. A longer one must fail like a missing
    // device and not be cut to a name that might exist.
    QTest::newRow("name too long") << "a-name-longer-than-ifnamsiz" << "" << "" << ENODEV;
    QTest::newRow("foreign source") << "lo" << "192.0.2.1" << "" << EADDRNOTAVAIL;
}

void TestHttpClient::deviceBinding()
{
    QFETCH(QString, device);
    QFETCH(QString, source);
    QFETCH(QString, peer);
    QFETCH(int, osErrno);

    RawServer echo(RawServer::Mode::echoPeer);
    HttpClient client;
    HttpRequest r;
    r.url = QUrl(echo.url());
    r.timeout = kRequestLimit;
    r.bindDevice = device;
    r.sourceAddress = source;
    if (!peer.isEmpty()) {
        QCOMPARE(answerOf(client.send(r)).body, peer.toUtf8());
        return;
    }
    const auto error = failureOf(client.send(r));
    QVERIFY(error);
    QCOMPARE(httpFailureName(error->kind()), httpFailureName(HttpFailure::connectFailed));
    // The system's own error number tells a missing device from a foreign address, although both
    // rows share the same failure kind.
    QCOMPARE(error->osErrno, osErrno);
    QVERIFY(!error->requestSent());
    QVERIFY2(error->detail().startsWith(QStringLiteral("Bind failed: ")), qPrintable(error->detail()));
    // A failed bind must end the request, never fall back to an unbound connection.
    QCOMPARE(echo.requests, 0);
}

void TestHttpClient::refusedCarriesTheErrno()
{
    RawServer closed(RawServer::Mode::silent);
    // Taken while the server still listens, because the port is unknown after close().
    const QString url = closed.url();
    closed.close();
    HttpClient client;
    HttpRequest r;
    r.url = QUrl(url);
    r.timeout = kRequestLimit;
    const auto error = failureOf(client.send(r));
    QVERIFY(error);
    QCOMPARE(error->osErrno, ECONNREFUSED);
}

void TestHttpClient::concurrentRequests()
{
    constexpr int kCount = 24;
    HttpClient client;
    std::vector<SharedFuture<HttpResponse>> answers;
    for (int i = 0; i < kCount; ++i) {
        HttpRequest r = request("/echo");
        r.method = "POST";
        // Each body carries its own index, so an answer handed to the wrong caller shows up in the
        // comparison below.
        r.body = QByteArray::number(i);
        answers.push_back(SharedFuture<HttpResponse>::fromTask(client.send(r)));
    }
    // Every send has registered its transfer before the event loop runs, so all 24 are active
    // together.
    QCOMPARE(client.activeTransfers(), kCount);
    // Waits for the outcomes, good or bad. A failed request then throws from value() in the loop
    // below.
    QVERIFY(waitUntil([&] { return std::all_of(answers.begin(), answers.end(), [](auto &a) { return a.isReady(); }); }));
    for (int i = 0; i < kCount; ++i) {
        const QJsonObject seen = QJsonDocument::fromJson(answers[i].value().body).object();
        QCOMPARE(seen["body"].toString(), QString::number(i));
    }
    QCOMPARE(client.activeTransfers(), 0);
}

// The hook is a second opinion: it is asked only when the normal check fails, and its answer then
// decides. The rows combine trust in the CA, a fitting or wrong name, and a hook that is absent,
// accepts or refuses.
void TestHttpClient::tls_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("trustCa");
    QTest::addColumn<int>("hookAnswer"); // -1: no hook
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("hookAsked");

    QTest::newRow("untrusted") << "localhost" << false << -1 << false << false;
    QTest::newRow("trustedThroughCaFile") << "localhost" << true << -1 << true << false;
    QTest::newRow("trustedByIpAddress") << "127.0.0.1" << true << -1 << true << false;
    QTest::newRow("hookAccepts") << "localhost" << false << 1 << true << true;
    QTest::newRow("hookRejects") << "localhost" << false << 0 << false << true;
    // The hook would refuse here, so success proves that a certificate which passes the normal
    // check never reaches it.
    QTest::newRow("trustedHookNotAsked") << "localhost" << true << 0 << true << false;
    QTest::newRow("wrongName") << "wrong.test" << true << -1 << false << false;
    // Trust in the CA does not cover a wrong name, so the hook is still asked and may accept it.
    QTest::newRow("wrongNameHookAccepts") << "wrong.test" << true << 1 << true << true;
    QTest::newRow("wrongNameHookRejects") << "wrong.test" << true << 0 << false << true;
}

void TestHttpClient::tls()
{
    QFETCH(QString, host);
    QFETCH(bool, trustCa);
    QFETCH(int, hookAnswer);
    QFETCH(bool, ok);
    QFETCH(bool, hookAsked);

    RawServer server(RawServer::Mode::reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    server.useTls(m_tls);
    HttpClient client;
    HttpRequest r = tlsRequest(server, host);
    if (trustCa)
        r.caFile = m_caFile;
    std::vector<CertificateInfo> seen;
    if (hookAnswer >= 0)
        r.certificateHook = [&seen, hookAnswer](const CertificateInfo &info) {
            seen.push_back(info);
            return hookAnswer == 1;
        };

    if (ok) {
        const HttpResponse response = answerOf(client.send(r));
        QCOMPARE(response.body, QByteArray("ok"));
    } else {
        const auto error = failureOf(client.send(r));
        QVERIFY(error);
        QCOMPARE(httpFailureName(error->kind()), httpFailureName(HttpFailure::certificateRejected));
        QVERIFY(!error->requestSent());
        // The rejection must come during the handshake. A request counted here would mean that its
        // contents had gone to a server that was not accepted.
        QCOMPARE(server.requests, 0);
    }
    QCOMPARE(seen.size() == 1, hookAsked);
    QVERIFY(seen.size() <= 1); // one question per handshake, however many faults
    if (!seen.empty()) {
        // The hook must be shown the certificate that the server really presented, byte for byte,
        // since a caller may decide by comparing it.
        QCOMPARE(seen[0].der, m_tls.localCertificate().toDer());
        QCOMPARE(seen[0].subject, QStringLiteral("CN=localhost"));
        QCOMPARE(seen[0].issuer, QStringLiteral("CN=Lumaris Test CA"));
        // This is the host that was asked for, not the name in the certificate; for a wrong name
        // the two differ.
        QCOMPARE(seen[0].host, host);
        QVERIFY(seen[0].verifyError != 0);
        QVERIFY(!seen[0].verifyErrorText.isEmpty());
    }
}

void TestHttpClient::trustDoesNotOutliveItsRequest()
{
    // Keep-alive answers, so a pooled connection or TLS session would be reused.
    RawServer server(RawServer::Mode::replyKeepOpen, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    server.useTls(m_tls);
    HttpClient client;
    const HttpRequest plain = tlsRequest(server, "localhost");

    // Accepted only because of its hook. The plain request that follows has no hook and no CA, so
    // it may succeed only by reusing this connection or session, which must not happen.
    HttpRequest hooked = plain;
    hooked.certificateHook = [](const CertificateInfo &) { return true; };
    QCOMPARE(answerOf(client.send(hooked)).status, 200);
    auto error = failureOf(client.send(plain));
    QVERIFY(error);
    QCOMPARE(error->kind(), HttpFailure::certificateRejected);

    HttpRequest withCa = plain;
    // The same check for trust that came from a CA file instead of a hook.
    withCa.caFile = m_caFile;
    QCOMPARE(answerOf(client.send(withCa)).status, 200);
    error = failureOf(client.send(plain));
    QVERIFY(error);
    QCOMPARE(error->kind(), HttpFailure::certificateRejected);
}

void TestHttpClient::requestThatMustNotRepeatTakesAFreshConnection_data()
{
    QTest::addColumn<bool>("fresh");
    QTest::addColumn<int>("arrivals");
    // What the option is for: on a pooled connection that the server closes
    // without answering, curl quietly sends the POST again on a new one.
    QTest::newRow("pooled connection: sent twice") << false << 2;
    QTest::newRow("fresh connection: sent once") << true << 1;
}

void TestHttpClient::requestThatMustNotRepeatTakesAFreshConnection()
{
    QFETCH(bool, fresh);
    QFETCH(int, arrivals);
    RawServer server(RawServer::Mode::keepAliveOnce, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    HttpClient client;
    HttpRequest first;
    first.url = QUrl(server.url());
    first.timeout = kRequestLimit;
    QCOMPARE(answerOf(client.send(first)).status, 200); // leaves a kept-alive connection in the pool

    // Copied from the first request, so both go to the same server and the pooled connection would
    // fit.
    HttpRequest ticket = first;
    ticket.method = "POST";
    ticket.body = "file me once";
    ticket.freshConnection = fresh;
    QCOMPARE(answerOf(client.send(ticket)).status, 200);
    QCOMPARE(server.firstLines.count("POST / HTTP/1.1"), arrivals);
    // Two in both rows: the GET opens the first connection, and the second is opened either for
    // the repeat or for the fresh request. Only the count of POST lines tells the rows apart.
    QCOMPARE(server.connections, 2);

    // Nor is a fresh request's connection kept for the next one.
    RawServer open(RawServer::Mode::replyKeepOpen, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    HttpClient other;
    ticket.url = QUrl(open.url());
    first.url = ticket.url;
    QCOMPARE(answerOf(other.send(ticket)).status, 200);
    QCOMPARE(answerOf(other.send(first)).status, 200);
    // The order is turned round here, with the POST first. If it was fresh, its connection is not
    // kept and the GET opens a second one; otherwise the GET reuses the first.
    QCOMPARE(open.connections, fresh ? 2 : 1);
}

// Covers callers that need the body only for one status. For any other status the answer must come
// from the headers alone, however long the body is.
void TestHttpClient::unwantedBodyIsNotRead_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("onlyFor200");
    QTest::addColumn<int>("status"); // 0: the request fails with a timeout
    QTest::addColumn<QByteArray>("body");

    // Announces 1 GiB, far above the cap of 1000 set below. Skipping the body must therefore win
    // over the refusal for size.
    const QByteArray endless502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 1073741824\r\n\r\n";
    // The chunk size is hexadecimal, so 100000 promises 1048576 bytes, of which the server sends
    // one every 50 ms.
    const QByteArray trickling502 = "HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n";
    QTest::newRow("endless 502, status decides") << endless502 << true << 502 << QByteArray();
    QTest::newRow("trickling 502, status decides") << trickling502 << true << 502 << QByteArray();
    // Read whole, the trickle holds the request until its time limit.
    QTest::newRow("trickling 502, body read") << trickling502 << false << 0 << QByteArray();
    QTest::newRow("200 is read") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc") << true << 200
                                 << QByteArray("abc");
}

void TestHttpClient::unwantedBodyIsNotRead()
{
    QFETCH(QByteArray, head);
    QFETCH(bool, onlyFor200);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    // The 200 row needs a body that ends, while the others get one that goes on as long as the
    // connection lasts.
    RawServer server(status == 200 ? RawServer::Mode::reply : RawServer::Mode::replyThenTrickle, head);
    HttpClient client;
    HttpRequest r;
    r.method = "POST";
    r.body = "envelope";
    r.url = QUrl(server.url());
    // At one byte every 50 ms about 20 bytes arrive in this second. That stays far below the cap,
    // so the row that reads the body ends in a timeout and not in tooLarge.
    r.timeout = 1s;
    r.maxResponseBytes = 1000;
    // Left unset in the other rows, where the body is read whatever the status.
    if (onlyFor200)
        r.bodyOnlyForStatus = 200;
    if (status == 0) {
        const auto error = failureOf(client.send(r));
        QVERIFY(error);
        QCOMPARE(error->kind(), HttpFailure::timeout);
        return;
    }
    const HttpResponse response = answerOf(client.send(r));
    QCOMPARE(response.status, status);
    // The body never ends: an answer at all is one decided on its head.
    QCOMPARE(response.body, body);
    QCOMPARE(client.activeTransfers(), 0);
}

// Provides a main with an event loop but no GUI, which the sockets and timers need. The moc output
// is included below because the class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_http_client.moc"
