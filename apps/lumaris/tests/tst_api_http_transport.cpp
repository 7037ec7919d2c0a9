// The API's HTTP transport: which way each request goes for the tunnel
// state, what it counts and logs, the hosts remembered for a phase, and
// that a route change neither kills requests under way nor lets a later
// request reuse a connection made before it. Over real HTTP on loopback;
// attempts around the tunnel fail where the test says.

#include "fakes/fake_uplink.h"

#include "bypass/api_http_transport.h"
#include "bypass/bypass_errors.h"

#include <test_support.h>

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <memory>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::testing;
using namespace std::chrono_literals;

namespace {

// Answers every request with "ok" after a delay, on keep-alive connections,
// and counts the connections it was asked on.
class KeepAliveServer : public QTcpServer {
public:
    explicit KeepAliveServer(const QString &address = QStringLiteral("127.0.0.1")) { listen(QHostAddress(address), 0); }
    QUrl url(const QString &host = QStringLiteral("127.0.0.1")) const
    {
        return QUrl(QStringLiteral("http://%1:%2/1/x").arg(host).arg(serverPort()));
    }
    int delayMs = 0;
    int requests = 0;
    QSet<quint16> connections;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QIODevice::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype head = buffer->indexOf("\r\n\r\n");
            if (head < 0)
                return;
            qsizetype length = 0;
            for (const QByteArray &line : buffer->left(head).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            if (buffer->size() < head + 4 + length)
                return;
            buffer->remove(0, head + 4 + length);
            ++requests;
            connections.insert(socket->peerPort());
            QPointer<QTcpSocket> alive(socket);
            QTimer::singleShot(delayMs, this, [alive] {
                if (alive)
                    alive->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            });
        });
    }
};

HttpRequest post(const QUrl &url)
{
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.body = "envelope";
    r.timeout = 10s;
    return r;
}

// Plain GETs: whether a connection may be reused is then only the route's
// business (a POST may never ride on a reused connection).
HttpRequest get(const QUrl &url)
{
    HttpRequest r;
    r.url = url;
    r.timeout = 10s;
    return r;
}

QString failureText(QCoro::Task<HttpResponse> task)
{
    try {
        runTask(std::move(task));
    } catch (const std::exception &e) {
        return describeError(e);
    }
    return QStringLiteral("answered");
}

} // namespace

class TestApiHttpTransport : public QObject {
    Q_OBJECT

    // A transport over a connector on the fake uplink; the test sets the
    // VPN state and whether attempts around the tunnel fail.
    struct Fixture {
        FakeUplinkWorld uplink;
        DnsCache cache;
        std::optional<HttpError> attemptFails;
        int attempts = 0;
        std::unique_ptr<BypassConnector> connector;
        std::optional<QString> key = QStringLiteral("connected/tunnel");
        bool up = true;
        QStringList counted;
        std::unique_ptr<ApiHttpTransport> transport;

        Fixture()
        {
            BypassConnector::Attempt attempt = [this](std::shared_ptr<HttpClient> client, HttpRequest r,
                                                      std::optional<CancelToken> cancel) -> QCoro::Task<HttpResponse> {
                ++attempts;
                if (attemptFails)
                    throw *attemptFails;
                co_return co_await client->send(std::move(r), std::move(cancel));
            };
            connector = std::make_unique<BypassConnector>(cache, uplink.platform({}, attempt));
            ApiHttpTransport::Options o;
            o.connector = connector.get();
            o.routeKey = [this] { return key; };
            o.tunnelUp = [this] { return up; };
            o.onBypass = [this](BypassRoute route, const QString &reason) {
                counted << bypassRouteName(route) + QLatin1Char('/') + reason;
            };
            transport = std::make_unique<ApiHttpTransport>(std::move(o));
        }
        void refuseAttempts()
        {
            attemptFails = HttpError(HttpFailure::connectFailed, QStringLiteral("Connection refused"), false);
            attemptFails->osErrno = ECONNREFUSED;
        }
    };

private slots:
    void noTunnelGoesStraight()
    {
        KeepAliveServer server;
        Fixture f;
        f.up = false;
        QCOMPARE(runTask(f.transport->send(post(server.url()))).body, QByteArray("ok"));
        QCOMPARE(f.attempts, 0);
        QCOMPARE(f.counted, QStringList());
    }

    void bypassThenKnownBlockedUntilTheRouteChanges()
    {
        KeepAliveServer server;
        Fixture f;
        LogCapture log;
        LogRoot::setLevel(LogLevel::fine);
        auto restore = qScopeGuard([] { LogRoot::setLevel(LogLevel::info); });

        QCOMPARE(runTask(f.transport->send(post(server.url()))).body, QByteArray("ok"));
        QCOMPARE(f.counted, QStringList{"bypass/ok"});

        f.refuseAttempts();
        QCOMPARE(runTask(f.transport->send(post(server.url()))).body, QByteArray("ok"));
        QVERIFY(log.contains(QStringLiteral("bypass failed (before sending): HttpError(connectFailed): Connection refused; "
                                            "127.0.0.1 goes through the tunnel for this phase")));
        QCOMPARE(f.transport->knownBlocked(), QSet<QString>{QStringLiteral("127.0.0.1")});
        const int attempts = f.attempts;
        QCOMPARE(runTask(f.transport->send(post(server.url()))).body, QByteArray("ok"));
        QCOMPARE(f.attempts, attempts); // not tried again in this phase
        QCOMPARE(f.counted, (QStringList{"bypass/ok", "fallback/blocked", "tunnel/known_blocked"}));

        // Equal states change nothing; a new one forgets the hosts and says so.
        QVERIFY(!log.contains(QStringLiteral("tunnel/route changed to (connected/tunnel, true): fresh connections")));
        f.key = QStringLiteral("disconnecting/tunnel");
        f.attemptFails.reset();
        QCOMPARE(runTask(f.transport->send(post(server.url()))).body, QByteArray("ok"));
        QVERIFY(log.contains(QStringLiteral("tunnel/route changed to (disconnecting/tunnel, true): fresh connections")));
        QCOMPARE(f.counted.last(), QStringLiteral("bypass/ok"));
        QVERIFY(f.transport->knownBlocked().isEmpty());
    }

    void unavailableIsNotRemembered()
    {
        KeepAliveServer server;
        Fixture f;
        f.uplink.routes->routes.clear();
        LogCapture log;
        QCOMPARE(runTask(f.transport->send(post(server.url()))).body, QByteArray("ok"));
        QVERIFY(log.contains(QStringLiteral("bypass unavailable: no physical uplink; 127.0.0.1 goes through the tunnel")));
        QCOMPARE(f.counted, QStringList{"fallback/unavailable"});
        QVERIFY(f.transport->knownBlocked().isEmpty());
    }

    // When the way through the tunnel fails as well, the bypass's own
    // failure is what the caller hears.
    void fallbackFailureRaisesTheBypassCause()
    {
        KeepAliveServer server;
        const QUrl url = server.url();
        server.close();
        Fixture f;
        f.refuseAttempts();
        f.attemptFails = HttpError(HttpFailure::tlsFailed, QStringLiteral("handshake failed"), false);
        QCOMPARE(failureText(f.transport->send(post(url))), QStringLiteral("HttpError(tlsFailed): handshake failed"));
    }

    // An error after the request went out is the answer: no second send.
    void sentRequestsAreNotRepeated()
    {
        KeepAliveServer server;
        Fixture f;
        f.attemptFails = HttpError(HttpFailure::receiveFailed, QStringLiteral("reset"), true);
        QCOMPARE(failureText(f.transport->send(post(server.url()))), QStringLiteral("HttpError(receiveFailed): reset"));
        QCOMPARE(server.requests, 0);
        QCOMPARE(f.counted, QStringList());
    }

    void atMost64HostsAreRemembered()
    {
        Fixture f;
        f.refuseAttempts();
        for (int i = 1; i <= 65; ++i) {
            // Loopback addresses where nothing listens: the tunnel's way fails too.
            const QUrl url(QStringLiteral("http://127.0.0.%1:9/1/x").arg(i));
            QVERIFY(failureText(f.transport->send(post(url))).startsWith(QStringLiteral("HttpError(connectFailed)")));
        }
        QCOMPARE(f.transport->knownBlocked().size(), 64);
        QVERIFY(!f.transport->knownBlocked().contains(QStringLiteral("127.0.0.65")));
    }

    // A route change while a request runs: the request finishes on the old
    // client; the next one opens a connection of its own.
    void routeChangeKeepsRequestsUnderWay()
    {
        KeepAliveServer server;
        Fixture f;
        f.up = false;
        f.key = QStringLiteral("idle/no tunnel");
        QCOMPARE(runTask(f.transport->send(get(server.url()))).body, QByteArray("ok"));
        QCOMPARE(runTask(f.transport->send(get(server.url()))).body, QByteArray("ok"));
        QCOMPARE(server.connections.size(), 1); // within one state the connection is reused

        // A new state while idle: the old connection is not reused.
        f.key = QStringLiteral("connecting/no tunnel");
        QCOMPARE(runTask(f.transport->send(get(server.url()))).body, QByteArray("ok"));
        QCOMPARE(server.connections.size(), 2);

        // A new state while a request runs: it still gets its answer.
        server.delayMs = 300;
        auto underWay = SharedFuture<HttpResponse>::fromTask(f.transport->send(get(server.url())));
        QVERIFY(waitUntil([&] { return server.requests == 4; }));
        f.key = QStringLiteral("connected/tunnel");
        server.delayMs = 0;
        QCOMPARE(runTask(f.transport->send(get(server.url()))).body, QByteArray("ok"));
        QCOMPARE(runTask(underWay.task()).body, QByteArray("ok"));
        QCOMPARE(server.connections.size(), 3);
    }
};

QTEST_GUILESS_MAIN(TestApiHttpTransport)
#include "tst_api_http_transport.moc"
