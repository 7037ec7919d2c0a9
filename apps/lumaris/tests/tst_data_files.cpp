// The files of the metrics, telemetry, usage and statistics stores under
// the shared read rule: a broken file (not JSON, or contents its store
// cannot read) is set aside before anything is saved over it; a file that
// cannot be read is never saved over, and the run's data stays in memory.

#include "metrics/metrics_store.h"
#include "metrics/telemetry_queue.h"
#include "metrics/usage_ledger.h"
#include "stats/country_stats.h"

#include <fake_clock.h>
#include <test_support.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;

namespace {

// One store seen the same way: load (true when it found data), and save
// something it will find again.
struct StoreUnderTest {
    std::function<QCoro::Task<bool>()> load;
    std::function<QCoro::Task<>()> save;
    QString warning; // the start of its WARNING for an unusable file
    Json badContents;
};

ConnectRun run()
{
    ConnectRun r;
    r.id = RunId{QStringLiteral("00112233aabbccdd")};
    r.country = QStringLiteral("DE");
    r.appVersion = QStringLiteral("0.1.12");
    r.os = QStringLiteral("win");
    return r;
}

StoreUnderTest storeFor(const QString &kind, const QString &path, Clock &clock)
{
    const FileWriteOptions options{&clock};
    if (kind == "metrics") {
        auto store = std::make_shared<MetricsFileStore>(path, options);
        return {[store]() -> QCoro::Task<bool> { co_return !(co_await store->load()).isEmpty(); },
                [store]() { return store->save({run()}); }, QStringLiteral("metrics file unreadable, starting empty: "),
                Json{{"format", 1}, {"runs", Json::array({Json{{"country", "DE"}}})}}};
    }
    if (kind == "telemetry") {
        auto store = std::make_shared<TelemetryFileStore>(path, options);
        return {[store]() -> QCoro::Task<bool> { co_return (co_await store->load()).has_value(); },
                [store]() { return store->save(Json{{"v", 1}, {"entries", Json::array()}}); },
                QStringLiteral("telemetry file unreadable, starting empty: "), Json()};
    }
    if (kind == "usage") {
        auto store = std::make_shared<UsageFileStore>(path, options);
        return {[store]() -> QCoro::Task<bool> { co_return (co_await store->load()).has_value(); },
                [store]() { return store->save(Json{{"v", 1}, {"days", Json::array()}}); },
                QStringLiteral("usage "), Json{{"v", 1}, {"sessions", {{"r1", {{"at", "not a time"}}}}}}};
    }
    auto store = std::make_shared<CountryStatsFileStore>(path, options);
    StatsRun r;
    r.id = QStringLiteral("r1");
    r.country = QStringLiteral("DE");
    r.result = QStringLiteral("connected");
    return {[store]() -> QCoro::Task<bool> { co_return !(co_await store->load()).isEmpty(); },
            [store, r]() { return store->save({r}); }, QStringLiteral("stats file unreadable, starting empty: "),
            Json{{"format", 1}, {"runs", Json::array({Json{{"country", "DE"}}})}}};
}

// Runs the task, moving the fake clock on while the read waits to try again.
template <class T> T drive(FakeClock &clock, QCoro::Task<T> task)
{
    auto f = SharedFuture<T>::fromTask(std::move(task));
    for (int i = 0; !f.isReady() && i < 1000; ++i) {
        QCoreApplication::processEvents();
        clock.advance(100ms);
    }
    if (f.hasError())
        std::rethrow_exception(f.error());
    if constexpr (!std::is_void_v<T>)
        return f.value();
}

void write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

class TstDataFiles : public QObject {
    Q_OBJECT
private slots:
    void aBrokenFileIsSetAsideBeforeASave_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("contents"); // false: not JSON; true: JSON its store cannot read
        for (const char *kind : {"metrics", "telemetry", "usage", "stats"}) {
            QTest::newRow(QByteArray(kind) + ", not JSON") << QString::fromLatin1(kind) << false;
            if (QLatin1String(kind) != QLatin1String("telemetry")) // it skips bad entries one by one
                QTest::newRow(QByteArray(kind) + ", bad contents") << QString::fromLatin1(kind) << true;
        }
    }
    void aBrokenFileIsSetAsideBeforeASave()
    {
        QFETCH(QString, kind);
        QFETCH(bool, contents);
        QTemporaryDir dir;
        FakeClock clock;
        const QString path = dir.filePath(QStringLiteral("data.json"));
        StoreUnderTest store = storeFor(kind, path, clock);
        const QByteArray broken = contents ? toJsonBytes(store.badContents) : QByteArray("{\"runs\": [");
        write(path, broken);

        LogCapture logs;
        QVERIFY(!drive(clock, store.load()));
        QVERIFY2(!logs.messages().filter(store.warning).isEmpty(), qPrintable(logs.messages().join('\n')));
        QFile aside(path + QStringLiteral(".broken"));
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), broken);
        // The next save writes a new file, which reads back.
        drive(clock, store.save());
        QVERIFY(drive(clock, store.load()));
    }

    void anUnreadableFileIsNeverSavedOver_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"metrics", "telemetry", "usage", "stats"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void anUnreadableFileIsNeverSavedOver()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        FakeClock clock;
        // A folder where the file should be: it cannot be read, and what
        // is in it must survive.
        const QString path = dir.filePath(QStringLiteral("data.json"));
        QVERIFY(QDir().mkpath(path));
        write(path + QStringLiteral("/keep"), "precious");
        StoreUnderTest store = storeFor(kind, path, clock);

        LogCapture logs;
        QVERIFY(!drive(clock, store.load()));
        QVERIFY2(!logs.messages().filter(store.warning).isEmpty(), qPrintable(logs.messages().join('\n')));
        drive(clock, store.save());
        QVERIFY(QFileInfo(path).isDir());
        QVERIFY(QFile::exists(path + QStringLiteral("/keep")));
        QVERIFY(!QFile::exists(path + QStringLiteral(".broken")));
        // This run keeps what it saved, in memory.
        QVERIFY(drive(clock, store.load()));
    }
};

QTEST_GUILESS_MAIN(TstDataFiles)
#include "tst_data_files.moc"
