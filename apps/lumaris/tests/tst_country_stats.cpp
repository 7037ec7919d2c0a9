// The statistics history and its settings: records copied from the
// recorder once a run is done, with the origin noted when it was first
// seen; the file form; the 1,000-record limit; the three settings.

#include "metrics/metrics_recorder.h"
#include "stats/country_stats.h"
#include "stats/stats_prefs.h"

#include "core/preferences.h"

#include <fake_clock.h>
#include <test_support.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

namespace {

// Keeps the history in memory and counts the saves. The test and the CountryStats under test share
// it through a shared_ptr, so the test can read the counter while the statistics are using it.
class CountingStore final : public CountryStatsStore {
public:
    QList<StatsRun> stored;
    int saves = 0;
    // The const view makes co_return hand out a copy, so the stored list stays as it was.
    QCoro::Task<QList<StatsRun>> load() override { co_return std::as_const(stored); }
    // The list is taken by value because a coroutine keeps its parameters in its own frame; a
    // reference could outlive the caller's list.
    QCoro::Task<> save(QList<StatsRun> runs) override
    {
        ++saves;
        stored = std::move(runs);
        // Without this line the body would have no coroutine keyword and would not produce the
        // task it has to return.
        co_return;
    }
};

// Makes a distinct record for each n: n = 7 gives the id 0000000000000007, and a larger n is that
// many milliseconds later. Calling it twice with the same n gives the same id, which the
// replacement test relies on.
StatsRun record(int n, const QString &result = QStringLiteral("connected"))
{
    StatsRun r;
    r.id = QStringLiteral("%1").arg(n, 16, 10, QLatin1Char('0'));
    r.country = QStringLiteral("DE");
    r.at = Instant::fromMillis(1'790'000'000'000 + n);
    r.result = result;
    return r;
}

// The order of the members matters, as they are built from top to bottom: the clock exists before
// the recorder that is given it, and the store before the statistics. The lambda captures this, so
// a fixture must stay where it was created.
struct CountryStatsFixture {
    FakeClock clock;
    MetricsRecorder recorder{QStringLiteral("win"), std::make_shared<MetricsMemoryStore>(), clock};
    std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
    // A test changes this to move the user; the lambda below returns whatever it holds at the time
    // of the call.
    std::optional<RunOrigin> here = RunOrigin{QStringLiteral("AT"), QStringLiteral("Wien"), 48.2, 16.4};
    CountryStats stats{[this] { return here; }, store};

    // A connected run with an open session.
    RunId connected()
    {
        const RunId id = recorder.startRun(QStringLiteral("DE"), false, std::nullopt, {}, std::nullopt, 0);
        // This is a copy: the edits below reach the recorder through replace, not before.
        ConnectRun run = *recorder.find(id);
        run.result = QStringLiteral("connected");
        AttemptRecord a;
        a.server = QStringLiteral("tcp://10.0.0.1:443");
        a.outcome = QStringLiteral("working");
        run.attempts = {a, a};
        SessionRecord s;
        s.server = a.server;
        // The session begins 2.5 s after the run while the fake clock stands still, which gives
        // the connect time of 2500 ms expected later.
        s.startedAt = run.startedAt + 2500ms;
        s.lastSeenAt = s.startedAt;
        s.bytesIn = 1000;
        s.bytesOut = 200;
        s.peakInBps = 300;
        run.session = s;
        recorder.replace(run, false);
        return id;
    }
};

} // namespace

class TstCountryStats : public QObject {
    Q_OBJECT
private slots:
    // After attach the statistics follow the recorder by themselves: the run shows up once
    // endSession returns, with no call to sync. The origin was noted while the session was open,
    // so the move to Bern does not reach the record.
    void aRunIsRecordedOnceDoneWithWhereItStarted()
    {
        CountryStatsFixture f;
        runTask(f.stats.load());
        f.stats.attach(f.recorder);
        QSignalSpy changes(&f.stats, &CountryStats::changed);
        const RunId id = f.connected();
        QVERIFY(f.stats.runs().isEmpty()); // the session is still open
        f.here = RunOrigin{QStringLiteral("CH"), QStringLiteral("Bern"), 46.9, 7.4}; // the user moved meanwhile
        f.clock.advance(61s);
        f.recorder.endSession(id, SessionEnd::user);
        QCOMPARE(f.stats.runs().size(), 1);
        const StatsRun r = f.stats.runs().first();
        QCOMPARE(r.connectMs, std::optional<qint64>(2500));
        QCOMPARE(r.tried, 2);
        QCOMPARE(r.proto, std::optional<QString>("tcp"));
        // The clock moved 61 s from the start of the run and the session began at 2.5 s, so it
        // lasted 58.5 s, cut down to 58 whole seconds.
        QCOMPARE(r.sessionS, 58);
        QCOMPARE(r.from->key(), QStringLiteral("AT|Wien"));
        QCOMPARE(changes.count(), 1);
        QCOMPARE(f.store->saves, 1);

        // Syncing again changes nothing: no save, no notification, no line.
        LogCapture logs;
        f.stats.sync();
        f.recorder.classify(id, EndVerdict{SessionCause::app, SeenWhen::live});
        QCOMPARE(f.store->saves, 1);
        QCOMPARE(changes.count(), 1);
        QVERIFY(logs.messages(QStringLiteral("app.stats")).isEmpty());
    }

    // With no session to wait for, the cancelled result is enough for the run to be recorded.
    // Values it lacks, such as the origin or the protocol, are left out of the JSON rather than
    // written as null, and reading it back gives an equal record.
    void aRunWithoutASessionKeepsItsFileSmall()
    {
        CountryStatsFixture f;
        f.here.reset();
        f.stats.attach(f.recorder);
        const RunId id = f.recorder.startRun(QStringLiteral("FR"), false, std::nullopt, {}, std::nullopt, 0);
        ConnectRun run = *f.recorder.find(id);
        run.result = QStringLiteral("cancelled");
        f.recorder.replace(run, false);
        const Json j = f.stats.runs().first().toJson();
        QCOMPARE(QString::fromStdString(j.dump()),
                 QStringLiteral(R"({"id":"%1","country":"FR","at":"%2","result":"cancelled"})")
                     .arg(id.text, toIso8601(run.startedAt)));
        QCOMPARE(StatsRun::fromJson(j), f.stats.runs().first());
    }

    // add looks for a record with the same id and returns whether anything counted as a change.
    // New records go to the front, so record 1 sits at index 1 after record 2 is added, and it
    // stays there when replaced.
    void addReplacesInPlaceAndKeepsTheOrigin()
    {
        CountryStatsFixture f;
        StatsRun first = record(1);
        first.from = RunOrigin{QStringLiteral("AT"), std::nullopt, std::nullopt, std::nullopt};
        QVERIFY(f.stats.add(first));
        QVERIFY(f.stats.add(record(2)));
        StatsRun changed = record(1, QStringLiteral("failed"));
        changed.from = RunOrigin{QStringLiteral("US"), QStringLiteral("Reno"), std::nullopt, std::nullopt};
        QVERIFY(f.stats.add(changed));
        QCOMPARE(f.stats.runs().at(1).result, QStringLiteral("failed"));
        // The first origin wins: the newer record said US and Reno, but AT without a city remains,
        // hence the empty part after the bar.
        QCOMPARE(f.stats.runs().at(1).from->key(), QStringLiteral("AT|"));
        StatsRun sameButCountry = f.stats.runs().at(1);
        sameButCountry.country = QStringLiteral("JP");
        sameButCountry.proto = QStringLiteral("udp");
        // A different country and protocol alone do not count as a change to a known record.
        QVERIFY(!f.stats.add(sameButCountry));
    }

    void aThousandRecordsAtMost()
    {
        CountryStatsFixture f;
        QList<StatsRun> many;
        for (int i = 0; i < 1000; ++i)
            many << record(i);
        f.stats.addAll(many);
        QCOMPARE(f.stats.runs().size(), 1000);
        // Adding a whole list costs one save, not one for each record.
        QCOMPARE(f.store->saves, 1);
        // The 1,001st record goes to the front and pushes record 0 off the end, leaving 1000 down
        // to 1.
        f.stats.add(record(1000));
        QCOMPARE(f.stats.runs().size(), 1000);
        QCOMPARE(f.stats.runs().first().id, record(1000).id);
        QCOMPARE(f.stats.runs().last().id, record(1).id); // the oldest added went
        QCOMPARE(f.stats.summary().dump(), R"({"keep":1000,"runs":1000})");
    }

    // Position in the file decides what is kept, not the time in the record: record 0 has the
    // earliest time of the 1,200 but stands first, so it survives the cut to 1,000.
    void theFileKeepsTheNewestThousand()
    {
        QTemporaryDir dir;
        FakeClock clock;
        const QString path = dir.filePath(QStringLiteral("country_stats.json"));
        Json runs = Json::array();
        for (int i = 0; i < 1200; ++i)
            runs.push_back(record(i).toJson());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(toJsonBytes(Json{{"format", 2}, {"runs", runs}}));
        // Closing flushes the text to disk before the store reads it, and lets the same QFile be
        // opened again for reading below.
        file.close();
        LogCapture logs;
        // No origin function is given, as this test records no runs. The options point at the
        // clock, which is declared earlier and so outlives the statistics.
        CountryStats stats({}, std::make_shared<CountryStatsFileStore>(path, FileWriteOptions{&clock}));
        runTask(stats.load());
        QVERIFY(logs.contains(QStringLiteral("stats: 1000 runs loaded")));
        QCOMPARE(stats.runs().first().id, record(0).id);
        stats.save();
        // save has to be waited for; reading the file too early could still find the 1,200 records
        // written above.
        runTask(stats.saved().task());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(parseJson(file.readAll())["runs"].size(), size_t(1000));
    }

    // Coordinates are rounded to one decimal, with halves going away from zero: 48.25 becomes 48.3
    // and -16.35 becomes -16.4.
    void theOriginIsRounded()
    {
        api::ClientLocation where;
        where.country = QStringLiteral("AT");
        where.lat = 48.25;
        where.lon = -16.35;
        const auto origin = RunOrigin::fromLocation(where);
        QCOMPARE(origin->lat, std::optional<double>(48.3));
        QCOMPARE(origin->lon, std::optional<double>(-16.4));
        QCOMPARE(origin->key(), QStringLiteral("AT|"));
        where.country.reset();
        // Without a country there is no origin, even though the coordinates are still set.
        QVERIFY(!RunOrigin::fromLocation(where));
        QVERIFY(!RunOrigin::fromLocation(std::nullopt));
    }

    // An unknown stored sort falls back to connectTime and an unset period to all, while the
    // origin is kept as plain text. Clearing the origin removes its key.
    void theSettings()
    {
        MemoryPreferences preferences;
        runTask(preferences.setString(QStringLiteral("stats.sort"), QStringLiteral("bogus")));
        runTask(preferences.setString(QStringLiteral("stats.origin"), QStringLiteral("AT|Wien")));
        StatsPrefs prefs(preferences);
        QCOMPARE(prefs.sort(), StatsSort::connectTime);
        QCOMPARE(prefs.period(), StatsPeriod::all);
        QCOMPARE(prefs.origin(), std::optional<QString>("AT|Wien"));
        QSignalSpy changes(&prefs, &StatsPrefs::changed);
        // This equals the stored origin, so it must not signal.
        prefs.setOrigin(QStringLiteral("AT|Wien"));
        QCOMPARE(changes.count(), 0);
        prefs.setSort(StatsSort::traffic);
        prefs.setPeriod(StatsPeriod::week);
        prefs.setOrigin(std::nullopt);
        QCOMPARE(changes.count(), 3);
        QCOMPARE(preferences.getString(QStringLiteral("stats.sort")), std::optional<QString>("traffic"));
        QCOMPARE(preferences.getString(QStringLiteral("stats.period")), std::optional<QString>("week"));
        QVERIFY(!preferences.getString(QStringLiteral("stats.origin")));
        QCOMPARE(StatsPrefs(preferences).period(), StatsPeriod::week);
        // A month is counted as a fixed 30 days: 30 times 24 is 720 hours.
        QCOMPARE(statsPeriodLength(StatsPeriod::month), std::optional(std::chrono::hours(720)));
        runTask(prefs.reset());
        // Unlike a run's JSON, the settings keep an unset origin as an explicit null.
        QCOMPARE(prefs.toJson().dump(), R"({"sort":"connectTime","period":"all","origin":null})");
        QVERIFY(!preferences.getString(QStringLiteral("stats.sort")));
    }
};

QTEST_GUILESS_MAIN(TstCountryStats)
#include "tst_country_stats.moc"
