// Names outside the tunnel: the JSON answer reader, the DNS cache on a
// manual clock, and the resolver against two DNS-over-HTTPS stand-ins on
// loopback addresses with certificates from the test CA.

#include "fakes/doh_standin.h"
#include "fakes/fake_uplink.h"

#include "bypass/bypass_connector.h"
#include "bypass/bypass_errors.h"
#include "bypass/dns_over_https.h"

#include <fake_clock.h>
#include <test_certificates.h>
#include <test_support.h>

#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::testing;
using namespace std::chrono_literals;

namespace {

// Tests name lookup outside the tunnel from the inside out: first the parser for JSON answers,
// then the cache, then the resolver that uses both. resolve() first tries what needs no request
// (literals, localhost, the cache), then asks two DNS-over-HTTPS servers, and last the system's
// names if the caller allows it and time is left. query() is the DNS-over-HTTPS step alone. The
// resolver tests build a World with two local TLS servers, a cache and a connector; initTestCase()
// must have filled the shared TLS settings before the first World is made.
QStringList texts(const QList<QHostAddress> &addresses)
{
    QStringList out;
    for (const QHostAddress &a : addresses)
        out << a.toString();
    return out;
}

// Runs the task and turns the exception into its description. A task that succeeds gives "no
// failure", so an unexpected success fails the caller's text comparison instead of passing unseen.
QString failureOf(QCoro::Task<QList<QHostAddress>> task)
{
    try {
        runTask(std::move(task));
    } catch (const std::exception &e) {
        return describeError(e);
    }
    return QStringLiteral("no failure");
}

} // namespace

class TestDnsOverHttps : public QObject {
    Q_OBJECT

    TestCertificates m_pki;
    QSslConfiguration m_tls;

    // Two resolvers on 127.0.0.1 and 127.0.0.2 and a connector over a fake uplink.
    struct World {
        DohStandin a;
        DohStandin b;
        FakeUplinkWorld uplink;
        DnsCache cache;
        std::unique_ptr<BypassConnector> connector;

        // The cache and the connector get the same clock, so entry ages and time limits move
        // together. The default is the real clock, for tests in which the servers' delays really
        // pass; a test of the time budget passes a FakeClock.
        World(const QSslConfiguration &tls, const QString &caFile, Clock &clock = systemClock())
            : a(QHostAddress(QStringLiteral("127.0.0.1")), tls), b(QHostAddress(QStringLiteral("127.0.0.2")), tls),
              cache(clock)
        {
            // The two servers get different paths, so a request or an error text shows which one
            // was meant. The CA file goes along because the servers' certificate is issued by the
            // test CA, which the system does not know.
            DohEndpoints endpoints{a.url(QStringLiteral("/dns-query")), b.url(QStringLiteral("/resolve")), caFile};
            connector = std::make_unique<BypassConnector>(cache, uplink.platform(endpoints), clock);
        }
        DnsOverHttpsResolver &resolver() { return connector->resolver(); }
    };

private slots:
    void initTestCase()
    {
        QVERIFY2(m_pki.isValid(), qPrintable(m_pki.error()));
        // One certificate names both loopback addresses, so both servers can share the same
        // settings.
        const IssuedCertificate server = m_pki.issueServer(QStringLiteral("doh"), {"127.0.0.1", "127.0.0.2"});
        QVERIFY(server.isValid());
        m_tls = QSslConfiguration::defaultConfiguration();
        m_tls.setLocalCertificate(server.certificate());
        m_tls.setPrivateKey(server.privateKey());
        // These settings are used by the servers only: they ask the client for no certificate. How
        // the resolver checks the servers is not changed by this.
        m_tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    }

    void parseAnswers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("addresses");
        // Builds one record of type 1, an IPv4 address record. The data is put in as it stands, so
        // rows can also pass text that is no IPv4 address.
        const auto a = [](const char *data) { return QByteArray(R"({"type":1,"data":")") + data + "\"}"; };
        // The answer holds a good record, yet a status other than 0 must discard it.
        QTest::newRow("status 3") << QByteArray(R"({"Status":3,"Answer":[)" + a("192.0.2.1") + "]}") << QStringList{};
        QTest::newRow("no status counts as 0") << QByteArray(R"({"Answer":[)" + a("192.0.2.1") + "]}")
                                               << QStringList{"192.0.2.1"};
        // The alias record (type 5) is passed over, and the repeated address is kept once, at its
        // first place.
        QTest::newRow("cname then two A, one repeated")
            << QByteArray(R"({"Status":0,"Answer":[{"type":5,"data":"edge.example."},)" + a("192.0.2.1") + "," + a("192.0.2.2")
                          + "," + a("192.0.2.1") + "]}")
            << QStringList{"192.0.2.1", "192.0.2.2"};
        // Twenty different addresses, ending in 1 to 20. The expected list stops at 16, so the
        // limit keeps the first sixteen in order and drops the rest without failing the answer.
        QByteArray twenty = R"({"Status":0,"Answer":[)";
        QStringList sixteen;
        for (int i = 1; i <= 20; ++i) {
            twenty += (i > 1 ? "," : "") + a(QByteArray("198.51.100.") + QByteArray::number(i));
            if (i <= 16)
                sixteen << QStringLiteral("198.51.100.%1").arg(i);
        }
        QTest::newRow("twenty A records give sixteen") << twenty + "]}" << sixteen;
        // Each bad record is skipped by itself and the good one at the end still counts. Skipped
        // are an IPv6 address, an address with three parts, one with 256 in it, a type given as
        // text, and data given as a number.
        QTest::newRow("not IPv4 data is skipped")
            << QByteArray(R"({"Answer":[)" + a("2001:db8::1") + "," + a("1.2.3") + "," + a("256.1.1.1") + ","
                          + R"({"type":"1","data":"192.0.2.9"},{"type":1,"data":7},)" + a("192.0.2.3") + "]}")
            << QStringList{"192.0.2.3"};
        // JSON has one number type, so 0.0 equals 0, and 1.0 and 1e0 equal 1.
        QTest::newRow("numbers written as reals")
            << QByteArray(R"({"Status":0.0,"Answer":[{"type":1.0,"data":"192.0.2.4"},{"type":1e0,"data":"192.0.2.5"}]})")
            << QStringList{"192.0.2.4", "192.0.2.5"};
        // Cutting 0.5 down to an integer would give 0, which means success; the value must be
        // compared as it is.
        QTest::newRow("a status of 0.5 is no success")
            << QByteArray(R"({"Status":0.5,"Answer":[)" + a("192.0.2.1") + "]}") << QStringList{};
        // The same for the type: 1.5 must not be cut down to 1.
        QTest::newRow("a type of 1.5 is no A record")
            << QByteArray(R"({"Answer":[{"type":1.5,"data":"192.0.2.6"},{"type":-0.0,"data":"192.0.2.7"}]})")
            << QStringList{};
        // A wrong shape gives an empty list, not an exception; the two rows below hold the parser
        // to the same for other bodies.
        QTest::newRow("answer not a list") << QByteArray(R"({"Status":0,"Answer":{}})") << QStringList{};
        QTest::newRow("not an object") << QByteArray("[1]") << QStringList{};
        QTest::newRow("not JSON") << QByteArray("<html>") << QStringList{};
    }

    void parseAnswers()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, addresses);
        // The lists are compared in order, so the parser must keep the order of the records.
        QCOMPARE(texts(parseDnsJson(body)), addresses);
    }

    void cacheLifetimeAndCapacity()
    {
        FakeClock clock;
        DnsCache cache(clock);
        const QList<QHostAddress> one{QHostAddress(QStringLiteral("192.0.2.1"))};
        cache.put(QStringLiteral("old.example"), one);
        clock.advance(24h);
        QVERIFY(cache.get(QStringLiteral("old.example"))); // exactly 24 h: still served
        // One microsecond past the limit is enough: an entry is valid up to and including 24
        // hours.
        clock.advance(1us);
        QVERIFY(!cache.get(QStringLiteral("old.example")));
        QCOMPARE(cache.size(), 0); // removed on read

        // Its age is real time: a date change does not age an entry, a
        // sleep of the machine does.
        cache.put(QStringLiteral("old.example"), one);
        // Only the date jumps here, by twice the lifetime, and the entry must survive it.
        clock.stepWall(48h);
        QVERIFY(cache.get(QStringLiteral("old.example")));
        clock.suspend(24h + 1us);
        QVERIFY(!cache.get(QStringLiteral("old.example")));

        // An empty list is not stored, so a lookup without addresses is never remembered as an
        // answer.
        cache.put(QStringLiteral("empty.example"), {});
        QCOMPARE(cache.size(), 0);
        for (int i = 0; i < 64; ++i)
            cache.put(QStringLiteral("h%1.example").arg(i), one);
        // After the loop h0 is the oldest of 64 entries. Storing it again moves it to the end and
        // leaves h1 as the oldest, so h64 pushes out h1. If a repeated put kept the old place, h0
        // would go instead.
        cache.put(QStringLiteral("h0.example"), one); // stored again: now the newest
        cache.put(QStringLiteral("h64.example"), one); // the 65th host evicts the oldest
        QCOMPARE(cache.size(), 64);
        QVERIFY(!cache.get(QStringLiteral("h1.example")));
        QVERIFY(cache.get(QStringLiteral("h0.example")));
        QVERIFY(cache.get(QStringLiteral("h64.example")));
    }

    // Literals, "localhost" and cached IPv4 answers need no request.
    void answersWithoutAsking()
    {
        World world(m_tls, m_pki.caFile());
        DnsOverHttpsResolver &r = world.resolver();
        QCOMPARE(texts(runTask(r.resolve(QStringLiteral("203.0.113.4"), 2s))), QStringList{"203.0.113.4"});
        // The name is matched without regard to case and answered with the IPv4 loopback address.
        QCOMPARE(texts(runTask(r.resolve(QStringLiteral("LOCALHOST"), 2s))), QStringList{"127.0.0.1"});
        // An IPv6 literal is refused at once; it is not sent to the resolvers as if it were a host
        // name.
        QCOMPARE(failureOf(r.resolve(QStringLiteral("2001:db8::7"), 2s)),
                 QStringLiteral("Failed host lookup: '2001:db8::7' (no IPv4 address)"));
        world.cache.put(QStringLiteral("api.lumaris.test"),
                        {QHostAddress(QStringLiteral("2001:db8::5")), QHostAddress(QStringLiteral("198.51.100.20"))});
        // Only the IPv4 part of the mixed cache entry comes back.
        QCOMPARE(texts(runTask(r.resolve(QStringLiteral("api.lumaris.test"), 2s))), QStringList{"198.51.100.20"});
        QCOMPARE(world.a.requests + world.b.requests, 0);

        // A cached entry with IPv6 addresses only does not answer: the resolvers are asked.
        world.cache.put(QStringLiteral("v6.lumaris.test"), {QHostAddress(QStringLiteral("2001:db8::6"))});
        world.a.body = DohStandin::answerWith({"198.51.100.21"});
        // The second server answers a second later, so the first one's answer decides the result.
        world.b.delayMs = 1000;
        QCOMPARE(texts(runTask(r.resolve(QStringLiteral("v6.lumaris.test"), 2s))), QStringList{"198.51.100.21"});
        QVERIFY(world.a.lastRequest.startsWith("GET /dns-query?name=v6.lumaris.test&type=A HTTP/1.1\r\n"));
        // Header names have no fixed case in HTTP, so the request is lowered before the search.
        QVERIFY(world.a.lastRequest.toLower().contains("\r\naccept: application/dns-json\r\n"));
    }

    void firstSuccessWins_data()
    {
        QTest::addColumn<int>("statusA");
        QTest::addColumn<QByteArray>("bodyA");
        QTest::addColumn<int>("delayB");
        QTest::addColumn<QByteArray>("bodyB");
        QTest::addColumn<QString>("outcome");
        // A failure does not end the query while the other server is still open: the 503 comes at
        // once, the good answer 300 ms later.
        QTest::newRow("a fails at once, b answers later")
            << 503 << QByteArray() << 300 << DohStandin::answerWith({"198.51.100.30"}) << "198.51.100.30";
        // The 503 arrives about 300 ms before the other failure and is the one reported. %1 stands
        // for the first server's port, which is known only at run time.
        QTest::newRow("both fail: the first failure is reported")
            << 503 << QByteArray() << 300 << QByteArray(R"({"Status":3})")
            << "DoH: HTTP 503 (https://127.0.0.1:%1/dns-query?name=api.lumaris.test&type=A)";
        // HTTP 200 with an empty answer list counts as a failure too, so the query goes on waiting
        // for the other server.
        QTest::newRow("no A record") << 200 << QByteArray(R"({"Status":0,"Answer":[]})") << 300 << QByteArray("{}")
                                     << "DoH: no A record (https://127.0.0.1:%1/dns-query?name=api.lumaris.test&type=A)";
    }

    void firstSuccessWins()
    {
        QFETCH(int, statusA);
        QFETCH(QByteArray, bodyA);
        QFETCH(int, delayB);
        QFETCH(QByteArray, bodyB);
        QFETCH(QString, outcome);
        World world(m_tls, m_pki.caFile());
        world.a.status = statusA;
        world.a.body = bodyA;
        world.b.delayMs = delayB;
        world.b.body = bodyB;
        QString got;
        try {
            got = texts(runTask(world.resolver().query(QStringLiteral("api.lumaris.test"), 2s))).join(',');
        } catch (const std::exception &e) {
            // Success and failure both end up as one text, so a single column can describe either
            // outcome.
            got = describeError(e);
        }
        // arg() is called only when the text has a place for the port; QString warns when there is
        // none.
        QCOMPARE(got, outcome.contains(QStringLiteral("%1")) ? outcome.arg(world.a.serverPort()) : outcome);
    }

    // An answer is refused as soon as it passes 65,536 bytes: a resolver
    // that never stops sending fails at once instead of at the time limit.
    void answersAreCappedWhileRead()
    {
        World world(m_tls, m_pki.caFile());
        // Both servers have to be endless: the query fails only when both have failed, so one
        // well-behaved server would decide the outcome.
        world.a.mode = DohStandin::Mode::endless;
        world.b.mode = DohStandin::Mode::endless;
        QElapsedTimer elapsed;
        elapsed.start();
        const QString got = failureOf(world.resolver().query(QStringLiteral("api.lumaris.test"), 2s));
        QVERIFY2(got.startsWith(QStringLiteral("DoH: answer too large")), qPrintable(got));
        // The budget is 2 s, so an end before 1.5 s cannot come from the time limit.
        QVERIFY2(elapsed.elapsed() < 1500, "the cap, not the time limit, ended the query");
    }

    void fallbackToTheSystemResolver()
    {
        World world(m_tls, m_pki.caFile());
        // Both servers fail, which leaves the system's names as the only source of an address.
        world.a.status = 502;
        world.b.status = 502;
        world.uplink.names->answers.insert(QStringLiteral("api.lumaris.test"),
                                           {QHostAddress(QStringLiteral("2001:db8::9")), QHostAddress(QStringLiteral("198.51.100.40"))});
        LogCapture log;
        // The level is lowered so that the message about the failed attempt can be captured. The
        // guard below puts it back even when a failed comparison leaves the function early.
        LogRoot::setLevel(LogLevel::fine);
        auto restore = qScopeGuard([] { LogRoot::setLevel(LogLevel::info); });
        QCOMPARE(texts(runTask(world.resolver().resolve(QStringLiteral("api.lumaris.test"), 3s))),
                 QStringList{"198.51.100.40"});
        QVERIFY(log.messages(QStringLiteral("app.bypass")).join('\n').contains(QStringLiteral("DoH for api.lumaris.test failed: DoH: HTTP 502")));
        // Nothing from DNS over HTTPS or the fallback is cached.
        QVERIFY(!world.cache.get(QStringLiteral("api.lumaris.test")));

        // Without the fallback the failure says where the lookup happened.
        QCOMPARE(failureOf(world.resolver().resolve(QStringLiteral("api.lumaris.test"), 3s, false)),
                 QStringLiteral("Failed host lookup: 'api.lumaris.test' (OS error: outside the tunnel: DoH: HTTP 502 "
                                "(https://127.0.0.1:%1/dns-query?name=api.lumaris.test&type=A))")
                     .arg(world.a.serverPort()));
        // The fallback finds the host but has only an IPv6 address for it. The error then speaks
        // of the missing IPv4 address, not of the failed HTTPS requests.
        world.uplink.names->answers.insert(QStringLiteral("v6only.lumaris.test"), {QHostAddress(QStringLiteral("2001:db8::9"))});
        QCOMPARE(failureOf(world.resolver().resolve(QStringLiteral("v6only.lumaris.test"), 3s)),
                 QStringLiteral("Failed host lookup: 'v6only.lumaris.test' (no IPv4 address)"));
    }

    // A budget the DoH attempt used up leaves nothing for the fallback.
    void budgetSpentBeforeTheFallback()
    {
        FakeClock clock;
        World world(m_tls, m_pki.caFile(), clock);
        // The delay is far longer than the test runs, so neither server answers and only the clock
        // can end the attempt.
        world.a.delayMs = 60000;
        world.b.delayMs = 60000;
        // The fallback would have an answer, so the missing lookup at the end is due to the spent
        // time and not to an unknown name.
        world.uplink.names->answers.insert(QStringLiteral("api.lumaris.test"), {QHostAddress(QStringLiteral("198.51.100.40"))});
        auto pending = SharedFuture<QList<QHostAddress>>::fromTask(
            world.resolver().resolve(QStringLiteral("api.lumaris.test"), 2s));
        // The clock moves only after both requests have arrived; otherwise the budget could run
        // out before the attempt was under way.
        QVERIFY(waitUntil([&] { return world.a.requests == 1 && world.b.requests == 1; }));
        clock.advance(2s);
        // No events are processed after advance(), so the time limit must end the lookup within
        // that call.
        QVERIFY(pending.isReady());
        QCOMPARE(failureOf(pending.task()),
                 QStringLiteral("TimeoutException after 0:00:02.000000: bypass: no address for api.lumaris.test in time"));
        QCOMPARE(world.uplink.names->lookups, 0);
    }
};

QTEST_GUILESS_MAIN(TestDnsOverHttps)
#include "tst_dns_over_https.moc"
