// One sealed exchange: what reaches the server, how each outer failure is
// turned into an API error, and that no secret reaches a log line.

#include "fakes/envelope_peer.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_api/hpke_transport.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QTest>

#include <malloc.h>

#include <atomic>
#include <cstring>

// glibc's own entry point, for the free() below to hand each block on to.
extern "C" void __libc_free(void *block);

using namespace lumaris;
using namespace lumaris::api;
using namespace lumaris::api::testing;
using lumaris::testing::runTask;

namespace {

// A secret as the test keeps it: every byte XOR kMask, so that the test's own
// copy never looks like the secret.
struct MaskedSecret {
    static constexpr char kMask = char(0xa5);
    QByteArray masked;

    static MaskedSecret of(const QByteArray &secret)
    {
        MaskedSecret s{secret};
        for (char &c : s.masked)
            c = char(c ^ kMask);
        return s;
    }
};

// Set while a FreedSecretWatch lives; read by free() from any thread.
std::atomic<const QList<MaskedSecret> *> g_watched{nullptr};
std::atomic<int> g_unwiped{0};

bool holds(const unsigned char *data, size_t size, const QByteArray &masked)
{
    const size_t n = size_t(masked.size());
    if (n == 0 || size < n)
        return false;
    const auto first = static_cast<unsigned char>(masked[0] ^ MaskedSecret::kMask);
    for (size_t i = 0; i + n <= size; ++i) {
        const void *hit = std::memchr(data + i, first, size - n - i + 1);
        if (!hit)
            return false;
        i = size_t(static_cast<const unsigned char *>(hit) - data);
        size_t j = 1;
        while (j < n && data[i + j] == static_cast<unsigned char>(masked[qsizetype(j)] ^ MaskedSecret::kMask))
            ++j;
        if (j == n)
            return true;
    }
    return false;
}

// Catches secrets whose memory is released without being overwritten: while
// a watch lives, every block handed to free() (by Qt, OpenSSL or anyone) is
// searched for the watched secrets before it goes. One watch at a time.
class FreedSecretWatch {
public:
    explicit FreedSecretWatch(QList<MaskedSecret> secrets) : m_secrets(std::move(secrets))
    {
        g_unwiped.store(0);
        g_watched.store(&m_secrets, std::memory_order_release);
    }
    ~FreedSecretWatch() { g_watched.store(nullptr, std::memory_order_release); }
    FreedSecretWatch(const FreedSecretWatch &) = delete;
    FreedSecretWatch &operator=(const FreedSecretWatch &) = delete;

    // Blocks released so far that still held a watched secret.
    int unwipedReleases() const { return g_unwiped.load(); }

private:
    QList<MaskedSecret> m_secrets;
};

const QString kDevice = QStringLiteral("mg:SECRETDEVICE42");

HpkeTransport transportWith(std::shared_ptr<EnvelopePoster> poster, Clock &clock = systemClock())
{
    return HpkeTransport(std::move(poster), devFleetKey(), devIdentity(), [] { return std::optional<QString>(kDevice); },
                         clock);
}

ApiRequest get(const QString &path) { return ApiRequest{QStringLiteral("GET"), path, {}, std::nullopt}; }
ApiRequest post(const QString &path, const QByteArray &body) { return ApiRequest{QStringLiteral("POST"), path, {}, body}; }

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
        // A GET may be carried again; anything else files something and may not.
        QCOMPARE(poster->lastRepeatable, std::optional<bool>(true));
        runTask(t.send(QUrl(QStringLiteral("http://127.0.0.1:18080")), post(QStringLiteral("/v1/tickets"), "{}")));
        QCOMPARE(poster->lastRepeatable, std::optional<bool>(false));
    }

    // The request's secrets (the AEAD key and the exporter secret) are
    // overwritten on every way out, not only after an answer was opened:
    // no block holding them is released as it is.
    void secretsGoOnEveryPath_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("answer opened") << "answer";
        QTest::newRow("outer 502") << "502";
        QTest::newRow("time-out") << "timeout";
        QTest::newRow("connection reset") << "reset";
        QTest::newRow("forged answer") << "forged";
    }
    void secretsGoOnEveryPath()
    {
        QFETCH(QString, ending);
        // The watch does see a block released with a secret in it, and only that.
        QByteArray secret(32, '\0');
        for (int i = 0; i < 32; ++i)
            secret[i] = char(i * 7 + 1);
        {
            FreedSecretWatch check({MaskedSecret::of(secret)});
            QByteArray unwiped = secret;
            unwiped.detach();
            unwiped = QByteArray();
            QCOMPARE(check.unwipedReleases(), 1);
            QByteArray wiped = secret;
            wiped.detach();
            wipe(wiped);
            wiped.squeeze();
            wiped = QByteArray();
            QCOMPARE(check.unwipedReleases(), 1);
        }
        wipe(secret);

        std::optional<FreedSecretWatch> watch;
        auto poster = std::make_shared<FakePoster>([&](const OpenedRequest &r) -> PostResult {
            // The peer derives the same key and exporter secret, or it could
            // not open the envelope nor seal an answer the client opens.
            watch.emplace(QList<MaskedSecret>{MaskedSecret::of(r.key), MaskedSecret::of(r.exporterSecret)});
            if (ending == QLatin1String("timeout"))
                throw HttpError(HttpFailure::timeout, QStringLiteral("timed out"), true);
            if (ending == QLatin1String("reset"))
                throw HttpError(HttpFailure::receiveFailed, QStringLiteral("Connection reset by peer"), true);
            if (ending == QLatin1String("502"))
                return PostResult{502, {}};
            if (ending == QLatin1String("forged"))
                return PostResult{200, QByteArray(96, 'x')};
            return frameAnswer(r, 200, "{}");
        });
        auto t = transportWith(poster);
        try {
            runTask(t.send(QUrl(QStringLiteral("http://127.0.0.1:1")), post(QStringLiteral("/v1/usage"), "{}")));
            QCOMPARE(ending, QStringLiteral("answer"));
        } catch (const ApiException &) {
            QVERIFY(ending != QLatin1String("answer"));
        }
        QVERIFY(watch);
        QCOMPARE(watch->unwipedReleases(), 0);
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
            QCoro::Task<PostResult> post(QUrl, QByteArray, Duration, qint64, bool) override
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

// Every free() of this test program passes here; it allocates nothing.
extern "C" void free(void *block)
{
    if (const QList<MaskedSecret> *watched = g_watched.load(std::memory_order_acquire); watched && block) {
        const auto *data = static_cast<const unsigned char *>(block);
        const size_t size = malloc_usable_size(block);
        for (const MaskedSecret &s : *watched) {
            if (holds(data, size, s.masked)) {
                g_unwiped.fetch_add(1, std::memory_order_relaxed);
                break;
            }
        }
    }
    __libc_free(block);
}

QTEST_GUILESS_MAIN(TestHpkeTransport)
#include "tst_hpke_transport.moc"
