// The inner request record, the envelope header, sealing, and every fault of
// an answer envelope and its frame.

#include "fakes/envelope_peer.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_api/envelope.h>

#include <lumaris_base/errors.h>
#include <test_support.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::api;
using namespace lumaris::api::testing;

// Tests both directions of the envelope. The client code seals and opens, and the fake peer from
// envelope_peer.h plays the server, so a change to the wire format has to be made on both sides to
// keep these passing.
class TestEnvelope : public QObject {
    Q_OBJECT

private slots:
    void encodingForms()
    {
        // Form 1 has no device id: the form byte, a one-byte method length, a two-byte path length
        // and a four-byte body length, high byte first. "/v1/config" is 10 characters, hence 000a,
        // and the empty body still writes its four zero bytes.
        const InnerRequest plain(QStringLiteral("GET"), QStringLiteral("/v1/config"), {}, std::nullopt);
        QCOMPARE(plain.encode(), QByteArray::fromHex("01") + "\x03" "GET" + QByteArray::fromHex("000a") + "/v1/config"
                                     + QByteArray::fromHex("00000000"));

        // A device id switches the record to form 2 and goes last, behind a two-byte length:
        // "mg:ABCDEFGH12" is 13 characters, hence 000d.
        const InnerRequest withDevice(QStringLiteral("POST"), QStringLiteral("/v1/usage"), "{}",
                                      QStringLiteral("mg:ABCDEFGH12"));
        const QByteArray e = withDevice.encode();
        QCOMPARE(quint8(e[0]), quint8(2));
        QVERIFY(e.endsWith(QByteArray::fromHex("000d") + "mg:ABCDEFGH12"));
        QVERIFY(e.contains(QByteArray::fromHex("00000002") + "{}"));
    }

    void innerPath()
    {
        ApiRequest r{QStringLiteral("GET"), QStringLiteral("/v1/c/s/DE"), {}, std::nullopt};
        // With no query the path stays bare, without a trailing question mark.
        QCOMPARE(innerPathOf(r), QStringLiteral("/v1/c/s/DE"));
        r.query.insert(QStringLiteral("restart"), QStringLiteral("1"));
        QCOMPARE(innerPathOf(r), QStringLiteral("/v1/c/s/DE?restart=1"));
        // The & inside the value must become %26, or the server would read a second parameter
        // there.
        r.query = {{QStringLiteral("a b"), QStringLiteral("x&y")}};
        QCOMPARE(innerPathOf(r), QStringLiteral("/v1/c/s/DE?a%20b=x%26y"));
    }

    // Lengths are mostly one past the limit that limitsAccepted() shows to be allowed, for
    // instance 17 against 16 for the method. An empty text column means that just the argument
    // name is compared.
    void refusedArguments_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("bodyLength");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        const QString ok = QStringLiteral("/v1/config");
        // The prefix counts towards the length: 3 + 8190 is 8193, one more than the longest id
        // accepted.
        QTest::newRow("device too long") << "GET" << ok << 0 << (QStringLiteral("mg:") + QString(8190, QLatin1Char('a')))
                                         << "device" << "Invalid argument (device): invalid device id: \"<redacted>\"";
        QTest::newRow("device prefix") << "GET" << ok << 0 << "xx:ABCDEFGH12" << "device"
                                       << "Invalid argument (device): invalid device id: \"<redacted>\"";
        QTest::newRow("device short") << "GET" << ok << 0 << "hw:abcdefg" << "device"
                                      << "Invalid argument (device): invalid device id: \"<redacted>\"";
        QTest::newRow("device, line feed") << "GET" << ok << 0 << "mg:ABCDEFGH12\n" << "device"
                                           << "Invalid argument (device): invalid device id: \"<redacted>\"";
        QTest::newRow("method 17") << QString(17, QLatin1Char('G')) << ok << 0 << QString() << "method" << QString();
        QTest::newRow("method empty") << QString() << ok << 0 << QString() << "method" << QString();
        QTest::newRow("relative path") << "GET" << "v1/config" << 0 << QString() << "path"
                                       << "Invalid argument (path): must be an absolute path: \"v1/config\"";
        QTest::newRow("path 4097") << "GET" << (QStringLiteral("/") + QString(4096, QLatin1Char('p'))) << 0 << QString()
                                   << "path" << QString();
        QTest::newRow("body 65537") << "POST" << ok << 65537 << QString() << "body"
                                    << "Invalid argument (body): exceeds 65536: 65537";
    }

    void refusedArguments()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(int, bodyLength);
        QFETCH(QString, device);
        QFETCH(QString, name);
        QFETCH(QString, text);
        try {
            // The checks run in the constructor, so building the temporary is the whole test. An
            // empty device column stands for no device at all, not for an empty id.
            InnerRequest(method, path, QByteArray(bodyLength, 'x'),
                         device.isEmpty() ? std::nullopt : std::optional<QString>(device));
            QFAIL("accepted");
        } catch (const ArgumentError &e) {
            QCOMPARE(e.name(), name);
            if (!text.isEmpty())
                QCOMPARE(e.toString(), text);
            // The id must not reach the error text, which may end up in a log; the expected texts
            // have <redacted> in its place.
            if (!device.isEmpty())
                QVERIFY(!e.toString().contains(device));
        }
    }

    // The largest values that must still pass: 16 for the method, 4096 for the path with its
    // slash, 65536 for the body and 8 + 8184 = 8192 for the device id. A throw here leaves the
    // slot and fails the test.
    void limitsAccepted()
    {
        InnerRequest(QString(16, QLatin1Char('G')), QStringLiteral("/") + QString(4095, QLatin1Char('p')),
                     QByteArray(65536, 'x'), QStringLiteral("android:") + QString(8184, QLatin1Char('a')));
    }

    void header()
    {
        // Key id 1, three two-byte suite ids, then the platform, system and version, each behind
        // its length byte. The literals are split because "\x03app" would take the a as one more
        // hex digit of the escape.
        QCOMPARE(envelopeHeader(devFleetKey(), devIdentity()),
                 QByteArray::fromHex("01002000010002") + "\x03" "app" "\x03" "win" "\x06" "0.1.12");
    }

    void sealOpensAtTheFleet()
    {
        const InnerRequest r(QStringLiteral("GET"), QStringLiteral("/v1/config"), {}, QStringLiteral("dc:ABCDEFGH"));
        // The same request is sealed twice: the clear header is equal, but the envelopes must
        // differ because each seal makes its own ephemeral key.
        const auto a = sealRequest(devFleetKey(), devIdentity(), r);
        const auto b = sealRequest(devFleetKey(), devIdentity(), r);
        const QByteArray header = envelopeHeader(devFleetKey(), devIdentity());
        QVERIFY(a.envelope.startsWith(header));
        QVERIFY(b.envelope.startsWith(header));
        QVERIFY(a.envelope != b.envelope);
        // Encryption adds a fixed 48 bytes to header and record: the 32-byte enc and the 16-byte
        // tag.
        QCOMPARE(a.envelope.size(), header.size() + 32 + r.encode().size() + 16);
        auto opened = openRequest(a.envelope);
        QVERIFY(opened);
        QCOMPARE(opened->plaintext, r.encode());
        QCOMPARE(opened->deviceId, std::optional<QString>(QStringLiteral("dc:ABCDEFGH")));

        // The answer to a is not an answer to b.
        const QByteArray answer = sealAnswer(*opened, encodeResponseFrame(201, "Created", "{\"x\":1}"));
        const ResponseFrame f = openResponse(a, answer);
        QCOMPARE(f.status, 201);
        QCOMPARE(f.reason, QStringLiteral("Created"));
        QCOMPARE(f.body, QByteArray("{\"x\":1}"));
        // The answer key comes from the exporter secret and enc of one request. b has its own, so
        // it derives another key and the tag does not match.
        QVERIFY_THROWS_EXCEPTION(ApiParseException, openResponse(b, answer));
    }

    // Each frame is sealed correctly, so decryption succeeds and the fault is found in the frame
    // itself. An empty message marks the frame that must be accepted.
    void answerFaults_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty body ok") << encodeResponseFrame(204, "", "") << QString();
        QTest::newRow("version 2") << encodeResponseFrame(200, "OK", "{}", 2) << "frame version";
        QTest::newRow("status 99") << encodeResponseFrame(99, "", "") << "malformed response frame";
        QTest::newRow("status 1000") << encodeResponseFrame(1000, "", "") << "malformed response frame";
        QTest::newRow("trailing byte") << encodeResponseFrame(200, "OK", "{}") + "x" << "malformed response frame";
        QTest::newRow("reason not ascii") << encodeResponseFrame(200, "\xc3\xa9", "") << "malformed response frame";
        // The length field still says 2 while one byte is left, so the reader has to compare it
        // with what remains before it takes the body.
        QByteArray shortBody = encodeResponseFrame(200, "OK", "{}");
        shortBody.chop(1);
        QTest::newRow("body longer than left") << shortBody << "truncated frame";
        QTest::newRow("no status") << QByteArray("\x01", 1) << "truncated frame";
        QTest::newRow("nothing") << QByteArray() << "truncated frame";
    }

    void answerFaults()
    {
        QFETCH(QByteArray, frame);
        QFETCH(QString, message);
        const InnerRequest r(QStringLiteral("GET"), QStringLiteral("/v1/ping"), {}, std::nullopt);
        const auto sealed = sealRequest(devFleetKey(), devIdentity(), r);
        const auto opened = openRequest(sealed.envelope);
        try {
            openResponse(sealed, sealAnswer(*opened, frame));
            // Reached when nothing was thrown, which is right just for the row without a message.
            QVERIFY(message.isEmpty());
        } catch (const ApiParseException &e) {
            QCOMPARE(e.message(), message);
            // The path stays empty because a frame fault belongs to no JSON field.
            QCOMPARE(e.path(), QString());
        }
    }

    void envelopeFaults()
    {
        const InnerRequest r(QStringLiteral("GET"), QStringLiteral("/v1/ping"), {}, std::nullopt);
        const auto sealed = sealRequest(devFleetKey(), devIdentity(), r);
        // Gives the message of the parse fault, or an empty string if the answer opened.
        auto message = [&](const QByteArray &answer) {
            try {
                openResponse(sealed, answer);
            } catch (const ApiParseException &e) {
                return e.message();
            }
            return QString();
        };
        // The capture has to exist before the calls whose log lines are looked up below.
        lumaris::testing::LogCapture log;
        // 48 bytes is the least an answer can have, a 32-byte salt and a 16-byte tag. 47 is
        // refused by its length, while 48 gets as far as decryption and fails there.
        QCOMPARE(message(QByteArray(47, 'x')), QStringLiteral("response envelope too short"));
        QCOMPARE(message(QByteArray(48, 'x')), QStringLiteral("response envelope failed authentication"));
        QVERIFY(log.messages(QStringLiteral("lumaris_api.hpke"))
                    .contains(QStringLiteral("response envelope failed authentication (48 bytes)")));
        // One byte over the maximum gives the size message and not the authentication one, so the
        // limit is applied before any decryption.
        QCOMPARE(message(QByteArray(kMaxResponseEnvelope + 1, 'x')), QStringLiteral("response too large"));
    }
};

QTEST_GUILESS_MAIN(TestEnvelope)
#include "tst_envelope.moc"
