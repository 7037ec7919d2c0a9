// The stand-in's side of the envelope against the client's sealing and opening.

#include "fakes/standin_world.h"

#include <standin_envelope.h>

#include <lumaris_api/api_errors.h>
#include <lumaris_api/envelope.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::standin;
using namespace lumaris::standin::testing;

class TestStandinEnvelope : public QObject {
    Q_OBJECT

private slots:
    void opensWhatTheClientSeals()
    {
        const api::InnerRequest r(QStringLiteral("POST"), QStringLiteral("/v1/usage?x=1"), "{\"a\":1}", kDeviceId);
        const auto sealed = api::sealRequest(devFleetKey(), devIdentity(), r);
        const OpenedEnvelope o = openEnvelope(sealed.envelope, devSecret());
        QCOMPARE(o.keyId, 1);
        QCOMPARE(o.platform, QStringLiteral("app"));
        QCOMPARE(o.os, QStringLiteral("win"));
        QCOMPARE(o.version, QStringLiteral("0.1.12"));
        QCOMPARE(o.method, QStringLiteral("POST"));
        QCOMPARE(o.path, QStringLiteral("/v1/usage?x=1"));
        QCOMPARE(o.body, QByteArray("{\"a\":1}"));
        QCOMPARE(o.deviceId, std::optional<QString>(kDeviceId));

        // The answer is sealed from the opened request, and the client opens it with the whole
        // result of sealRequest, not just the envelope bytes.
        const QByteArray answer = sealAnswer(o, api::encodeResponseFrame(200, "OK", "{}"));
        const api::ResponseFrame f = api::openResponse(sealed, answer);
        QCOMPARE(f.status, 200);
        QCOMPARE(f.body, QByteArray("{}"));
    }

    void refuses_data()
    {
        QTest::addColumn<int>("keyId");
        QTest::addColumn<QByteArray>("psk");
        QTest::addColumn<int>("cut");
        QTest::addColumn<QString>("reason");
        // The psk is the right one here, so the id alone has to cause the refusal.
        QTest::newRow("other key id") << 2 << QByteArray(kDefaultPskText) << 0 << "unknown key id";
        QTest::newRow("other psk") << 1 << QByteArray("ffffffffffffffffffffffffffffffff") << 0 << "authentication failed";
        QTest::newRow("cut tag") << 1 << QByteArray(kDefaultPskText) << 1 << "authentication failed";
        QTest::newRow("header only") << 1 << QByteArray(kDefaultPskText) << 200 << "header truncated";
    }

    void refuses()
    {
        QFETCH(int, keyId);
        QFETCH(QByteArray, psk);
        QFETCH(int, cut);
        QFETCH(QString, reason);
        const api::InnerRequest r(QStringLiteral("GET"), QStringLiteral("/v1/config"), {}, std::nullopt);
        QByteArray envelope = api::sealRequest(devFleetKey(), devIdentity(), r).envelope;
        // At least 7 bytes stay however large the cut: a 150-byte envelope cut by 200 loses only
        // 143.
        envelope.chop(qMin<qsizetype>(cut, envelope.size() - 7));
        FleetSecret secret = devSecret();
        secret.keyId = keyId;
        secret.psk = psk;
        try {
            openEnvelope(envelope, secret);
            QFAIL("opened");
        } catch (const EnvelopeRefused &e) {
            QCOMPARE(QString::fromUtf8(e.what()), reason);
        }
    }

    // An answer sealed for one request does not open for another.
    void answerBoundToItsRequest()
    {
        const api::InnerRequest r(QStringLiteral("GET"), QStringLiteral("/v1/ping"), {}, std::nullopt);
        const auto a = api::sealRequest(devFleetKey(), devIdentity(), r);
        // Same inputs as for a, so only what sealRequest makes afresh on each call can tell the
        // two apart.
        const auto b = api::sealRequest(devFleetKey(), devIdentity(), r);
        const QByteArray answer = sealAnswer(openEnvelope(a.envelope, devSecret()), api::encodeResponseFrame(200, "", ""));
        QVERIFY_THROWS_EXCEPTION(api::ApiParseException, api::openResponse(b, answer));
    }
};

QTEST_GUILESS_MAIN(TestStandinEnvelope)
#include "tst_standin_envelope.moc"
