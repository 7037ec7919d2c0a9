// One sealed exchange: what reaches the server, how each outer failure is
// turned into an API error, and that no secret reaches a log line.

#include "fakes/envelope_peer.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_api/hpke_transport.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::api;
using namespace lumaris::api::testing;
using lumaris::testing::runTask;

namespace {

const QString kDevice = QStringLiteral("mg:SECRETDEVICE42");

HpkeTransport transportWith(std::shared_ptr<EnvelopePoster> poster, Clock &clock = systemClock())
{
    return HpkeTransport(std::move(poster), devFleetKey(), devIdentity(), [] { return std::optional<QString>(kDevice); },
                         clock);
}

ApiRequest get(const QString &path) { return ApiRequest{QStringLiteral("GET"), path, {}, std::nullopt}; }

} // namespace

class TestHpkeTransport : public QObject {
    Q_OBJECT

    lumaris::testing::LogCapture *m_log = nullptr;

private slots:
    void init() { m_log = new lumaris::testing::LogCapture; }
    void cleanup()
    {
        const auto leaked = m_log->recordContaining({devPsk(), kDevice});
        QVERIFY2(!leaked, qPrintable(leaked.value_or(QString())));
        delete m_log;
    }

    void exchange()
    {
        OpenedRequest seen;
        auto poster = std::make_shared<FakePoster>([&](const OpenedRequest &r) {
            seen = r;
            return frameAnswer(r, 202, "{\"ok\":true}");
        });
        auto t = transportWith(poster);
        ApiRequest req = get(QStringLiteral("/v1/c/abc/DE"));
        req.query.insert(QStringLiteral("restart"), QStringLiteral("1"));
        const auto answer = runTask(t.send(QUrl(QStringLiteral("http://user:pw@127.0.0.1:18080/ignored?q=1")), req));
        QCOMPARE(answer.status, 202);
        QCOMPARE(answer.body, QByteArray("{\"ok\":true}"));
        QCOMPARE(poster->lastUrl, QUrl(QStringLiteral("http://127.0.0.1:18080/1/x")));
        QCOMPARE(poster->lastMaxBytes, qint64(kMaxResponseEnvelope));
        QCOMPARE(seen.method, QStringLiteral("GET"));
        QCOMPARE(seen.path, QStringLiteral("/v1/c/abc/DE?restart=1"));
        QCOMPARE(seen.form, quint8(2));
        QCOMPARE(seen.deviceId, std::optional<QString>(kDevice));
        QVERIFY(!m_log->messages().join('\n').contains(QStringLiteral("pw@")));
    }

    void outerFailures_data()
    {
        QTest::addColumn<int>("outerStatus");
        QTest::addColumn<int>("failure"); // -1: none, else HttpFailure
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("requestSent");
        QTest::newRow("outer 403") << 403 << -1 << false << "ApiStatusException: envelope rejected" << false;
        QTest::newRow("outer 502") << 502 << -1 << false << "ApiStatusException: envelope rejected" << false;
        QTest::newRow("timeout after sending") << 0 << int(HttpFailure::timeout) << true
                                               << "ApiTransportException: timeout after 8s" << true;
        QTest::newRow("refused") << 0 << int(HttpFailure::connectFailed) << false
                                 << "ApiTransportException: HttpError(connectFailed): refused" << false;
        QTest::newRow("broke while receiving") << 0 << int(HttpFailure::receiveFailed) << true
                                               << "ApiTransportException: HttpError(receiveFailed): refused" << true;
        QTest::newRow("answer too large") << 0 << int(HttpFailure::tooLarge) << true
                                          << "ApiParseException: response too large" << false;
    }

    void outerFailures()
    {
        QFETCH(int, outerStatus);
        QFETCH(int, failure);
        QFETCH(bool, sent);
        QFETCH(QString, text);
        QFETCH(bool, requestSent);
        auto poster = std::make_shared<FakePoster>([&](const OpenedRequest &r) -> PostResult {
            if (failure >= 0)
                throw HttpError(HttpFailure(failure), QStringLiteral("refused"), sent);
            return PostResult{outerStatus, sealAnswer(r, encodeResponseFrame(200, "OK", "{}"))};
        });
        auto t = transportWith(poster);
        try {
            runTask(t.send(QUrl(QStringLiteral("http://127.0.0.1:1")), get(QStringLiteral("/v1/config"))));
            QFAIL("no error");
        } catch (const ApiException &e) {
            QCOMPARE(e.toString(), text);
            if (auto *s = dynamic_cast<const ApiStatusException *>(&e))
                QCOMPARE(s->status(), outerStatus);
            if (auto *tr = dynamic_cast<const ApiTransportException *>(&e)) {
                QCOMPARE(tr->requestSent(), requestSent);
                QVERIFY(tr->cause());
            }
        }
        if (outerStatus)
            QVERIFY(m_log->contains(
                QStringLiteral("envelope to http://127.0.0.1:1 rejected with outer status %1").arg(outerStatus)));
        if (failure == int(HttpFailure::timeout))
            QVERIFY(m_log->contains(QStringLiteral("envelope to http://127.0.0.1:1: timeout after 8s")));
    }

    // A poster that never answers is ended by the transport's own limit.
    void hangingPosterTimesOut()
    {
        class Hanging final : public EnvelopePoster {
        public:
            QCoro::Task<PostResult> post(QUrl, QByteArray, Duration, qint64) override
            {
                co_await Promise<void>().future();
                co_return PostResult{};
            }
        };
        lumaris::testing::FakeClock clock;
        auto t = transportWith(std::make_shared<Hanging>(), clock);
        auto f = SharedFuture<InnerResponse>::fromTask(t.send(QUrl(QStringLiteral("http://127.0.0.1:1")), get(QStringLiteral("/v1/ping"))));
        clock.advance(std::chrono::seconds(17));
        QVERIFY(f.isReady());
        QVERIFY_THROWS_EXCEPTION(ApiTransportException, f.value());
    }

    void argumentErrorsBeforeSending()
    {
        auto poster = std::make_shared<FakePoster>([](const OpenedRequest &r) { return frameAnswer(r, 200, "{}"); });
        auto t = HpkeTransport(poster, devFleetKey(), devIdentity(), [] { return std::optional<QString>(QStringLiteral("bad")); });
        QVERIFY_THROWS_EXCEPTION(ArgumentError, runTask(t.send(QUrl(QStringLiteral("http://127.0.0.1:1")), get(QStringLiteral("/v1/config")))));
        auto t2 = transportWith(poster);
        QVERIFY_THROWS_EXCEPTION(ArgumentError, runTask(t2.send(QUrl(QStringLiteral("http://127.0.0.1:1")), get(QStringLiteral("v1/config")))));
        QCOMPARE(poster->posts, 0);
    }
};

QTEST_GUILESS_MAIN(TestHpkeTransport)
#include "tst_hpke_transport.moc"
