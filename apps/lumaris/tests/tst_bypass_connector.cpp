// The bypass connector: address by address within the budget, each attempt
// bound to the uplink and given its share; a bind error drops the uplink and
// says the bypass is unavailable; an attempt that sent the request is final.
// First with attempts the test watches, then for real on loopback, where a
// failed TLS handshake moves on to the next address.

#include "fakes/doh_standin.h"
#include "fakes/fake_uplink.h"

#include "bypass/bypass_connector.h"
#include "bypass/bypass_errors.h"

#include <fake_clock.h>
#include <test_certificates.h>
#include <test_support.h>

#include <QSslConfiguration>
#include <QtTest>

#include <cerrno>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::testing;
using namespace std::chrono_literals;

namespace {

const QString kHost = QStringLiteral("api.lumaris.test");

struct Seen {
    QString pinned;
    QString source;
    QString device;
    Duration connectLimit{0};
};

// Attempts that fail or answer as a script says, and move the clock on by
// the time each one takes.
struct ScriptedAttempts {
    FakeClock *clock = nullptr;
    QList<Seen> seen;
    // Per attempt: an error to raise (none: answer 200) and the time it takes.
    QList<std::pair<std::optional<HttpError>, Duration>> script;

    BypassConnector::Attempt attempt()
    {
        return [this](std::shared_ptr<HttpClient>, HttpRequest r, std::optional<CancelToken>) -> QCoro::Task<HttpResponse> {
            seen << Seen{r.pinnedAddresses.value(0), r.sourceAddress, r.bindDevice, r.connectTimeout};
            const auto step = script.value(seen.size() - 1);
            clock->advance(step.second);
            if (step.first)
                throw *step.first;
            HttpResponse response;
            response.status = 200;
            co_return response;
        };
    }
};

HttpError failure(HttpFailure kind, int osErrno, bool sent = false)
{
    HttpError e(kind, QStringLiteral("scripted"), sent);
    e.osErrno = osErrno;
    return e;
}

HttpRequest request(const QString &url = QStringLiteral("https://api.lumaris.test/1/x"))
{
    HttpRequest r;
    r.method = "POST";
    r.url = QUrl(url);
    r.body = "envelope";
    r.timeout = 10s;
    return r;
}

QString bypassFailureText(QCoro::Task<HttpResponse> task)
{
    try {
        runTask(std::move(task));
    } catch (const std::exception &e) {
        return describeError(e);
    }
    return QStringLiteral("answered");
}

} // namespace

class TestBypassConnector : public QObject {
    Q_OBJECT

    // A connector over the fake uplink eth0 (192.0.2.10), whose DNS cache
    // knows two addresses of the API's host.
    struct Fixture {
        FakeClock clock;
        FakeUplinkWorld uplink;
        DnsCache cache{clock};
        ScriptedAttempts attempts;
        std::unique_ptr<BypassConnector> connector;
        std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();

        explicit Fixture(QStringList addresses = {"198.51.100.1", "198.51.100.2"})
        {
            attempts.clock = &clock;
            QList<QHostAddress> list;
            for (const QString &a : addresses)
                list << QHostAddress(a);
            cache.put(kHost, list);
            connector = std::make_unique<BypassConnector>(cache, uplink.platform({}, attempts.attempt()), clock);
        }
        QCoro::Task<HttpResponse> send(Duration budget = 3s, std::optional<CancelToken> cancel = std::nullopt)
        {
            return connector->send(client, request(), budget, cancel);
        }
    };

private slots:
    // Each address gets the budget left divided by the addresses left.
    void budgetIsSharedAcrossAddresses()
    {
        Fixture f;
        f.attempts.script = {{failure(HttpFailure::connectFailed, ECONNREFUSED), 500ms},
                             {failure(HttpFailure::timeout, 0), 2500ms}};
        const QString got = bypassFailureText(f.send());
        QCOMPARE(got, QStringLiteral("bypass failed (before sending): HttpError(timeout): scripted"));
        QCOMPARE(f.attempts.seen.size(), 2);
        QCOMPARE(f.attempts.seen[0].pinned, QStringLiteral("api.lumaris.test:443:198.51.100.1"));
        QCOMPARE(f.attempts.seen[0].connectLimit, Duration(1500ms));
        QCOMPARE(f.attempts.seen[1].pinned, QStringLiteral("api.lumaris.test:443:198.51.100.2"));
        QCOMPARE(f.attempts.seen[1].connectLimit, Duration(2500ms));
        for (const Seen &s : f.attempts.seen) {
            QCOMPARE(s.source, QStringLiteral("192.0.2.10"));
            QCOMPARE(s.device, QStringLiteral("eth0"));
        }
    }

    void firstAnswerWins()
    {
        Fixture f;
        f.attempts.script = {{failure(HttpFailure::certificateRejected, 0), 10ms}, {std::nullopt, 10ms}};
        QCOMPARE(runTask(f.send()).status, 200);
        QCOMPARE(f.attempts.seen.size(), 2);
    }

    void bindErrorsDropTheUplink_data()
    {
        QTest::addColumn<int>("osErrno");
        QTest::addColumn<QString>("why");
        QTest::newRow("address gone") << EADDRNOTAVAIL << "Cannot assign requested address";
        QTest::newRow("device gone") << ENODEV << "No such device";
        QTest::newRow("network unreachable") << ENETUNREACH << "Network is unreachable";
        QTest::newRow("network down") << ENETDOWN << "Network is down";
        QTest::newRow("host unreachable") << EHOSTUNREACH << "No route to host";
    }

    void bindErrorsDropTheUplink()
    {
        QFETCH(int, osErrno);
        QFETCH(QString, why);
        Fixture f;
        f.attempts.script = {{failure(HttpFailure::connectFailed, osErrno), 1ms}};
        QCOMPARE(bypassFailureText(f.send()), QStringLiteral("bypass unavailable: uplink eth0 192.0.2.10: ") + why);
        QCOMPARE(f.attempts.seen.size(), 1);
        // The uplink is scanned again at the next request.
        const int questions = f.uplink.routes->questions;
        f.attempts.script = {};
        f.attempts.seen.clear();
        QCOMPARE(runTask(f.send()).status, 200);
        QCOMPARE(f.uplink.routes->questions, questions + 1);
    }

    // Once the request may have reached the server, its error is final.
    void aSentRequestIsNotRetried()
    {
        Fixture f;
        f.attempts.script = {{failure(HttpFailure::receiveFailed, ECONNRESET, true), 10ms}};
        QCOMPARE(bypassFailureText(f.send()), QStringLiteral("HttpError(receiveFailed): scripted"));
        QCOMPARE(f.attempts.seen.size(), 1);
    }

    void nothingToTry()
    {
        {
            Fixture f;
            QCOMPARE(bypassFailureText(f.send(0s)),
                     QStringLiteral("bypass failed (before sending): TimeoutException after 0:00:00.000000: bypass: "
                                    "connect budget spent"));
            QCOMPARE(f.attempts.seen.size(), 0);
        }
        {
            Fixture f;
            f.uplink.routes->routes.clear();
            QCOMPARE(bypassFailureText(f.send()), QStringLiteral("bypass unavailable: no physical uplink"));
        }
        {
            Fixture f;
            CancelToken closed;
            closed.cancel(QStringLiteral("the HTTP client was closed"));
            QCOMPARE(bypassFailureText(f.send(3s, closed)), QStringLiteral("CancelledException: the HTTP client was closed"));
            QCOMPARE(f.attempts.seen.size(), 0);
        }
    }

    // For real: the first address fails its TLS handshake, the second
    // answers; loopback servers are reached without binding.
    void tlsFailureMovesOnForReal()
    {
        TestCertificates pki;
        TestCertificates stranger; // a CA the client does not trust
        QVERIFY(pki.isValid() && stranger.isValid());
        const IssuedCertificate good = pki.issueServer(QStringLiteral("good"), {kHost});
        const IssuedCertificate bad = stranger.issueServer(QStringLiteral("bad"), {kHost});
        QSslConfiguration goodTls = QSslConfiguration::defaultConfiguration();
        goodTls.setLocalCertificate(good.certificate());
        goodTls.setPrivateKey(good.privateKey());
        QSslConfiguration badTls = goodTls;
        badTls.setLocalCertificate(bad.certificate());
        badTls.setPrivateKey(bad.privateKey());

        DohStandin first(QHostAddress(QStringLiteral("127.0.0.1")), badTls);
        DohStandin second(QHostAddress(QStringLiteral("127.0.0.2")), goodTls, first.serverPort());
        QVERIFY(first.isListening() && second.isListening());
        second.body = "hello";

        FakeUplinkWorld uplink;
        DnsCache cache;
        cache.put(kHost, {QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("127.0.0.2"))});
        BypassConnector connector(cache, uplink.platform());
        const auto client = connector.httpClient(3s);
        HttpRequest r = request(QStringLiteral("https://%1:%2/1/x").arg(kHost).arg(first.serverPort()));
        r.caFile = pki.caFile();
        const HttpResponse response = runTask(client->send(r));
        QCOMPARE(response.status, 200);
        QCOMPARE(response.body, QByteArray("hello"));
        QCOMPARE(response.remoteAddress, QStringLiteral("127.0.0.2"));
        QCOMPARE(first.requests, 0);
        QCOMPARE(second.requests, 1);
    }
};

QTEST_GUILESS_MAIN(TestBypassConnector)
#include "tst_bypass_connector.moc"
