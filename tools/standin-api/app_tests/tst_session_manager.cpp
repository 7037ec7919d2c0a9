// The session manager, its cache file and the country list against a stand-in
// on loopback: cache fallback, 410 renewal, blocks, the file's JSON.

#include "../tests/fakes/standin_world.h"

#include <session/countries_model.h>
#include <session/session_manager.h>
#include <vpn/server_supply.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace lumaris;
using namespace lumaris::api;
using namespace lumaris::app;
using namespace lumaris::standin;
using namespace lumaris::standin::testing;
using lumaris::testing::runTask;

namespace {

struct Fixture {
    StandinWorld world{1};
    QTemporaryDir dir;
    lumaris::testing::FakeClock clock;
    ApiClient client{BaseServerList(world.urls), world.transport()};
    // The store is given the address of clock, so its timed waits move only when a test advances
    // that clock.
    std::shared_ptr<SessionFileStore> store =
        std::make_shared<SessionFileStore>(dir.filePath(QStringLiteral("session.json")), FileWriteOptions{&clock});
    SessionManager sessions{client, store, clock};
    QStringList sources;
    QStringList events;

    Fixture()
    {
        // The hooks capture this, so a Fixture must stay where it was built and not be copied or
        // moved.
        sessions.hooks().configSource = [this](const QString &s) { sources << s; };
        sessions.hooks().onLifted = [this] { events << QStringLiteral("lifted"); };
        sessions.hooks().onBlocked = [this](const ApiHttpException &e) {
            events << QStringLiteral("blocked ") + apiBlockScopeName(*blockScopeOf(e));
        };
    }
    void fault(const char *json) { world.servers[0]->setFaults(Faults::fromJson(Json::parse(json))); }
};

} // namespace

class TestSessionManager : public QObject {
    Q_OBJECT

private slots:
    // Many slots check log text, so messages down to the fine level have to get through.
    void initTestCase() { LogRoot::setLevel(LogLevel::fine); }

    void fetchWritesTheCacheAndFallsBackToIt()
    {
        Fixture f;
        lumaris::testing::LogCapture log;
        const SessionSnapshot first = runTask(f.sessions.fetch());
        QCOMPARE(first.source, SessionSource::network);

        QFile file(f.store->path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const Json json = parseJson(file.readAll());
        QCOMPARE(json["version"].get<int>(), 1);
        // The clock stands still unless a test moves it, so the stored time can be compared
        // exactly.
        QCOMPARE(QString::fromStdString(json["fetched_at"].get<std::string>()), toIso8601(f.clock.now()));
        QCOMPARE(QString::fromStdString(json["config"]["session"].get<std::string>()), first.config.session);
        QCOMPARE(json["config"]["format_version"].get<int>(), 2);
        QCOMPARE(json["config"]["server_count"].get<int>(), 3);
        QVERIFY(json["config"].contains("ttl_seconds"));
        // Reading the file back must give an equal config; a field lost on writing or reading
        // would show here.
        QCOMPARE(CachedSession::fromJson(Json(json)).config, first.config);

        // The world has a single server, so one failing host already means that all hosts failed.
        f.fault(R"({"outer_status":502})");
        const SessionSnapshot fallback = runTask(f.sessions.fetch());
        QCOMPARE(fallback.source, SessionSource::cache);
        QCOMPARE(fallback.config, first.config);
        QCOMPARE(f.sources, (QStringList{QStringLiteral("network"), QStringLiteral("cache_fallback")}));
        // Still one entry after two fetches: the fallback from the cache does not report a lifted
        // block again.
        QCOMPARE(f.events, QStringList{QStringLiteral("lifted")});
        QVERIFY(log.messages(QStringLiteral("app.session"))
                    .join('\n')
                    .contains(QStringLiteral("all hosts failed; showing cached session from %1: ApiAllHostsFailedException: "
                                             "ApiStatusException: envelope rejected")
                                  .arg(toIso8601(f.clock.now()))));
    }

    void allFailedWithoutCache()
    {
        Fixture f;
        // The fault is set before the first fetch, so there is neither a file nor a session in
        // memory to fall back to.
        f.fault(R"({"outer_status":502})");
        QVERIFY_THROWS_EXCEPTION(ApiAllHostsFailedException, runTask(f.sessions.fetch()));
        QVERIFY(!f.sessions.snapshot());
    }

    void unreadableCacheIgnored_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("warning");
        // The warnings are only beginnings or parts of the log line; the test looks for them with
        // contains().
        QTest::newRow("not json") << QByteArray("{nope") << "cache ignored: invalid JSON (";
        QTest::newRow("version 2") << QByteArray(R"({"version":2})")
                                   << "cache ignored: ApiParseException: unsupported cache version (at version)";
        // Such a file once ended the app at every start.
        QTest::newRow("nested 65,000 levels")
            << QByteArray(R"({"version":1,"config":{"countries":)") + QByteArray(65000, '[') + QByteArray(65000, ']') + "}}"
            << "cache ignored: invalid JSON (JSON nested deeper than 128 levels)";
    }

    void unreadableCacheIgnored()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, warning);
        Fixture f;
        QFile file(f.store->path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        // Closing writes out the buffered content before the manager reads the file.
        file.close();
        lumaris::testing::LogCapture log;
        QVERIFY(!runTask(f.sessions.loadCached()));
        QVERIFY2(log.messages(QStringLiteral("app.session.cache")).join('\n').contains(warning),
                 qPrintable(log.messages().join('\n')));

        // Set aside before the next fetch writes a new cache.
        const QString aside = f.store->path() + QStringLiteral(".broken");
        QVERIFY(log.contains(QStringLiteral("%1 is broken; set aside as %2").arg(f.store->path(), aside)));
        // The path has to be free again, so that the next fetch can write a new cache without
        // touching the old content.
        QVERIFY(!QFile::exists(f.store->path()));
        runTask(f.sessions.fetch());
        // The same QFile object now opens the file that the fetch wrote, as it goes by path.
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(CachedSession::fromJson(parseJson(file.readAll())).config == f.sessions.snapshot()->config);
        QFile broken(aside);
        QVERIFY(broken.open(QIODevice::ReadOnly));
        // The damaged content must survive byte for byte under the new name.
        QCOMPARE(broken.readAll(), content);
    }

    // A cache that cannot be read is not replaced: this run's sessions stay
    // in memory, and the cache fallback still works from there.
    void unreadableCacheIsNeverReplaced()
    {
        Fixture f;
        const QString path = f.store->path();
        // A folder in the place of the cache file cannot be opened as a file, whatever rights the
        // test runs with. The file inside shows later whether anything replaced the folder.
        QVERIFY(QDir().mkdir(path));
        QFile inside(path + QStringLiteral("/kept"));
        QVERIFY(inside.open(QIODevice::WriteOnly));
        inside.write("user data");
        inside.close();
        lumaris::testing::LogCapture log;
        // The load is kept as a future instead of being run to its end, because the test has to
        // move the fake clock while it is pending. After 3150 ms it must have given up.
        auto cached = SharedFuture<std::optional<SessionSnapshot>>::fromTask(f.sessions.loadCached());
        f.clock.advance(3150ms);
        QVERIFY(cached.isReady());
        QVERIFY(!cached.value());
        QVERIFY2(log.messages(QStringLiteral("app.session.cache")).join('\n').contains(QStringLiteral("cache unreadable: ")),
                 qPrintable(log.messages().join('\n')));

        // Two fetches, so that the fallback below can prove it returns the latest session and not
        // the first.
        runTask(f.sessions.fetch());
        const SessionSnapshot latest = runTask(f.sessions.fetch());
        // Gives a delayed or repeated write time to happen before the folder is checked.
        f.clock.advance(10s);
        QVERIFY(QFileInfo(path).isDir());
        QVERIFY(inside.open(QIODevice::ReadOnly));
        QCOMPARE(inside.readAll(), QByteArray("user data"));
        // A leftover temporary file would mean that a write had been started.
        QVERIFY(!QFile::exists(path + QStringLiteral(".tmp")));

        f.fault(R"({"outer_status":502})");
        const SessionSnapshot fallback = runTask(f.sessions.fetch());
        QCOMPARE(fallback.source, SessionSource::cache);
        QCOMPARE(fallback.config, latest.config);
    }

    void goneSessionRenewedOnce()
    {
        Fixture f;
        lumaris::testing::LogCapture log;
        const QString first = runTask(f.sessions.fetch()).config.session;
        // Only one request under /v1/c/ gets the 410. The renewal itself asks /v1/config, which
        // this path does not cover, so it succeeds and the second try gets its answer.
        f.fault(R"({"session_gone":true,"times":1,"path":"/v1/c/"})");
        const auto answer = runTask(f.sessions.nextServer(QStringLiteral("DE"), true));
        QVERIFY(answer);
        QCOMPARE(answer->progress.attempt, 1);
        // A different id proves that the session was really renewed and not just asked with again.
        QVERIFY(f.sessions.snapshot()->config.session != first);
        QVERIFY(log.contains(QStringLiteral("session %1 gone; renewing once").arg(first)));

        // A second 410 is final.
        f.fault(R"({"session_gone":true,"path":"/v1/c/"})");
        try {
            runTask(f.sessions.nextServer(QStringLiteral("DE")));
            QFAIL("no error");
        } catch (const ApiHttpException &e) {
            // Without "times" the fault stays, so the try after the renewal fails too and its 410
            // reaches the caller instead of starting another round.
            QCOMPARE(e.status(), 410);
        }
    }

    // What the VPN controller reads and asks right after a fetch: the fetched
    // session, asked for without a second fetch.
    void supplyAsksWithTheFetchedSession_data()
    {
        QTest::addColumn<bool>("tunnel");
        QTest::newRow("direct") << false;
        QTest::newRow("through the tunnel") << true;
    }

    void supplyAsksWithTheFetchedSession()
    {
        QFETCH(bool, tunnel);
        Fixture f;
        // Set before the fetch, so the fetch itself already counts as going through the tunnel in
        // the second row.
        f.sessions.hooks().tunnelActive = [tunnel] { return tunnel; };
        SessionServerSupply supply(f.sessions);
        const SessionSnapshot fetched = runTask(f.sessions.fetch());
        QCOMPARE(checkSessionId(fetched.config.session), fetched.config.session);
        QVERIFY(f.sessions.snapshot());
        QCOMPARE(f.sessions.snapshot()->config, fetched.config);
        QVERIFY(supply.catalog());
        QCOMPARE(supply.catalog()->session, fetched.config.session);
        QCOMPARE(supply.catalog()->countries.size(), 2);

        const auto configs = [&] { return f.world.servers[0]->stats()["paths"]["/v1/config"].get<int>(); };
        const int before = configs();
        const auto answer = runTask(supply.nextServer(QStringLiteral("DE"), false));
        QVERIFY(answer);
        QCOMPARE(answer->country.code, QStringLiteral("DE"));
        QCOMPARE(configs(), before);
        QCOMPARE(f.sessions.snapshot()->config.session, fetched.config.session);
    }

    // Without a support folder the session lives in memory: the cache
    // fallback must find it whole however often it is read.
    void memoryStoreKeepsItsRecord()
    {
        Fixture f;
        auto memory = std::make_shared<SessionMemoryStore>();
        // A manager of its own on the memory store; it shares only the client and the clock with
        // the fixture.
        SessionManager sessions(f.client, memory, f.clock);
        const SessionSnapshot first = runTask(sessions.fetch());
        f.fault(R"({"outer_status":502})");
        // The second round fails if reading moves the record out of the store instead of copying
        // it.
        for (int i = 0; i < 2; ++i) {
            const SessionSnapshot fallback = runTask(sessions.fetch());
            QCOMPARE(fallback.source, SessionSource::cache);
            QCOMPARE(fallback.config, first.config);
        }
    }

    void cachedSessionRenewedBeforeAsking()
    {
        Fixture f;
        runTask(f.sessions.fetch());
        Fixture g; // a fresh start on the same cache file
        g.store = f.store;
        // g.sessions was built with g's first store, and assigning g.store does not change that.
        // The slot therefore needs a new manager on f's file.
        SessionManager sessions(g.client, f.store, g.clock);
        const auto cached = runTask(sessions.loadCached());
        QVERIFY(cached);
        QCOMPARE(cached->source, SessionSource::cache);
        lumaris::testing::LogCapture log;
        // A session from the cache is not used to ask for a server: the manager fetches a new one
        // first, so the source below changes from cache to network.
        QVERIFY(runTask(sessions.nextServer(QStringLiteral("NL"))));
        QVERIFY(log.contains(QStringLiteral("session missing, stale or expired; renewing")));
        QCOMPARE(sessions.snapshot()->source, SessionSource::network);
    }

    void fetchThroughTheTunnelKeepsNoForeignHome()
    {
        Fixture f;
        f.sessions.hooks().tunnelActive = [] { return true; };
        lumaris::testing::LogCapture log;
        const auto s = runTask(f.sessions.fetch());
        // Through a tunnel the server sees the tunnel's exit, so the home location it reports is
        // not the user's. There is no earlier value to keep here, so both fields stay empty.
        QVERIFY(!s.config.client);
        QVERIFY(!s.config.quickConnect);
        QVERIFY(log.contains(QStringLiteral("config fetched via the tunnel: keeping home location none and Quick Connect none")));
    }

    void blockReachesTheBlockStateAndTheList()
    {
        Fixture f;
        CountriesModel model(f.sessions, f.clock);
        f.fault(R"({"block":{"status":451}})");
        lumaris::testing::LogCapture log;
        // The refresh does not throw; the failure ends up in phase() and lastError().
        runTask(model.refresh());
        QCOMPARE(model.phase(), CountriesPhase::failed);
        // Status 451 maps to the scope "region", and the hook must fire exactly once.
        QCOMPARE(f.events, QStringList{QStringLiteral("blocked region")});
        QVERIFY(log.contains(QStringLiteral("refresh: blocked by the server (region)")));
        QVERIFY(isBlockedAnswer(model.lastError()));
    }

    void listStartsFromTheCacheThenRefreshes()
    {
        Fixture f;
        runTask(f.sessions.fetch());
        Fixture g;
        SessionManager sessions(g.client, f.store, g.clock);
        CountriesModel model(sessions, g.clock);
        QStringList seen;
        // Notes phase and source at each change, so the order can be checked: the cached list
        // appears first, the network list last.
        connect(&model, &CountriesModel::changed, [&] { seen << model.phaseName() + QLatin1Char('/') + model.sourceName(); });
        runTask(model.start());
        QCOMPARE(seen.first(), QStringLiteral("idle/cache"));
        QCOMPARE(seen.last(), QStringLiteral("ready/network"));
        QCOMPARE(model.rowCount(), 2);

        // The query is trimmed and compared without case, so " de " finds DE.
        model.setQuery(QStringLiteral(" de "));
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.data(model.index(0), CountriesModel::CodeRole).toString(), QStringLiteral("DE"));
        // Neither country code contains "LAND", so this match has to come from the country's name.
        model.setQuery(QStringLiteral("LAND"));
        QCOMPARE(model.filtered().first().code, QStringLiteral("NL"));

        // Young network lists stay; old ones and held ones as the rules say.
        const int before = g.world.servers[0]->stats()["paths"]["/v1/config"].get<int>();
        // 29 minutes is under the limit of 30, so no request may go out.
        g.clock.advance(std::chrono::minutes(29));
        runTask(model.refreshIfOlder(std::chrono::minutes(30)));
        QCOMPARE(g.world.servers[0]->stats()["paths"]["/v1/config"].get<int>(), before);
        model.setHold([] { return true; });
        // The list is now 31 minutes old and due, but the hold set above still stops the refresh.
        g.clock.advance(std::chrono::minutes(2));
        runTask(model.refreshIfOlder(std::chrono::minutes(30)));
        QCOMPARE(g.world.servers[0]->stats()["paths"]["/v1/config"].get<int>(), before);
        // An empty function removes the hold. The age is still 31 minutes, so the next call
        // fetches exactly once.
        model.setHold({});
        runTask(model.refreshIfOlder(std::chrono::minutes(30)));
        QCOMPARE(g.world.servers[0]->stats()["paths"]["/v1/config"].get<int>(), before + 1);
    }
};

QTEST_GUILESS_MAIN(TestSessionManager)
#include "tst_session_manager.moc"
