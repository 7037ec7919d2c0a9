// The base-server probe: how errors, certificates and addresses are judged,
// the bounded walk of a certificate's names, and real probes of stand-ins
// over HTTP and HTTPS on loopback, each fault giving its own outcome.

#include "../tests/fakes/standin_world.h"

#include <discovery/probe_client.h>

#include <lumaris_api/api_errors.h>
#include <test_certificates.h>
#include <test_support.h>

#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <cerrno>

using namespace lumaris;
using namespace lumaris::api;
using namespace lumaris::app;
using namespace lumaris::standin;
using namespace lumaris::standin::testing;
using lumaris::testing::IssuedCertificate;
using lumaris::testing::runTask;
using lumaris::testing::TestCertificates;
using namespace std::chrono_literals;

// Feeds hand-made errors, certificates and addresses to the probe's judging functions, then runs
// whole probes against loopback servers and an injected resolver. The pure checks judge at the
// fixed instant kNow, while the live ones go through probe(), which builds a new ProbeClient for
// one URL and drives its coroutine to the end. The clients share m_cache and read m_names and
// m_hang through the resolver, so nameStep resets these before each row. Declaring both metatypes
// lets std::exception_ptr and ProbeOutcome serve as columns of the data tables.
Q_DECLARE_METATYPE(std::exception_ptr)
Q_DECLARE_METATYPE(lumaris::app::ProbeOutcome)

namespace {

// A fixed instant, so that validity periods are judged the same on any day the tests run.
const Instant kNow = Instant::fromMillis(1'767'225'600'000);

// The system error is set after construction; 0 means there is none, and then the kind or the text
// has to decide.
HttpError httpError(HttpFailure kind, int osErrno, const QString &detail = QStringLiteral("failed"))
{
    HttpError e(kind, detail, false);
    e.osErrno = osErrno;
    return e;
}

// Keeps the concrete type E inside the pointer, so that the classifier can still tell the
// exception types apart when it rethrows.
template <class E> std::exception_ptr ptr(E e) { return std::make_exception_ptr(std::move(e)); }

// Both durations count away from kNow, so the defaults give a certificate valid for a day on
// either side. A negative value moves that end across kNow: notAfterIn of -1s means it expired one
// second ago.
CapturedCert cert(QStringList names, QString subject = QStringLiteral("CN=server,O=Lumaris Test"),
                  Duration notBeforeAgo = 24h, Duration notAfterIn = 24h)
{
    return CapturedCert{std::move(subject), kNow - notBeforeAgo, kNow + notAfterIn, std::move(names)};
}

// Encodes one DER element as tag, length, content; element(0x82, "a.test") gives 82 06 and the six
// letters. The length is a single byte, so content must stay at 127 bytes or less: from 128 on,
// that byte would announce a longer length form.
QByteArray element(quint8 tag, const QByteArray &content)
{
    return QByteArray(1, char(tag)) + QByteArray(1, char(content.size())) + content;
}

// A subjectAltName extension as it sits in a certificate.
QByteArray sanExtension(const QByteArray &names, bool critical = false)
{
    QByteArray out("\x06\x03\x55\x1d\x11", 5);
    // The critical flag is optional and sits between the identifier and the value, so a walk that
    // expects the value right after the identifier would miss the names.
    if (critical)
        out += QByteArray("\x01\x01\xff", 3);
    // The names are wrapped twice: a sequence of names inside an octet string, and that string
    // inside the extension's own sequence.
    return element(0x30, out + element(0x04, element(0x30, names)));
}

// The smallest certificate that holds extensions: a serial number, then the
// extensions ([3]) in its tbsCertificate.
QByteArray certificateWith(const QByteArray &extensions, const QByteArray &fieldsBefore = QByteArray("\x02\x01\x01", 3))
{
    // From the inside out: the sequence of extensions, its [3] wrapper after fieldsBefore, the
    // tbsCertificate and the certificate. Each level adds two bytes, which counts towards the 127
    // that element() can express.
    return element(0x30, element(0x30, fieldsBefore + element(0xa3, element(0x30, extensions))));
}

// Accepts connections and closes them at once: a TLS handshake that never gets a certificate.
class Slammer : public QTcpServer {
public:
    // Port 0 lets the system pick a free port, which tlsOutcomes reads back with serverPort().
    Slammer() { listen(QHostAddress::LocalHost, 0); }

protected:
    // Replaces the base handler, so nothing is queued as a pending connection and the descriptor
    // is this method's to close.
    void incomingConnection(qintptr descriptor) override
    {
        QTcpSocket s;
        s.setSocketDescriptor(descriptor);
        // Drops the connection without waiting for the client's handshake bytes, so the client
        // sees TLS fail before any certificate arrives.
        s.abort();
    }
};

} // namespace

class TestProbeClient : public QObject {
    Q_OBJECT

    TestCertificates m_pki;
    std::unique_ptr<ProbeClient> m_client;
    // Outlives the single clients, so a test can look up what a probe stored after its client is
    // gone.
    DnsCache m_cache;
    // What the injected resolver answers, by host; a host that is missing here fails to resolve.
    std::shared_ptr<QHash<QString, QList<QHostAddress>>> m_names = std::make_shared<QHash<QString, QList<QHostAddress>>>();
    // Makes the resolver wait without end, to reach the lookup limit.
    bool m_hang = false;

    // Builds a client around this object's cache, test CA and resolver. The options keep pointers
    // to the test object, so a client must not outlive it.
    std::unique_ptr<ProbeClient> client(Duration pingLimit = ProbeClient::kPingLimit)
    {
        ProbeClient::Options o;
        o.deviceId = [] { return std::optional<QString>(kDeviceId); };
        o.cache = &m_cache;
        o.caFile = m_pki.caFile();
        o.pingLimit = pingLimit;
        // Short enough to keep the hanging lookup of nameStep quick, and separate from the ping
        // limit.
        o.lookupLimit = 300ms;
        // The lambda reads m_hang and m_names when a lookup runs, not when the client is built, so
        // a test may change them up to the probe.
        o.systemResolver = [this](QString host) -> QCoro::Task<QList<QHostAddress>> {
            if (m_hang) {
                // The promise stays in the suspended coroutine and is never fulfilled, so only the
                // 300 ms lookup limit can end this wait.
                Promise<QList<QHostAddress>> never;
                const auto waiting = never.future();
                co_return co_await waiting;
            }
            if (!m_names->contains(host))
                throw hostLookupFailed(host, QStringLiteral("Name or service not known"));
            co_return m_names->value(host);
        };
        return std::make_unique<ProbeClient>(devFleetKey(), devIdentity(), std::move(o));
    }

    ProbeResult probe(const QUrl &url, Duration pingLimit = ProbeClient::kPingLimit)
    {
        // The temporary client lives until the end of this full expression, so it is still there
        // while runTask drives the coroutine that uses it.
        return runTask(client(pingLimit)->probe(url));
    }

private slots:
    // Qt Test runs this first and skips the other tests if it fails; without a valid CA the HTTPS
    // rows would fail for the wrong reason.
    void initTestCase() { QVERIFY2(m_pki.isValid(), qPrintable(m_pki.error())); }

    void classification_data()
    {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<ProbeOutcome>("outcome");
        // 0 stands for "no status", as the test compares value_or(0).
        QTest::addColumn<int>("status");
        using O = ProbeOutcome;
        QTest::newRow("ping limit") << ptr(TimeoutError(8s)) << O::timeout << 0;
        // A 5xx keeps its number whether it came from inside the envelope or from outside it.
        QTest::newRow("inner 503") << ptr(ApiStatusException(503, QStringLiteral("HTTP 503"))) << O::httpStatus << 503;
        QTest::newRow("outer 502") << ptr(ApiStatusException(502, QStringLiteral("envelope rejected"))) << O::httpStatus << 502;
        // This row and the next two throw the same type and differ only in their text. The wording
        // of these parse errors is therefore part of the rule: changing it where they are thrown
        // can turn notOurs into badAnswer.
        QTest::newRow("tag does not verify")
            << ptr(ApiParseException(QStringLiteral("response envelope failed authentication"))) << O::notOurs << 0;
        QTest::newRow("bad frame") << ptr(ApiParseException(QStringLiteral("truncated frame"))) << O::notOurs << 0;
        QTest::newRow("unreadable answer") << ptr(ApiParseException(QStringLiteral("expected object"))) << O::badAnswer << 0;
        // A refusal of this type counts as a bad answer and its 404 is not passed on, unlike the
        // 503 and 502 above.
        QTest::newRow("inner 404") << ptr(ApiHttpException(404, QStringLiteral("not here"))) << O::badAnswer << 0;
        // There is no nested cause here, so the word "timeout" in the message has to decide.
        QTest::newRow("transport's own timeout") << ptr(ApiTransportException(QStringLiteral("timeout after 8s"))) << O::timeout << 0;
        // The outer text "x" says nothing; the outcome has to come from the nested HttpError.
        QTest::newRow("transport, refused")
            << ptr(ApiTransportException(QStringLiteral("x"), ptr(httpError(HttpFailure::connectFailed, ECONNREFUSED))))
            << O::refused << 0;
        // Winsock codes are written as plain numbers, so these rows check them on every platform
        // and not just where the system uses them.
        QTest::newRow("winsock 10053") << ptr(httpError(HttpFailure::connectFailed, 10053)) << O::reset << 0;
        QTest::newRow("winsock 10065") << ptr(httpError(HttpFailure::connectFailed, 10065)) << O::noRoute << 0;
        // This code has no outcome of its own and the detail "failed" gives no hint, so the
        // general networkError is left.
        QTest::newRow("winsock 10048, no telling text") << ptr(httpError(HttpFailure::connectFailed, 10048)) << O::networkError << 0;
        // The macro takes the value of the platform that builds the test; 113 is the Linux one.
        QTest::newRow("linux 113") << ptr(httpError(HttpFailure::connectFailed, EHOSTUNREACH)) << O::noRoute << 0;
        QTest::newRow("linux 110") << ptr(httpError(HttpFailure::connectFailed, ETIMEDOUT)) << O::timeout << 0;
        QTest::newRow("reset while receiving") << ptr(httpError(HttpFailure::receiveFailed, ECONNRESET)) << O::reset << 0;
        // With a system error of 0 the failure kind alone decides, here and in the rows for
        // dnsFailed and tlsFailed.
        QTest::newRow("curl's time limit") << ptr(httpError(HttpFailure::timeout, 0)) << O::timeout << 0;
        QTest::newRow("name did not resolve") << ptr(httpError(HttpFailure::dnsFailed, 0)) << O::dnsNotFound << 0;
        QTest::newRow("lookup error") << ptr(hostLookupFailed(QStringLiteral("a.test"))) << O::dnsNotFound << 0;
        QTest::newRow("tls without certificate") << ptr(httpError(HttpFailure::tlsFailed, 0)) << O::tlsBlocked << 0;
        // A plain runtime_error carries neither kind nor code, so these last rows test the
        // fallback on telling words.
        QTest::newRow("text: handshake") << ptr(std::runtime_error("TLS handshake aborted")) << O::tlsBlocked << 0;
        QTest::newRow("text: reset") << ptr(std::runtime_error("connection reset by peer")) << O::reset << 0;
        QTest::newRow("text: nothing telling") << ptr(std::runtime_error("odd")) << O::networkError << 0;
    }

    void classification()
    {
        QFETCH(std::exception_ptr, error);
        QFETCH(ProbeOutcome, outcome);
        QFETCH(int, status);
        // No captured certificate is passed, so the TLS row cannot be judged by names or dates;
        // certificateTimes covers that path.
        const ProbeClassification c = classifyProbeError(error, std::nullopt, QStringLiteral("api.example"), kNow);
        // Comparing names rather than enum values makes a failed row print readable outcomes.
        QCOMPARE(probeOutcomeName(c.outcome), probeOutcomeName(outcome));
        QCOMPARE(c.status.value_or(0), status);
    }

    // Each certificate here is within its dates and already counts as rejected. If its name fits
    // the host, only the issuer is left to blame, so certUntrusted means "matched" in this table.
    void certificateRule_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("host");
        QTest::addColumn<ProbeOutcome>("outcome");
        using O = ProbeOutcome;
        const QString plain = QStringLiteral("O=Lumaris Test");
        // The host differs in case only, and host names compare without case.
        QTest::newRow("names the host") << QStringList{"api.example"} << plain << "API.example" << O::certUntrusted;
        QTest::newRow("names others") << QStringList{"www.example", "cdn.example"} << plain << "api.example" << O::certHostMismatch;
        // With neither names nor a CN there is nothing that could contradict the host, so this is
        // no mismatch.
        QTest::newRow("names nothing") << QStringList{} << plain << "api.example" << O::certUntrusted;
        QTest::newRow("wildcard, one label") << QStringList{"*.example.com"} << plain << "a.example.com" << O::certUntrusted;
        // The star stands for exactly one label: "a" fits in the row above, "a.b" does not, and
        // neither does the missing label of the next row.
        QTest::newRow("wildcard, two labels") << QStringList{"*.example.com"} << plain << "a.b.example.com" << O::certHostMismatch;
        QTest::newRow("wildcard, bare domain") << QStringList{"*.example.com"} << plain << "example.com" << O::certHostMismatch;
        // Here the star would have to match an empty label.
        QTest::newRow("wildcard, leading dot") << QStringList{"*.example.com"} << plain << ".example.com" << O::certHostMismatch;
        // The CN counts when there are no alternative names. The spaces around "=" and before the
        // comma must be trimmed, or the wildcard would not match.
        QTest::newRow("CN wildcard fallback") << QStringList{} << "CN = *.example.com ,O=Lumaris" << "a.example.com" << O::certUntrusted;
        QTest::newRow("CN fallback, other name") << QStringList{} << "O=Lumaris,CN=intercept.example" << "api.example"
                                                 << O::certHostMismatch;
        QTest::newRow("CN with slash form") << QStringList{} << "/O=X/CN=api.example/OU=y" << "api.example" << O::certUntrusted;
    }

    void certificateRule()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, subject);
        QFETCH(QString, host);
        QFETCH(ProbeOutcome, outcome);
        QCOMPARE(probeOutcomeName(certificateOutcome(cert(names, subject), host, kNow)), probeOutcomeName(outcome));
    }

    void certificateTimes()
    {
        // The name fits, so only the dates can decide: valid from 48 hours ago until one second
        // before kNow.
        QCOMPARE(certificateOutcome(cert({"api.example"}, {}, 48h, -1s), QStringLiteral("api.example"), kNow),
                 ProbeOutcome::certExpired);
        // The negative first duration puts the start one second after kNow.
        QCOMPARE(certificateOutcome(cert({"api.example"}, {}, -1s, 48h), QStringLiteral("api.example"), kNow),
                 ProbeOutcome::certNotYetValid);
        // Through the TLS error: a captured certificate decides.
        const auto c = classifyProbeError(ptr(httpError(HttpFailure::certificateRejected, 0)), cert({"www.example"}),
                                          QStringLiteral("api.example"), kNow);
        QCOMPARE(c.outcome, ProbeOutcome::certHostMismatch);
    }

    void subjectAltNameWalk()
    {
        // An IP address entry (tag 0x87) stands between two DNS names, so the walk must step over
        // it and go on. Its explicit length of 4 keeps the zero bytes, at which a plain literal
        // would end.
        const QByteArray names = element(0x82, "a.test") + element(0x87, QByteArray("\x7f\x00\x00\x01", 4))
            + element(0x82, "*.b.test");
        // A different extension placed first, so the walk has to compare identifiers instead of
        // taking the first one.
        const QByteArray basicConstraints = element(0x30, QByteArray("\x06\x03\x55\x1d\x13", 5) + element(0x04, "\x30\x00"));
        QCOMPARE(subjectAltNames(certificateWith(basicConstraints + sanExtension(names))),
                 (QStringList{"a.test", "*.b.test"}));
        QCOMPARE(subjectAltNames(certificateWith(sanExtension(names, true))), (QStringList{"a.test", "*.b.test"}));
        QCOMPARE(subjectAltNames(certificateWith(basicConstraints)), QStringList{}); // another extension
        // The extension's bytes elsewhere in the certificate (here in the
        // serial number) are no extension.
        const QByteArray lookalike = element(0x02, sanExtension(element(0x82, "evil.test")));
        QCOMPARE(subjectAltNames(certificateWith(basicConstraints, lookalike)), QStringList{});
        QCOMPARE(subjectAltNames(certificateWith(sanExtension(names), lookalike)), (QStringList{"a.test", "*.b.test"}));

        // Every cut gives no names instead of an error.
        const QByteArray whole = certificateWith(sanExtension(names));
        // The whole is 46 bytes and its outermost element claims 44 after the two header bytes, so
        // each shorter prefix already breaks that first length.
        for (qsizetype cut = 0; cut < whole.size(); ++cut)
            QCOMPARE(subjectAltNames(whole.left(cut)), QStringList{});
        // A length that claims more than there is, and a four-byte length form.
        QByteArray lying = whole;
        // The first 0x04 byte is the tag of the octet string around the names. Its length goes
        // from 26 to 127, far past the end of the data.
        lying[lying.indexOf(char(0x04)) + 1] = char(0x7f);
        QCOMPARE(subjectAltNames(lying), QStringList{});
        // The length is written as 84 00 00 00 05. Five bytes do follow and hold a name, yet this
        // length form must yield no names.
        QCOMPARE(subjectAltNames(certificateWith(
                     element(0x30, QByteArray("\x06\x03\x55\x1d\x11\x04\x84\x00\x00\x00\x05\x30\x03\x82\x01\x61", 16)))),
                 QStringList{});
        // An element inside that runs past its sequence ends the walk.
        QCOMPARE(subjectAltNames(certificateWith(sanExtension(element(0x82, "a.test") + QByteArray("\x82\x10", 2) + "x"))),
                 QStringList{"a.test"});

        // A real certificate of the test CA.
        const IssuedCertificate issued =
            m_pki.issueServer(QStringLiteral("walk"), {"api.lumaris.test", "*.lumaris.test", "127.0.0.1"});
        QCOMPARE(subjectAltNames(issued.certificate().toDer()), (QStringList{"api.lumaris.test", "*.lumaris.test"}));
    }

    void bogusAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("bogus");
        // Holds both ends of the ranges 172.16 to 172.31 and 100.64 to 100.127. IPv4 addresses
        // mapped into IPv6 are judged by the IPv4 address inside.
        for (const char *a : {"127.0.0.1", "::1", "169.254.3.4", "fe80::1", "224.0.0.251", "ff02::1", "0.1.2.3", "10.0.0.1",
                              "172.16.0.1", "172.31.255.255", "192.168.1.1", "100.64.0.1", "100.127.255.255", "::",
                              "fd00::1", "fc00::1", "::ffff:192.168.1.1", "::ffff:127.0.0.1"})
            QTest::newRow(a) << QString::fromLatin1(a) << true;
        for (const char *a : {"172.15.255.255", "172.32.0.1", "100.63.255.255", "100.128.0.1", "240.0.0.1", "8.8.8.8",
                              "2001:db8::1", "::ffff:8.8.8.8"})
            QTest::newRow(a) << QString::fromLatin1(a) << false;
    }

    void bogusAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, bogus);
        QCOMPARE(isBogusAddress(QHostAddress(address)), bogus);
    }

    void probesOfStandins_data()
    {
        QTest::addColumn<QByteArray>("faults");
        QTest::addColumn<ProbeOutcome>("outcome");
        QTest::addColumn<int>("status");
        using O = ProbeOutcome;
        QTest::newRow("ok") << QByteArray("{}") << O::ok << 0;
        QTest::newRow("skip") << QByteArray(R"({"ping_ok":false,"ping_skip":true})") << O::skip << 0;
        // Compare the row above: a refusal counts as skip only when the answer says so itself.
        QTest::newRow("not ok, no skip") << QByteArray(R"({"ping_ok":false})") << O::badAnswer << 0;
        QTest::newRow("foreign via") << QByteArray(R"({"ping_via":"satellite"})") << O::badAnswer << 0;
        QTest::newRow("another API's envelope") << QByteArray(R"({"envelope":"forged"})") << O::notOurs << 0;
        QTest::newRow("inner 503") << QByteArray(R"({"inner_status":503})") << O::httpStatus << 503;
        QTest::newRow("inner 404") << QByteArray(R"({"inner_status":404})") << O::badAnswer << 0;
        QTest::newRow("outer 502") << QByteArray(R"({"outer_status":502})") << O::httpStatus << 502;
        // 1500 ms is past the 1 s limit that probesOfStandins passes.
        QTest::newRow("slower than the ping limit") << QByteArray(R"({"delay_ms":1500})") << O::timeout << 0;
    }

    void probesOfStandins()
    {
        QFETCH(QByteArray, faults);
        QFETCH(ProbeOutcome, outcome);
        QFETCH(int, status);
        StandinWorld world(1);
        world.servers[0]->setFaults(Faults::fromJson(parseJson(faults)));
        const ProbeResult r = probe(world.urls[0], 1s);
        QVERIFY2(r.outcome == outcome, qPrintable(r.toString()));
        QCOMPARE(r.status.value_or(0), status);
        QCOMPARE(r.host, world.urls[0]);
        if (outcome == ProbeOutcome::ok) {
            QCOMPARE(r.ip, std::optional<QString>(QStringLiteral("127.0.0.1")));
            QCOMPARE(r.via, std::optional<PingVia>(PingVia::direct));
            // Both sides read the same machine's clock, so the offset is close to zero; 5 s leaves
            // room for a slow run.
            QVERIFY(r.clockOffset && std::chrono::abs(*r.clockOffset) < 5s);
        }
        // Only a failed ping has a message; an answer that says no has none.
        QCOMPARE(r.message.isEmpty(), outcome == ProbeOutcome::ok || faults.contains("ping_ok"));
    }

    void clockOffsetAndDeadServer()
    {
        StandinWorld world(1);
        world.servers[0]->setFaults(Faults::fromJson(Json{{"clock_offset_s", 3600}}));
        const ProbeResult ahead = probe(world.urls[0]);
        // A server clock that is ahead gives a positive offset: 3600 s is expected, with 10 s of
        // slack either way.
        QVERIFY(ahead.clockOffset && *ahead.clockOffset > 3590s && *ahead.clockOffset < 3610s);

        const ProbeResult dead = probe(deadUrl());
        QCOMPARE(dead.outcome, ProbeOutcome::refused);
        QVERIFY2(dead.toString().contains(QStringLiteral(" refused ")), qPrintable(dead.toString()));
    }

    void tlsOutcomes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<ProbeOutcome>("outcome");
        QTest::newRow("certificate for another host") << "otherHost" << ProbeOutcome::certHostMismatch;
        // This certificate names localhost and is in date, so the issuer is all that can be wrong.
        QTest::newRow("untrusted issuer") << "stranger" << ProbeOutcome::certUntrusted;
        QTest::newRow("no certificate at all") << "slam" << ProbeOutcome::tlsBlocked;
        QTest::newRow("trusted") << "good" << ProbeOutcome::ok;
    }

    void tlsOutcomes()
    {
        QFETCH(QString, kind);
        QFETCH(ProbeOutcome, outcome);
        // A second, separate CA; the client is given only the CA file of m_pki, so it cannot build
        // a chain to this one.
        TestCertificates stranger;
        IssuedCertificate issued;
        if (kind == QLatin1String("otherHost"))
            issued = m_pki.issueServer(QStringLiteral("other"), {"other.lumaris.test"});
        else if (kind == QLatin1String("stranger"))
            issued = stranger.issueServer(QStringLiteral("intercept"), {"localhost"});
        else
            issued = m_pki.issueServer(QStringLiteral("good"), {"localhost"});
        Slammer slammer;
        StandinServer server(Fleet::builtIn(), devSecret());
        server.useTls(issued.certificate(), issued.privateKey());
        const quint16 port = kind == QLatin1String("slam") ? slammer.serverPort() : server.listenLoopback(0);
        // Asks for localhost by name, because that is the name the certificate is checked against.
        const ProbeResult r = probe(QUrl(QStringLiteral("https://localhost:%1").arg(port)));
        QVERIFY2(r.outcome == outcome, qPrintable(r.toString()));
    }

    void nameStep_data()
    {
        QTest::addColumn<QStringList>("answer"); // empty with hang false: the lookup fails
        QTest::addColumn<bool>("hang");
        QTest::addColumn<ProbeOutcome>("outcome");
        // All addresses of the answer are unusable here, and the probe ends at the name step.
        QTest::newRow("only private and shared space") << QStringList{"192.168.1.1", "100.64.0.1"} << false
                                                       << ProbeOutcome::dnsBogus;
        QTest::newRow("mapped private") << QStringList{"::ffff:10.1.2.3"} << false << ProbeOutcome::dnsBogus;
        QTest::newRow("does not resolve") << QStringList{} << false << ProbeOutcome::dnsNotFound;
        QTest::newRow("slower than the lookup limit") << QStringList{} << true << ProbeOutcome::dnsTimeout;
    }

    void nameStep()
    {
        QFETCH(QStringList, answer);
        QFETCH(bool, hang);
        QFETCH(ProbeOutcome, outcome);
        // Rows run on the same test object and ask for the same host, so an answer left from an
        // earlier row would show up in this one.
        m_names->clear();
        // Without a new cache the stored address of an earlier row would break the check that a
        // failed lookup leaves nothing behind.
        m_cache = DnsCache();
        m_hang = hang;
        const QString host = QStringLiteral("api.lumaris.test");
        if (!answer.isEmpty()) {
            QList<QHostAddress> list;
            for (const QString &a : answer)
                list << QHostAddress(a);
            m_names->insert(host, list);
        }
        const ProbeResult r = probe(QUrl(QStringLiteral("https://") + host));
        QVERIFY2(r.outcome == outcome, qPrintable(r.toString()));
        if (outcome == ProbeOutcome::dnsNotFound)
            QCOMPARE(r.message, QStringLiteral("Failed host lookup: 'api.lumaris.test'"));
        // What the system resolver said without a tunnel is kept for later bypasses.
        QCOMPARE(m_cache.get(host).has_value(), !answer.isEmpty());
        m_hang = false;
    }
};

QTEST_GUILESS_MAIN(TestProbeClient)
#include "tst_probe_client.moc"
