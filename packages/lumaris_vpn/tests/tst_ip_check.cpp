// IP checks: the echo parser, the budget split, error texts, and real HTTPS
// echo services on loopback with a throw-away CA.

#include "fakes/echo_services.h"

#include <lumaris_vpn/ip_check.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::vpn;
using namespace lumaris::vpn::testing;
using lumaris::testing::FakeClock;
using lumaris::testing::runTask;

namespace {

const char *kTrace = "fl=12f\nh=1.1.1.1\nip=203.0.113.7\nts=1767225600.1\nvisit_scheme=https\n";

// Builds numbered URLs for the two lists. They are never contacted, since the tests that use them
// replace the sender; they serve to tell the endpoints apart in the error texts.
IpCheckEndpoints fakeEndpoints(int literal, int hostname)
{
    IpCheckEndpoints e;
    for (int i = 0; i < literal; ++i)
        e.literal << QStringLiteral("https://192.0.2.%1/cdn-cgi/trace").arg(i + 1);
    for (int i = 0; i < hostname; ++i)
        e.hostname << QStringLiteral("https://echo%1.example/").arg(i + 1);
    return e;
}

// A sender that never touches the network: each request fails as scripted,
// taking its time on the manual clock; the timeouts it was given are kept.
struct ScriptedSender {
    FakeClock *clock = nullptr;
    QList<Duration> timeouts;
    QList<QUrl> urls;
    std::function<HttpResponse(const HttpRequest &)> answer; // may throw HttpError
    Duration takes{-1};                                        // -1: the whole timeout

    // The returned function keeps a pointer to this object, so the object has to stay in place
    // until the check has ended. The lambda is no coroutine itself: it passes the pointer and the
    // request on to send(), so the running task does not depend on the lambda's captures.
    IpCheckSender sender()
    {
        return [this](HttpRequest r, std::optional<CancelToken>) -> QCoro::Task<HttpResponse> {
            return send(this, std::move(r));
        };
    }
    // Static, with the request taken by value: both parameters are then kept in the coroutine's
    // own frame and stay valid while it runs.
    static QCoro::Task<HttpResponse> send(ScriptedSender *self, HttpRequest r)
    {
        self->timeouts << r.timeout;
        self->urls << r.url;
        // The clock moves before the answer is given, so the check sees this time as spent even
        // when the answer is an exception.
        self->clock->advance(self->takes.count() < 0 ? r.timeout : self->takes);
        // An exception thrown by the script is stored in the task and comes out where the task is
        // awaited, as it would from a real sender.
        co_return self->answer(r);
    }
};

} // namespace

class TstIpCheck : public QObject {
    Q_OBJECT
private slots:
    void parseEcho_data()
    {
        QTest::addColumn<QString>("body");
        // An empty text stands for no address.
        QTest::addColumn<QString>("ip");
        QTest::newRow("trace lines") << QString::fromLatin1(kTrace) << "203.0.113.7";
        QTest::newRow("echo with LF") << "203.0.113.7\n" << "203.0.113.7";
        QTest::newRow("blanks and CRLF") << "  198.51.100.2 \r\n" << "198.51.100.2";
        // Only IPv4 counts: a valid IPv6 address is treated like no answer.
        QTest::newRow("ipv6") << "2001:db8::1\n" << QString();
        QTest::newRow("group above 255") << "999.1.1.1" << QString();
        // A bad address does not end the search; the parser goes on to the next line.
        QTest::newRow("invalid then valid") << "ip=256.0.0.1\n10.0.0.1" << "10.0.0.1";
        // The address has to stand alone on its line, apart from blanks or the ip= key; it is not
        // picked out of surrounding text.
        QTest::newRow("html") << "<b>203.0.113.7</b>" << QString();
        QTest::newRow("empty") << "" << QString();
        QTest::newRow("four digits") << "1234.1.1.1" << QString();
    }
    void parseEcho()
    {
        QFETCH(QString, body);
        QFETCH(QString, ip);
        QCOMPARE(parseEchoIp(body).value_or(QString()), ip);
    }

    void budgetSplit_data()
    {
        QTest::addColumn<int>("budgetMs");
        QTest::addColumn<int>("endpoints");
        QTest::addColumn<int>("eachMs");
        // An even share would be 2 s, but an endpoint gets at least 3 s when the budget allows it,
        // even though four of them then no longer fit.
        QTest::newRow("8s over 4") << 8000 << 4 << 3000;
        QTest::newRow("20s over 4") << 20000 << 4 << 5000;
        QTest::newRow("8s over 2") << 8000 << 2 << 4000;
        // The share of 1 s would be raised to 3 s, but the timeout cannot exceed the whole budget,
        // so it stays at 2 s.
        QTest::newRow("2s over 2") << 2000 << 2 << 2000;
        QTest::newRow("6s over 2") << 6000 << 2 << 3000;
        // 7999 / 2 is rounded down to whole milliseconds.
        QTest::newRow("7.9s over 2") << 7999 << 2 << 3999;
    }
    void budgetSplit()
    {
        QFETCH(int, budgetMs);
        QFETCH(int, endpoints);
        QFETCH(int, eachMs);
        QCOMPARE(perEndpointTimeout(std::chrono::milliseconds(budgetMs), endpoints), Duration(std::chrono::milliseconds(eachMs)));
    }

    void budgetRunsOutAcrossEndpoints_data()
    {
        QTest::addColumn<int>("budgetMs");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("takesMs"); // -1: every endpoint times out
        QTest::addColumn<QList<int>>("timeoutsMs");
        // After two timeouts 2 s remain, less than the usual 3 s, so the third endpoint gets just
        // those. Nothing is left for the fourth, which is not asked and leaves no error entry.
        QTest::newRow("8s any: 3, 3, then the 2 left") << 8000 << int(IpCheckMode::any) << -1 << QList<int>{3000, 3000, 2000};
        QTest::newRow("20s any: 5 each") << 20000 << int(IpCheckMode::any) << -1 << QList<int>{5000, 5000, 5000, 5000};
        // The first endpoint may use the full 2 s but fails after 1.5 s, which leaves 500 ms for
        // the second.
        QTest::newRow("2s literal: all, then the rest") << 2000 << int(IpCheckMode::literal) << 1500 << QList<int>{2000, 500};
        // Unused time does not raise the next timeout: 7.9 s remain after the first failure, yet
        // the second endpoint still gets 4 s.
        QTest::newRow("8s hostname: 4 each") << 8000 << int(IpCheckMode::hostname) << 100 << QList<int>{4000, 4000};
    }
    void budgetRunsOutAcrossEndpoints()
    {
        QFETCH(int, budgetMs);
        QFETCH(int, mode);
        QFETCH(int, takesMs);
        QFETCH(QList<int>, timeoutsMs);
        FakeClock clock;
        ScriptedSender s;
        s.clock = &clock;
        s.takes = takesMs < 0 ? Duration(-1) : Duration(std::chrono::milliseconds(takesMs));
        s.answer = [](const HttpRequest &) -> HttpResponse {
            throw HttpError(HttpFailure::timeout, QStringLiteral("Operation timed out"), true);
        };
        // Two of each kind, so the mode decides how many are asked: four for any, two for literal
        // or hostname.
        IpCheckEndpoints e = fakeEndpoints(2, 2);
        e.sender = s.sender();
        const auto r = runTask(runIpCheck(e, std::chrono::milliseconds(budgetMs), IpCheckMode(mode), std::nullopt, clock));
        QList<int> got;
        for (auto t : s.timeouts)
            got << int(wholeMillis(t));
        QCOMPARE(got, timeoutsMs);
        QVERIFY(!r.ip);
        QCOMPARE(r.errors.size(), timeoutsMs.size());
        // For a timeout only the word itself is kept; the detail text of the exception does not
        // appear.
        QCOMPARE(r.errors.first(), s.urls.first().toString() + QStringLiteral(": timeout"));
        const int each = takesMs < 0 ? 0 : takesMs;
        qint64 spent = 0;
        for (int t : timeoutsMs)
            spent += takesMs < 0 ? t : each;
        // The reported time is read from the clock, not from the timeouts. In the literal row it
        // is 2 x 1500 = 3000 ms, more than the budget, because the scripted sender does not obey
        // the 500 ms it was given.
        QCOMPARE(r.ms, spent);
    }

    void errorTexts_data()
    {
        // The enum is stored as an int and cast back in the test, so it needs no metatype of its
        // own.
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("text");
        const QString url = QStringLiteral("https://echo1.example/");
        QTest::newRow("dns") << int(HttpFailure::dnsFailed) << "Could not resolve host: echo1.example"
                             << url + ": Could not resolve host: echo1.example (dns)";
        // The kind of failure says connect, but the detail text shows a failed lookup, so the
        // entry is still marked as dns.
        QTest::newRow("lookup in a socket error") << int(HttpFailure::connectFailed) << "Failed host lookup"
                                                  << url + ": Failed host lookup (dns)";
        QTest::newRow("refused") << int(HttpFailure::connectFailed) << "Connection refused" << url + ": Connection refused";
        // Handshake and certificate failures share the "tls" prefix, which replaces the name of
        // the failure kind.
        QTest::newRow("tls") << int(HttpFailure::tlsFailed) << "handshake failure" << url + ": tls handshake failure";
        QTest::newRow("certificate") << int(HttpFailure::certificateRejected) << "unable to get local issuer certificate"
                                     << url + ": tls unable to get local issuer certificate";
        QTest::newRow("timeout") << int(HttpFailure::timeout) << "Operation timed out" << url + ": timeout";
        // Kinds without a wording of their own fall back to the general form, which names the
        // kind.
        QTest::newRow("other io") << int(HttpFailure::protocol) << "bad header"
                                  << url + ": HttpError(protocol): bad header";
    }
    void errorTexts()
    {
        QFETCH(int, failure);
        QFETCH(QString, detail);
        QFETCH(QString, text);
        FakeClock clock;
        ScriptedSender s;
        s.clock = &clock;
        // Comes back below as the 10ms in the text of the result.
        s.takes = 10ms;
        s.answer = [&](const HttpRequest &) -> HttpResponse { throw HttpError(HttpFailure(failure), detail, false); };
        IpCheckEndpoints e = fakeEndpoints(0, 1);
        e.sender = s.sender();
        const auto r = runTask(runIpCheck(e, 8s, IpCheckMode::hostname, std::nullopt, clock));
        QCOMPARE(r.errors, QStringList{text});
        QCOMPARE(r.toString(), QStringLiteral("none (10ms: %1)").arg(text));
    }

    // Just HttpError is turned into an entry in the error list. Another exception points to a
    // programming error and has to reach the caller, not pass for an unreachable service.
    void otherFailuresPassOn()
    {
        FakeClock clock;
        ScriptedSender s;
        s.clock = &clock;
        s.answer = [](const HttpRequest &) -> HttpResponse { throw StateError(QStringLiteral("bug")); };
        IpCheckEndpoints e = fakeEndpoints(1, 0);
        e.sender = s.sender();
        QVERIFY_THROWS_EXCEPTION(StateError, runTask(runIpCheck(e, 8s, IpCheckMode::any, std::nullopt, clock)));
    }

    void resultForms()
    {
        // The fields are filled by position: address, the URL that gave it, the errors so far,
        // milliseconds. A success keeps the errors of endpoints that failed before it.
        IpCheckResult ok{QStringLiteral("203.0.113.7"), QStringLiteral("https://x/"), {QStringLiteral("a: timeout")}, 12};
        QCOMPARE(ok.toString(), QStringLiteral("203.0.113.7 via https://x/ (12ms)"));
        QCOMPARE(QString::fromStdString(ok.toJson().dump()),
                 QStringLiteral("{\"ip\":\"203.0.113.7\",\"via\":\"https://x/\",\"ms\":12,\"errors\":[\"a: timeout\"]}"));
        IpCheckResult none{std::nullopt, std::nullopt, {QStringLiteral("a: timeout"), QStringLiteral("b: status 500")}, 7};
        QCOMPARE(none.toString(), QStringLiteral("none (7ms: a: timeout; b: status 500)"));
        // A missing address is written as null, while an empty via and an empty error list are
        // left out altogether.
        QCOMPARE(QString::fromStdString(IpCheckResult{}.toJson().dump()), QStringLiteral("{\"ip\":null,\"ms\":0}"));
        QCOMPARE(IpCheckEndpoints::standard().urls(IpCheckMode::any).size(), 4);
    }

    void realEchoServices()
    {
        TestPki pki;
        QVERIFY2(pki.isValid(), qPrintable(pki.error()));
        // One service for each kind of answer: a trace body, an address of the wrong family, a
        // server error and a plain echo.
        EchoService trace(pki, kTrace);
        EchoService ipv6(pki, "2001:db8::1\n");
        EchoService broken(pki, "oops", 500);
        EchoService echo(pki, "198.51.100.9\n");

        IpCheckEndpoints e;
        e.caFile = pki.caFile();
        e.literal = {QStringLiteral("https://127.0.0.1:%1/cdn-cgi/trace").arg(trace.port()),
                     QStringLiteral("https://127.0.0.1:%1/cdn-cgi/trace").arg(broken.port())};
        e.hostname = {QStringLiteral("https://%1:%2/").arg(kEchoHostA).arg(ipv6.port()),
                      QStringLiteral("https://%1:%2/").arg(kEchoHostB).arg(echo.port())};
        // Entries of the form host:port:address send the two host names to loopback without a real
        // lookup, while the URLs keep their names.
        e.pinnedAddresses = {QStringLiteral("%1:%2:127.0.0.1").arg(kEchoHostA).arg(ipv6.port()),
                             QStringLiteral("%1:%2:127.0.0.1").arg(kEchoHostB).arg(echo.port())};

        auto literal = runTask(runIpCheck(e, 8s, IpCheckMode::literal));
        QCOMPARE(literal.ip, std::optional<QString>(QStringLiteral("203.0.113.7")));
        QCOMPARE(literal.via, std::optional<QString>(e.literal.first()));
        QVERIFY(literal.errors.isEmpty());
        QCOMPARE(broken.hits(), 0); // the first answer ends the check

        auto byName = runTask(runIpCheck(e, 8s, IpCheckMode::hostname));
        QCOMPARE(byName.ip, std::optional<QString>(QStringLiteral("198.51.100.9")));
        // A reply with status 200 but no IPv4 address counts as a failure and is reported by its
        // status; the check then moves on to the second host.
        QCOMPARE(byName.errors, QStringList{e.hostname.first() + QStringLiteral(": status 200")});

        // With these bodies no endpoint yields an IPv4 address, so the any mode has to walk
        // through all four. The error list shows the order: literal endpoints first, then host
        // names.
        trace.setBody("ip=2001:db8::5\n");
        echo.setBody("999.0.0.1\n");
        auto none = runTask(runIpCheck(e, 8s, IpCheckMode::any));
        QVERIFY(!none.ip);
        QCOMPARE(none.errors, (QStringList{e.literal[0] + ": status 200", e.literal[1] + ": status 500",
                                           e.hostname[0] + ": status 200", e.hostname[1] + ": status 200"}));
    }

    void realFailures()
    {
        TestPki pki;
        QVERIFY2(pki.isValid(), qPrintable(pki.error()));
        EchoService untrusted(pki, "203.0.113.7");
        SilentService silent;
        const quint16 closed = closedPort();

        IpCheckEndpoints e; // no test CA: the echo's certificate is not trusted
        e.literal = {QStringLiteral("https://127.0.0.1:%1/").arg(untrusted.port()),
                     QStringLiteral("https://127.0.0.1:%1/").arg(closed)};
        // The silent service has to come last. With 900 ms for three endpoints each may use the
        // whole budget, so in first place it would take all the time and the other two would not
        // be asked. The list is named for host names, but this URL holds an address and needs no
        // lookup.
        e.hostname = {QStringLiteral("https://127.0.0.1:%1/").arg(silent.port())};
        QElapsedTimer t;
        t.start();
        const auto r = runTask(runIpCheck(e, 900ms, IpCheckMode::any));
        QVERIFY(!r.ip);
        qInfo() << r.toString();
        QCOMPARE(r.errors.size(), 3);
        QVERIFY2(r.errors[0].startsWith(e.literal[0] + ": tls "), qPrintable(r.errors[0]));
        // Just the start is compared, and the entry must not be marked as a lookup failure, since
        // the URL holds an address.
        QVERIFY2(r.errors[1].startsWith(e.literal[1] + ": ") && !r.errors[1].contains("(dns)"), qPrintable(r.errors[1]));
        QCOMPARE(r.errors[2], e.hostname[0] + ": timeout");
        QVERIFY(t.elapsed() < 3000); // the budget holds the check to about 0.9 s
    }

    void cancelAbortsTheRequest()
    {
        SilentService silent;
        IpCheckEndpoints e;
        e.literal = {QStringLiteral("https://127.0.0.1:%1/").arg(silent.port())};
        CancelToken token;
        // Wrapping the task in a future lets the test go on while the request is still waiting for
        // its answer.
        auto f = SharedFuture<IpCheckResult>::fromTask(runIpCheck(e, 8s, IpCheckMode::literal, token));
        // The condition is never true, so this simply waits 100 ms and gives the request time to
        // get under way before the cancel.
        lumaris::testing::waitUntil([]() { return false; }, 100);
        token.cancel(QStringLiteral("user"));
        // The limit of 2 s is well below the 8 s budget, so a request that merely ran into its own
        // timeout would not be ready in time.
        QVERIFY(lumaris::testing::waitUntil([&]() { return f.isReady(); }, 2000));
        QVERIFY(f.hasError());
        // A cancel has to surface as its own exception. Had it been handled like a network
        // failure, the future would hold a result with an error entry instead.
        QVERIFY_THROWS_EXCEPTION(CancelledException, std::rethrow_exception(f.error()));
    }
};

QTEST_GUILESS_MAIN(TstIpCheck)
#include "tst_ip_check.moc"
