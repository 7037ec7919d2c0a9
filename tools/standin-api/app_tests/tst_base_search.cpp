// Base discovery for real: stand-ins on loopback with fault modes (dead,
// slow, answering with another API's envelope, presenting a certificate for
// another host, asking to be skipped, failing inside) race through the probe
// client; and a development build finds its base among several stand-ins
// at start-up.

#include "../tests/fakes/standin_world.h"

#include <app/composition_root.h>
#include <core/preferences.h>
#include <core/translations.h>
#include <discovery/base_discovery.h>
#include <discovery/probe_client.h>

#include <lumaris_api/api_client.h>
#include <test_certificates.h>
#include <test_support.h>

#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::api;
using namespace lumaris::app;
using namespace lumaris::standin;
using namespace lumaris::standin::testing;
using lumaris::testing::IssuedCertificate;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;
using lumaris::testing::TestCertificates;
using lumaris::testing::waitUntil;
using namespace std::chrono_literals;

// Each test builds its own StandinWorld, so faults and request counts do not carry over. Shared
// are the test certificates and the server with the wrong one, which the tests leave as they are.
class TestBaseSearch : public QObject {
    Q_OBJECT

    TestCertificates m_pki;
    std::unique_ptr<StandinServer> m_wrongCertificate; // HTTPS, a certificate naming another host
    QUrl m_wrongCertificateUrl;

    // The client keeps a pointer to the cache, so the cache must outlive it. The tests declare the
    // cache first, which makes it the later one to be destroyed.
    std::unique_ptr<ProbeClient> probeClient(DnsCache &cache)
    {
        ProbeClient::Options o;
        o.cache = &cache;
        // The client trusts the test authority, so the wrong certificate fails for its host name
        // and not for an unknown issuer.
        o.caFile = m_pki.caFile();
        // The co_return after the throw is never reached, but it makes the lambda a coroutine: the
        // exception then surfaces where the task is awaited, as a failed lookup would.
        o.systemResolver = [](QString host) -> QCoro::Task<QList<QHostAddress>> {
            throw hostLookupFailed(host); // every candidate here is "localhost" or a literal
            co_return QList<QHostAddress>{};
        };
        return std::make_unique<ProbeClient>(devFleetKey(), devIdentity(), std::move(o));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_pki.isValid());
        // Issued for other.lumaris.test, while the URL below says localhost: the chain verifies
        // and the name does not.
        const IssuedCertificate other = m_pki.issueServer(QStringLiteral("other"), {"other.lumaris.test"});
        m_wrongCertificate = std::make_unique<StandinServer>(Fleet::builtIn(), devSecret());
        m_wrongCertificate->useTls(other.certificate(), other.privateKey());
        const quint16 port = m_wrongCertificate->listenLoopback(0);
        // 0 would mean that listening failed.
        QVERIFY(port);
        m_wrongCertificateUrl = QUrl(QStringLiteral("https://localhost:%1").arg(port));
    }

    // The fast genuine server wins while the slow one is still answering.
    void theFastGenuineServerWins()
    {
        StandinWorld world(3);
        // The delay of 800 ms is also the bound checked after the search. Change both together, or
        // the test no longer shows that the slow server was left behind.
        world.servers[0]->setFaults(Faults::fromJson(Json{{"delay_ms", 800}}));    // slow
        world.servers[1]->setFaults(Faults::fromJson(Json{{"envelope", "forged"}})); // not ours
        const QUrl slow = world.urls[0], foreign = world.urls[1], good = world.urls[2];
        const QUrl dead = deadUrl();

        DnsCache cache;
        auto client = probeClient(cache);
        // Starts empty, so no base remembered from an earlier search can influence the race.
        MemoryPreferences preferences;
        QList<QUrl> handedOver;
        std::optional<SearchReport> report;
        // The good server stands last among the five, so winning cannot come from its place in the
        // list.
        BaseDiscovery discovery({dead, slow, foreign, m_wrongCertificateUrl, good}, preferences,
                                [&](const QList<QUrl> &hosts) { handedOver = hosts; },
                                [&](const SearchReport &r) { report = r; },
                                [&client](QUrl url) { return client->probe(std::move(url)); });
        // The capture has to exist before the search runs, or the line checked below would be
        // missed.
        LogCapture log;
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(runTask(discovery.ensureBase()));
        QVERIFY2(elapsed.elapsed() < 800, "the slow server was not waited for");
        // The hand-over holds the winner alone, not the winner followed by the other candidates.
        QCOMPARE(handedOver, QList<QUrl>{good});
        QCOMPARE(report->result.winner->host, good);
        QCOMPARE(report->result.candidateCount, 5);
        // The text is matched up to "(start, ", so the rest of the line may vary.
        QVERIFY(log.messages(QStringLiteral("app.base")).join('\n').contains(QStringLiteral("base server %1 (start, ").arg(good.toString())));
        QCOMPARE(preferences.getString(QStringLiteral("base.last")), std::optional<QString>(good.toString()));
        // The genuine server was pinged once, inside the envelope.
        QCOMPARE(world.servers[2]->stats()["paths"]["/v1/ping"].get<int>(), 1);
    }

    void nothingGenuine()
    {
        StandinWorld world(3);
        // Each candidate fails in its own way, which gives each count below the value 1: the dead
        // URL is refused, this one is notOurs, the next is skip, the inner 503 is httpStatus, and
        // the last is certHostMismatch.
        world.servers[0]->setFaults(Faults::fromJson(Json{{"envelope", "forged"}}));
        world.servers[1]->setFaults(Faults::fromJson(Json{{"ping_ok", false}, {"ping_skip", true}}));
        world.servers[2]->setFaults(Faults::fromJson(Json{{"inner_status", 503}}));
        DnsCache cache;
        auto client = probeClient(cache);
        MemoryPreferences preferences;
        // No callbacks are given for the hand-over and the report; the outcome is read from
        // status() and the log.
        BaseDiscovery discovery({deadUrl(), world.urls[0], world.urls[1], world.urls[2], m_wrongCertificateUrl},
                                preferences, {}, {}, [&client](QUrl url) { return client->probe(std::move(url)); });
        LogCapture log;
        QVERIFY(!runTask(discovery.ensureBase()));
        QCOMPARE(discovery.status(), BaseStatus::exhausted);
        const QStringList warnings = log.messages(QStringLiteral("app.base"));
        // One warning sums up the whole search, instead of one for each failed candidate.
        QCOMPARE(warnings.size(), 1);
        const QString line = warnings[0];
        QVERIFY2(line.startsWith(QStringLiteral("no base server: {")) && line.endsWith(QLatin1Char('}')), qPrintable(line));
        // The counts are searched for one at a time, so their order within the braces does not
        // matter.
        for (const char *count : {"refused: 1", "notOurs: 1", "skip: 1", "httpStatus: 1", "certHostMismatch: 1"})
            QVERIFY2(line.contains(QLatin1String(count)), qPrintable(line));
        // A failed search must not leave a remembered base behind.
        QVERIFY(!preferences.getString(QStringLiteral("base.last")));
    }

    // Start-up after consent: the base servers in force race, and the API
    // client is left with the one that answered genuinely.
    void startUpFindsTheBase()
    {
        StandinWorld world(2);
        world.servers[0]->setFaults(Faults::fromJson(Json{{"envelope", "forged"}}));
        const QUrl good = world.urls[1];
        QTemporaryDir home;
        StartupState state;
        state.engine = std::make_unique<QQmlApplicationEngine>();
        state.translations = std::make_unique<Translations>();
        runTask(state.translations->initialise(QLocale(QStringLiteral("en"))));
        ComposeOptions options;
        options.preferencesFile = home.filePath(QStringLiteral("preferences.ini"));
        // The file name is a parameter, not a capture: a coroutine copies its parameters into its
        // frame, while captures live in the lambda object, a temporary here. runTask() ends with
        // this Preferences object gone, before composeApp() opens the same file.
        runTask([](QString file) -> QCoro::Task<> {
            const std::unique_ptr<Preferences> preferences = co_await openPreferences(file);
            co_await preferences->setString(QStringLiteral("consent"),
                                            QStringLiteral(R"({"version":5,"accepted_at":"2026-01-01T00:00:00.000Z"})"));
        }(*options.preferencesFile));
        // One dead, one forged, one genuine. The forged one does answer, so an answer alone must
        // not be enough to win.
        options.baseServers = QList<QUrl>{deadUrl(), world.urls[0], good};
        options.helper.port = deadUrl().port();
        runTask(composeApp(state, std::move(options)));

        // The search may still be running when composeApp() returns, so its status is polled.
        QVERIFY(waitUntil([&] { return state.baseDiscovery->status() == BaseStatus::found; }));
        // The client was given three servers and must be left with one.
        QCOMPARE(state.api->hosts().hosts(), QList<QUrl>{good});
        QCOMPARE(state.preferences->getString(QStringLiteral("base.last")), std::optional<QString>(good.toString()));
        // The country list's calls went to that server.
        QVERIFY(waitUntil([&] { return world.servers[1]->stats()["paths"].contains("/v1/config"); }));
        // Checked after the genuine server has seen /v1/config, so the call has been made by now
        // and its absence here means something.
        QVERIFY(!world.servers[0]->stats()["paths"].contains("/v1/config"));
    }
};

QTEST_MAIN(TestBaseSearch)
#include "tst_base_search.moc"
