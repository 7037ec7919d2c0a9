// What an error report may carry: addresses, links, queries and personal
// data are scrubbed out of every text, C++ names are left alone, and reports
// made of network trouble are dropped.

#include "reporting/error_reporting.h"
#include "reporting/report_scrubber.h"

#include "bypass/bypass_errors.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/http_client.h>

#include <QtTest>

#include <cerrno>

using namespace lumaris;
using namespace lumaris::app;

// Each slot ending in _data fills a table, and the slot named before that suffix runs once per
// row, passing the row's text to one scrubbing function and comparing the result exactly. The last
// two tests build whole ReportEvent objects and send them through filterReportEvent, which returns
// either a scrubbed copy or nothing when the report is dropped. The list of secrets set by
// setReportSecrets outlives a single test, so cleanup resets it.
class TestReportScrubber : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after every test function and data row, even when a check failed and
    // returned early. Without it the secrets lambda of everyPartOfAReportIsScrubbed would still be
    // set for the tests that follow.
    void cleanup() { setReportSecrets({}); }
    void addresses_data();
    void addresses();
    void ipv6Texts_data();
    void ipv6Texts();
    void routes_data();
    void routes();
    void reportTexts_data();
    void reportTexts();
    void everyPartOfAReportIsScrubbed();
    void networkNoise_data();
    void networkNoise();
};

// The rows come in pairs of near misses: a text that must change beside a similar one that must
// come back untouched, so loosening or tightening the match breaks one of them.
void TestReportScrubber::addresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("scrubbed");
    auto row = [](const char *name, const char *text, const char *scrubbed) {
        QTest::newRow(name) << QString::fromUtf8(text) << QString::fromUtf8(scrubbed);
    };
    row("dotted", "connect to 192.168.1.20 failed", "connect to <ip> failed");
    // 999 is above the octet limit of 255. The text must stay whole, so a match may not start
    // inside the number either, which would give 9<ip> from 99.1.1.1.
    row("not a quad: 999", "999.1.1.1", "999.1.1.1");
    row("not a quad: three parts", "1.2.3", "1.2.3");
    // Only the address goes; the port stays readable in the report.
    row("with a port", "host 10.0.0.1:8080 refused", "host <ip>:8080 refused");
    // Four numbers joined by dashes count as an address too, as host names often carry them. The
    // words around them stay.
    row("dashed in a name", "ip-10-0-0-1.example", "ip-<ip>.example");
    row("a date", "2024-01-15", "2024-01-15");
    // Of five dashed numbers the last four, 2-3-4-5, are replaced and the leading "1-" is kept.
    row("five dashed", "1-2-3-4-5", "1-<ip>");
    row("after a percent escape", "%2010.1.2.3", "%20<ip>");
    row("link-local", "fe80::1", "<ip>");
    row("documentation", "2001:db8::ff00:42:8329", "<ip>");
    // The IPv6 text and its IPv4 tail form one address, so one marker is expected and not
    // "::ffff:<ip>".
    row("mapped v4 once", "::ffff:192.0.2.1", "<ip>");
    row("one colon", "12:34", "12:34");
    // Three groups with single colons are neither eight full groups nor a shortened address, so
    // clock times survive.
    row("a time", "10:20:30", "10:20:30");
    // "4x" is no hex group, so the address ends one group earlier: fe80::1:2:3 is replaced and
    // ":4x" stays.
    row("glued to a word", "fe80::1:2:3:4x", "<ip>:4x");
    row("empty", "", "");
    // C++ names are no addresses ("d::" and "e::" are valid IPv6 texts).
    row("std::string", "std::string", "std::string");
    row("QFile::open", "QFile::open failed", "QFile::open failed");
    row("qualified call", "lumaris::api::ApiClient::call", "lumaris::api::ApiClient::call");
    // "addr" is no hex group, so the address begins after its colon. Taking the whole run of
    // letters and colons as one candidate would find it invalid and leave the address in.
    row("after a word and a colon", "addr:fe80::1", "addr:<ip>");
    row("in brackets", "[2001:db8::1]:443", "[<ip>]:443");
    row("two in a row", "from 10.0.0.1 to 2001:db8::2", "from <ip> to <ip>");
}

void TestReportScrubber::addresses()
{
    QFETCH(QString, text);
    QFETCH(QString, scrubbed);
    QCOMPARE(scrubIpAddresses(text), scrubbed);
}

// isIpv6Text judges a complete text, unlike scrubIpAddresses, which has to find addresses inside a
// longer one.
void TestReportScrubber::ipv6Texts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("full") << "2001:db8:0:0:0:0:0:1" << true;
    // Without "::" all eight groups must be written out.
    QTest::newRow("seven groups") << "2001:db8:0:0:0:0:1" << false;
    QTest::newRow("compressed") << "2001:db8::1" << true;
    QTest::newRow("two ::") << "1::2::3" << false;
    QTest::newRow(":::") << "1:::2" << false;
    QTest::newRow("group of five") << "12345::1" << false;
    QTest::newRow("v4 tail") << "::ffff:1.2.3.4" << true;
    // One octet over 255 in the IPv4 tail makes the whole text invalid.
    QTest::newRow("bad v4 tail") << "::ffff:1.2.3.256" << false;
    // "::" alone is a valid IPv6 address by the standard, but it also stands in C++ names, so
    // false is expected here.
    QTest::newRow("only ::") << "::" << false;
}

void TestReportScrubber::ipv6Texts()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(isIpv6Text(text), valid);
}

// Only the bare root is expected back unchanged. The app's own link keeps its scheme in the
// marker, while a page path becomes a plain <link>.
void TestReportScrubber::routes_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("scrubbed");
    QTest::newRow("root") << "/" << "/";
    QTest::newRow("import link") << QString::fromUtf8("lumaris://import?url=\u2026") << "<link:lumaris>";
    QTest::newRow("page") << "/logs" << "<link>";
}

void TestReportScrubber::routes()
{
    QFETCH(QString, route);
    QFETCH(QString, scrubbed);
    QCOMPARE(scrubRoute(route), scrubbed);
}

void TestReportScrubber::reportTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("scrubbed");
    auto row = [](const char *name, const char *text, const char *scrubbed) {
        QTest::newRow(name) << QString::fromUtf8(text) << QString::fromUtf8(scrubbed);
    };
    // The marker swallows everything up to the next space, including the web address nested in the
    // query.
    row("import link", "queued lumaris://import?url=https://p.example/a.ovpn now",
        "queued <link:lumaris> now");
    // The scheme is recognised in capitals and without the two slashes. The next row is its
    // counterpart: a second colon after the name makes it a C++ scope.
    row("reconnect link", "LUMARIS:reconnect", "<link:lumaris>");
    row("C++ name stays", "lumaris::app::Consent::accept", "lumaris::app::Consent::accept");
    row("web query", "GET https://api.example/v1/c/s1/DE?restart=1&token=abc failed",
        "GET https://api.example/v1/c/s1/DE?<redacted> failed");
    // Scrubbing must be repeatable: a text that already holds the marker comes back the same.
    row("scrubbed twice", "https://a.example/p?<redacted>", "https://a.example/p?<redacted>");
    row("no query", "https://lumaris.app/terms", "https://lumaris.app/terms");
    row("e-mail", "ticket from jane.doe+vpn@mail.example.org", "ticket from <email>");
    row("device id", "device id mg:794579ed-8278-4350-bd9b-5cb9faad37fe", "device id <device-id>");
    row("device id log form", "device id mg:7945\u2026", "device id <device-id>");
    // The block is removed across its line breaks, tags included, while the words on both sides
    // stay.
    row("key block", "bad profile <key>\nMIIEvQIBADANBg\n</key> at line 3", "bad profile <redacted> at line 3");
    row("pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", "<redacted>");
    // The host's address gets its own marker, but the query is replaced as a whole, leaving no
    // <ip> inside it.
    row("address in a query goes with it", "http://10.0.0.1/x?ip=10.0.0.2", "http://<ip>/x?<redacted>");
}

void TestReportScrubber::reportTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, scrubbed);
    QCOMPARE(scrubReportText(text), scrubbed);
}

void TestReportScrubber::everyPartOfAReportIsScrubbed()
{
    // The secrets come from a callable. Neither word has a shape that a pattern could spot, so
    // only this list can get them redacted.
    setReportSecrets([] { return QStringList{QStringLiteral("vpnuser7"), QStringLiteral("s3cret-pass")}; });
    // One text holds every kind of private data and is planted in each free-text part of the
    // event, so a single expected result serves all of them.
    const QString dirty = QStringLiteral("lumaris://import?url=https://x.example/p from 10.1.2.3 as vpnuser7 "
                                         "with s3cret-pass, mail me@home.example, https://y.example/?a=1");
    const QString clean = QStringLiteral("<link:lumaris> from <ip> as <redacted> with <redacted>, mail <email>, "
                                         "https://y.example/?<redacted>");
    ReportEvent event;
    ReportException e;
    e.type = QStringLiteral("StateError");
    e.value = dirty;
    // The number beside the text shows that values other than strings pass through with their type
    // kept.
    e.mechanismData = Json{{"detail", dirty.toStdString()}, {"count", 3}};
    event.exceptions.push_back(e);
    ReportBreadcrumb crumb;
    crumb.message = dirty;
    crumb.category = QStringLiteral("app.links");
    crumb.data = Json{{"list", Json::array({dirty.toStdString(), true})}};
    event.breadcrumbs.push_back(crumb);
    event.extra = Json{{"note", dirty.toStdString()}, {"n", 1.5}, {"none", nullptr}};
    event.tags.insert(QStringLiteral("logger"), dirty);
    // Texts sit at two depths here, directly under contexts and one object further down, so the
    // scrubbing has to descend.
    event.contexts = Json{{"qt", {{"default_route_name", "lumaris://import?url=https://x.example/p"}}},
                          {"log", {{"message", dirty.toStdString()}}},
                          {"note", dirty.toStdString()}};
    // The request is expected to vanish entirely, not to be scrubbed; z.example is searched for
    // again at the end.
    event.request = Json{{"url", "https://z.example/?q=1"}};

    const std::optional<ReportEvent> kept = filterReportEvent(event, {});
    // QVERIFY leaves the test on failure, so the dereferences below are reached only with a report
    // present.
    QVERIFY(kept);
    QVERIFY(!kept->request);
    QCOMPARE(*kept->exceptions[0].value, clean);
    QCOMPARE(jsonString(kept->exceptions[0].mechanismData["detail"]), clean);
    QCOMPARE(kept->exceptions[0].mechanismData["count"], Json(3));
    QCOMPARE(*kept->breadcrumbs[0].message, clean);
    QCOMPARE(kept->breadcrumbs[0].category, QStringLiteral("app.links"));
    QCOMPARE(jsonString(kept->breadcrumbs[0].data->at("list")[0]), clean);
    QCOMPARE(kept->breadcrumbs[0].data->at("list")[1], Json(true));
    QCOMPARE(jsonString(kept->extra["note"]), clean);
    QCOMPARE(kept->extra["n"], Json(1.5));
    QCOMPARE(kept->tags.value(QStringLiteral("logger")), clean);
    QCOMPARE(jsonString(kept->contexts["qt"]["default_route_name"]), QStringLiteral("<link:lumaris>"));
    QCOMPARE(jsonString(kept->contexts["log"]["message"]), clean);
    QCOMPARE(jsonString(kept->contexts["note"]), clean);
    // Nothing of the original survives anywhere in what would be sent.
    const QString sent = toJsonText(kept->toJson());
    // This search covers the whole serialised report, so it also catches a private text in a part
    // that has no check of its own above.
    for (const char *secret : {"10.1.2.3", "vpnuser7", "s3cret-pass", "me@home.example", "x.example/p", "a=1", "z.example"})
        QVERIFY2(!sent.contains(QString::fromLatin1(secret)), secret);
}

void TestReportScrubber::networkNoise_data()
{
    QTest::addColumn<std::exception_ptr>("error");
    QTest::addColumn<bool>("noise");
    // The exception is copied by its static type. Each row passes the concrete class, so nothing
    // is sliced off before isNetworkNoise inspects it.
    auto p = [](auto e) { return std::make_exception_ptr(e); };
    QTest::newRow("API transport") << p(api::ApiTransportException(QStringLiteral("timed out"))) << true;
    QTest::newRow("all hosts failed") << p(api::ApiAllHostsFailedException()) << true;
    // The code decides here and not the class: the same FileSystemError carrying EACCES, further
    // down, is no noise. Windows codes are given as plain numbers, so these rows also run
    // elsewhere.
    QTest::newRow("Windows reset") << p(FileSystemError(QStringLiteral("reset"), {}, 10054)) << true;
    QTest::newRow("Windows host unreachable") << p(FileSystemError(QStringLiteral("x"), {}, 1232)) << true;
    QTest::newRow("ECONNRESET socket") << p(SocketError(QStringLiteral("read"), QStringLiteral("reset"), ECONNRESET)) << true;
    QTest::newRow("ENETUNREACH socket") << p(SocketError(QStringLiteral("x"), {}, ENETUNREACH)) << true;
    HttpError aborted(HttpFailure::receiveFailed, QStringLiteral("aborted"), true);
    aborted.osErrno = ECONNABORTED;
    QTest::newRow("ECONNABORTED in HTTP") << p(aborted) << true;
    HttpError unreachable(HttpFailure::connectFailed, QStringLiteral("x"), false);
    unreachable.osErrno = EHOSTUNREACH;
    // The network error is wrapped inside BypassFailed, so the check has to look through to the
    // cause.
    QTest::newRow("bypass over EHOSTUNREACH") << p(BypassFailed(std::make_exception_ptr(unreachable))) << true;
    QTest::newRow("other errno") << p(FileSystemError(QStringLiteral("x"), {}, EACCES)) << false;
    QTest::newRow("state error") << p(StateError(QStringLiteral("bug"))) << false;
    // A timeout alone is not enough for an HttpError: with no osErrno set, the report is kept.
    QTest::newRow("HTTP without errno") << p(HttpError(HttpFailure::timeout, QStringLiteral("x"), false)) << false;
}

void TestReportScrubber::networkNoise()
{
    QFETCH(std::exception_ptr, error);
    QFETCH(bool, noise);
    QCOMPARE(isNetworkNoise(error), noise);
    // The event carries nothing but the throwable, so only the noise check can decide whether the
    // filter returns a report.
    ReportEvent event;
    event.throwable = error;
    QCOMPARE(filterReportEvent(event, {}).has_value(), !noise);
}

QTEST_GUILESS_MAIN(TestReportScrubber)
#include "tst_report_scrubber.moc"
