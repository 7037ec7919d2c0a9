// The profile store on its file and in memory: adding up to the limit,
// changes saved in order, the file's form, a restart, and what happens to a
// profiles file that is broken or cannot be read (the user's keys are in it).

#include <profiles/profile_store.h>

#include <lumaris_api/api_client.h>
#include <lumaris_base/errors.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QDir>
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

// A smaller text than the flow tests use, with only a ca block, which the check accepts. Different
// n give different texts; the same n twice is a duplicate.
QString storedProfileText(int n)
{
    return QStringLiteral("client\nremote 192.0.2.%1 1194\n<ca>\nMIIB\n</ca>\n").arg(n);
}

// Gives an empty array for a file that is missing or cannot be opened, so a comparison with known
// contents fails in those cases too.
QByteArray readStoreFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the whole file. A failure here ends the process through qFatal(), because a test that
// goes on without its prepared file would prove nothing.
void writeStoreBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Writes each count as "name tag=value,tag=value". QMap iterates in key order, so result comes
// before source however the tags were added. The amount is not kept.
struct Counts final : api::TelemetrySink {
    QStringList lines;
    void count(const QString &name, const QMap<QString, QString> &tags, int) override
    {
        QStringList t;
        for (auto it = tags.cbegin(); it != tags.cend(); ++it)
            t << it.key() + QLatin1Char('=') + it.value();
        lines << name + QLatin1Char(' ') + t.join(QLatin1Char(','));
    }
    // Ignored: the profile telemetry under test consists of counts.
    void record(const QString &, const QMap<QString, QString> &, double) override {}
};

// A repository whose saves wait until the test lets them finish.
struct GatedRepository final : ProfileRepository {
    // Holds only the lists whose save succeeded; a save that fails throws before it gets this far.
    QList<QList<ImportedProfile>> saved;
    // One gate for each save that has started, in order. Its size tells how many saves have begun,
    // and setting a gate lets that save go on.
    QList<Promise<void>> gates;
    bool failNext = false;
    QCoro::Task<QList<ImportedProfile>> load(LateLoad) override { co_return QList<ImportedProfile>{}; }
    // The list is taken by value, so it stays as it was when the save was asked for, even if the
    // store changes while this waits at the gate.
    QCoro::Task<> save(QList<ImportedProfile> profiles) override
    {
        Promise<void> gate;
        gates << gate;
        co_await gate.future();
        // Read after the gate opens and reset at once, so it fails exactly one save: the next to
        // pass its gate. It has to be set before that gate is opened.
        if (std::exchange(failNext, false))
            throw FileSystemError(QStringLiteral("disk full"), QStringLiteral("profiles.json"), ENOSPC);
        saved << profiles;
    }
};

} // namespace

class TestProfileStore : public QObject {
    Q_OBJECT

    // A new folder for each test: a file found unreadable stays memory-only
    // for the rest of the process.
    std::unique_ptr<QTemporaryDir> m_dir;
    // One clock serves all the tests of this class and is not reset by init(), so time moved on in
    // one test stays moved for the next. Compare with now(), not with a fixed time.
    FakeClock m_clock;

    // Valid only after init() has made the folder.
    QString file() const { return m_dir->filePath(QStringLiteral("profiles.json")); }
    // Makes a new repository and a new store on the same path and loads it, so a second call in a
    // test acts as a restart that knows only what is on disk.
    std::unique_ptr<ProfileStore> storeOnFile()
    {
        auto store = std::make_unique<ProfileStore>(
            std::make_shared<ProfileFileRepository>(file(), FileWriteOptions{&m_clock}), m_clock);
        runTask(store->load());
        return store;
    }
    // Checks and stores in one step and waits for the save. Each n can be added only once to a
    // store, since the same text again is refused.
    ImportedProfile add(ProfileStore &store, int n, const QString &name = QStringLiteral("p"))
    {
        return runTask(store.add(store.checkImport(storedProfileText(n).toUtf8()), name));
    }

private slots:
    // QTest calls this before every test function and every data row, so no row finds files left
    // by the one before.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void addsNewestFirstAndSurvivesARestart()
    {
        auto store = storeOnFile();
        QCOMPARE(store->count(), 0);
        QSignalSpy changed(store.get(), &ProfileStore::changed);
        const ImportedProfile first = add(*store, 1, QStringLiteral("  Home  "));
        // The file name is passed twice for different ends: the check derives the suggested name
        // from it, and add() keeps it with the profile.
        const ImportedProfile second =
            runTask(store->add(store->checkImport(storedProfileText(2).toUtf8(), QStringLiteral("Office_VPN.ovpn")), QStringLiteral(" "),
                               ProfileSource::opened, QStringLiteral("Office_VPN.ovpn")));
        QCOMPARE(changed.size(), 2);
        QCOMPARE(first.name, QStringLiteral("Home"));
        QCOMPARE(second.name, QStringLiteral("Office VPN")); // a blank name stores the suggested one
        // Holds exactly because the fake clock stands still unless a test moves it.
        QCOMPARE(first.addedAt, m_clock.now());
        // anchoredPattern() makes the expression match the whole id: twelve lower-case hex digits
        // and nothing else.
        QVERIFY(QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{12}"))).match(first.id).hasMatch());
        QVERIFY(first.id != second.id);
        QCOMPARE(store->profiles().first().id, second.id);

        runTask(store->markUsed(first.id, QStringLiteral("alice")));
        // Leaving the name out does not mean forgetting it; that is what forgetUsername() is for.
        runTask(store->markUsed(first.id)); // keeps the user name
        runTask(store->rename(second.id, QStringLiteral("   "))); // changes nothing
        runTask(store->rename(second.id, QStringLiteral(" Work ")));
        const int before = int(changed.size());
        runTask(store->remove(QStringLiteral("000000000000")));
        QCOMPARE(changed.size(), before); // nothing stored by that id: no save, no notification

        auto again = storeOnFile();
        // Compares the complete lists, so the order and the optional fields must survive the file
        // too, not only the values checked one by one below.
        QCOMPARE(again->profiles(), store->profiles());
        QCOMPARE(again->byId(first.id)->username, std::optional<QString>(QStringLiteral("alice")));
        QCOMPARE(again->byId(first.id)->lastUsedAt, std::optional<Instant>(m_clock.now()));
        QCOMPARE(again->byId(second.id)->name, QStringLiteral("Work"));
        QCOMPARE(again->byId(second.id)->source, ProfileSource::opened);
        QCOMPARE(again->byId(second.id)->fileName, std::optional<QString>(QStringLiteral("Office_VPN.ovpn")));
        QCOMPARE(lumaris::testing::fileMode(file()), kDataFileMode); // the user's keys: the user's only
    }

    // Unticking "remember user name" forgets it, in memory and in the file.
    void forgetsARememberedUserName()
    {
        auto store = storeOnFile();
        const ImportedProfile p = add(*store, 1);
        runTask(store->markUsed(p.id, QStringLiteral("alice")));
        // Makes sure that the name was written at all; otherwise its absence further down would
        // prove nothing.
        QVERIFY(readStoreFile(file()).contains("\"username\""));
        QSignalSpy changed(store.get(), &ProfileStore::changed);
        runTask(store->forgetUsername(p.id));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(store->byId(p.id)->username, std::nullopt);
        QVERIFY(store->byId(p.id)->lastUsedAt); // the rest is kept
        // The key itself is gone, not just set to null.
        QVERIFY(!readStoreFile(file()).contains("\"username\""));
        QCOMPARE(storeOnFile()->byId(p.id)->username, std::nullopt);

        // Nothing to forget, or no such profile: no save, no notification.
        runTask(store->forgetUsername(p.id));
        runTask(store->forgetUsername(QStringLiteral("000000000000")));
        QCOMPARE(changed.size(), 1);
    }

    void limitsAndRefusals()
    {
        ProfileStore store(std::make_shared<ProfileMemoryRepository>(), m_clock);
        for (int i = 1; i <= ProfileStore::kMax; ++i)
            add(store, i);
        // Checked as if nothing were stored, so it is accepted. That leaves the refusal to add(),
        // which must enforce the limit itself because a check may be out of date by the time of
        // the save.
        const ImportCheck accepted =
            checkImportBytes(storedProfileText(99).toUtf8(), 0, {}); // checked before the store filled up
        QVERIFY(accepted.accepted());
        QVERIFY_THROWS_EXCEPTION(StateError, runTask(store.add(accepted, QStringLiteral("x"))));
        // The same refused add once more, now to read its message. The line above has already
        // shown that it throws, so no failure is needed for the case that it does not.
        try {
            runTask(store.add(accepted, QStringLiteral("x")));
        } catch (const StateError &e) {
            QCOMPARE(e.message(), QStringLiteral("profile limit 20 reached"));
        }
        ProfileStore empty(std::make_shared<ProfileMemoryRepository>(), m_clock);
        try {
            runTask(empty.add(empty.checkImport("client\nremote h\nca ca.crt\n"), QStringLiteral("x")));
            // Reached only if add() returns; without it a store that accepted the profile would
            // slip through the catch unnoticed.
            QFAIL("a rejected profile was stored");
        } catch (const StateError &e) {
            QCOMPARE(e.message(), QStringLiteral("cannot store a rejected profile (missingFiles)"));
        }
        QCOMPARE(empty.count(), 0);
        // This text is also a duplicate of the first profile, but with a full store the limit is
        // the reason given.
        QCOMPARE(store.checkImport(storedProfileText(1).toUtf8()).error, std::optional<ImportError>(ImportError::limitReached));
    }

    void duplicatesAreFoundAgainstTheStore()
    {
        ProfileStore store(std::make_shared<ProfileMemoryRepository>(), m_clock);
        add(store, 1, QStringLiteral("Home"));
        // The same text with CRLF line ends instead of LF. It still counts as the stored one, and
        // the refusal names the profile it matches.
        const ImportCheck again = store.checkImport(storedProfileText(1).replace(QLatin1Char('\n'), QStringLiteral("\r\n")).toUtf8());
        QCOMPARE(again.error, std::optional<ImportError>(ImportError::duplicate));
        QCOMPARE(again.duplicateOf, std::optional<QString>(QStringLiteral("Home")));
    }

    // Saves run one after another, each with the list as it was when asked;
    // listeners hear of a change once its save is done; a failed save is
    // logged and later ones still run.
    void savesChainInOrder()
    {
        auto repository = std::make_shared<GatedRepository>();
        ProfileStore store(repository, m_clock);
        QSignalSpy changed(&store, &ProfileStore::changed);
        LogCapture logs;
        // fromTask() keeps the running add as a future instead of waiting for it. Waiting with
        // runTask() would never end here, as the save stands at a gate that only this test opens.
        auto a = SharedFuture<ImportedProfile>::fromTask(store.add(store.checkImport(storedProfileText(1).toUtf8()), "a"));
        auto b = SharedFuture<ImportedProfile>::fromTask(store.add(store.checkImport(storedProfileText(2).toUtf8()), "b"));
        QCOMPARE(store.count(), 2); // both in the list before either save
        // Two profiles but one gate: the second save does not start before the first has finished.
        QCOMPARE(repository->gates.size(), 1);
        QCOMPARE(changed.size(), 0);
        repository->failNext = true;
        repository->gates[0].trySetValue();
        QVERIFY(lumaris::testing::waitUntil([&] { return a.isReady(); }));
        // Listeners are told although the save failed, because the list in memory has changed all
        // the same.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(logs.messages(QStringLiteral("app.profiles")).filter(QStringLiteral("profiles not saved: ")).size(), 1);
        // The second save has started after the failed one, so an error does not break the chain.
        QCOMPARE(repository->gates.size(), 2);
        repository->gates[1].trySetValue();
        QVERIFY(lumaris::testing::waitUntil([&] { return b.isReady(); }));
        QCOMPARE(repository->saved.size(), 1);
        // The one list that was saved has both profiles, so the second save also makes up for the
        // first.
        QCOMPARE(repository->saved[0].size(), 2);
        QCOMPARE(changed.size(), 2);
    }

    void fileForm()
    {
        auto store = storeOnFile();
        // Pasted, with no file name and never used, so the optional entries are missing from the
        // file; "up /x" is the one removed line.
        const ImportedProfile p = runTask(store->add(store->checkImport(QByteArray("client\nremote h\nup /x\n")), "x",
                                                     ProfileSource::paste));
        const Json written = parseJson(readStoreFile(file()));
        QCOMPARE(written["format"].get<int>(), 1);
        const Json entry = written["profiles"][0];
        QCOMPARE(jsonString(entry["source"]), QStringLiteral("paste"));
        QVERIFY(!entry.contains("file_name"));
        QVERIFY(!entry.contains("last_used_at"));
        QCOMPARE(entry["removed"].size(), size_t(1));
        // update() gets a function that receives the stored profile and returns the changed one,
        // so the original is copied here and not altered.
        runTask(store->update(p.id, [](const ImportedProfile &q) {
            ImportedProfile r = q;
            r.removed.clear();
            return r;
        }));
        QVERIFY(!parseJson(readStoreFile(file()))["profiles"][0].contains("removed")); // an empty list is not written

        // A newer file is read alike: another format number, an unknown source,
        // no "removed".
        writeStoreBytes(file(), R"({"format": 2, "profiles": [{"id": "0123456789ab", "name": "n", "ovpn": "client\nremote h",
                              "added_at": "2026-01-02T03:04:05.678Z", "source": "email", "file_name": null}]})");
        auto reread = storeOnFile();
        QCOMPARE(reread->count(), 1);
        // A source this program does not know is read as file, so that the profile is kept and not
        // lost over it.
        QCOMPARE(reread->profiles()[0].source, ProfileSource::file);
        QVERIFY(reread->profiles()[0].removed.isEmpty());
        // A null file_name is read like a missing one.
        QVERIFY(!reread->profiles()[0].fileName);
    }

    // A broken file is kept aside under the first free name and the store
    // starts empty; the next change writes a new file beside it.
    void brokenFileIsKeptAside_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<bool>("earlierBroken");
        QTest::newRow("not JSON") << QByteArray("{\"profiles\": [") << false;
        QTest::newRow("not an object") << QByteArray("[]") << false;
        QTest::newRow("profiles not a list") << QByteArray(R"({"profiles": {}})") << false;
        // One bad entry makes the whole file count as broken. Dropping only that entry would lose
        // its profile for good at the next save.
        QTest::newRow("second profile without text")
            << QByteArray(R"({"profiles": [{"id": "a", "name": "n", "ovpn": "client", "added_at": "2026-01-02T03:04:05Z"},
                                          {"id": "b", "name": "m", "added_at": "2026-01-02T03:04:05Z"}]})")
            << false;
        // An earlier .broken file takes the first name, so this one must go to .broken.1 and leave
        // the older copy untouched.
        QTest::newRow("time that does not parse")
            << QByteArray(R"({"profiles": [{"id": "a", "name": "n", "ovpn": "x", "added_at": "yesterday"}]})") << true;
    }
    void brokenFileIsKeptAside()
    {
        QFETCH(QByteArray, contents);
        QFETCH(bool, earlierBroken);
        writeStoreBytes(file(), contents);
        if (earlierBroken)
            writeStoreBytes(file() + QStringLiteral(".broken"), "an earlier one");
        const QString aside = file() + (earlierBroken ? QStringLiteral(".broken.1") : QStringLiteral(".broken"));
        LogCapture logs;
        auto store = storeOnFile();
        QCOMPARE(store->count(), 0);
        QCOMPARE(readStoreFile(aside), contents);
        // The file was moved, not copied, so the next save starts a new one in its place.
        QVERIFY(!QFile::exists(file()));
        const auto severe = logs.messages(QStringLiteral("app.profiles"));
        // The message speaks of .broken even when the file went to .broken.1, so only its
        // beginning is compared.
        QVERIFY2(severe.size() >= 1 && severe[0].startsWith(QStringLiteral("profiles file unreadable, kept as .broken: ")),
                 qPrintable(severe.join('\n')));
        add(*store, 1);
        QCOMPARE(parseJson(readStoreFile(file()))["profiles"].size(), size_t(1));
        QCOMPARE(readStoreFile(aside), contents);
        if (earlierBroken)
            QCOMPARE(readStoreFile(file() + QStringLiteral(".broken")), QByteArray("an earlier one"));
    }

    // A file that cannot be read is neither moved nor written: start-up does
    // not wait for it, and the store works in memory.
    void unreadableFileIsNeverSavedOver()
    {
        // A folder at the path of the file makes reading fail for root as well, whom permission
        // bits would not stop. The file put inside it shows later that nothing was removed.
        QVERIFY(QDir().mkdir(file()));
        writeStoreBytes(file() + QStringLiteral("/keys"), "kept");
        LogCapture logs;
        // Built by hand and not with storeOnFile(), because the test has to see the load's future
        // before anything waits for it.
        auto store = std::make_unique<ProfileStore>(
            std::make_shared<ProfileFileRepository>(file(), FileWriteOptions{&m_clock}), m_clock);
        auto loading = SharedFuture<void>::fromTask(store->load());
        QVERIFY(loading.isReady() && !loading.hasError()); // no retries on the way
        QCOMPARE(store->count(), 0);
        QVERIFY(logs.messages(QStringLiteral("app.profiles"))
                    .filter(QStringLiteral("profiles file unreadable, left in place and not written until it can be read"))
                    .size() == 1);
        add(*store, 1);
        QCOMPARE(store->count(), 1);
        m_clock.advance(4s); // the tries after the change take nothing up
        QCOMPARE(store->count(), 1);
        QVERIFY(QFileInfo(file()).isDir());
        QCOMPARE(readStoreFile(file() + QStringLiteral("/keys")), QByteArray("kept"));
        QVERIFY(!QFile::exists(file() + QStringLiteral(".broken")));
        // No temporary file may be left behind either, as it would hold the user's keys.
        QVERIFY(!QFile::exists(file() + QStringLiteral(".tmp")));
    }

    // Held by someone else for a moment at start: the profiles come back as
    // soon as the file can be read, and it is written again from then on.
    void fileReadableAMomentLaterIsTakenUp()
    {
        QVERIFY(QDir().mkdir(file()));
        auto store = std::make_unique<ProfileStore>(
            std::make_shared<ProfileFileRepository>(file(), FileWriteOptions{&m_clock}), m_clock);
        auto loading = SharedFuture<void>::fromTask(store->load());
        QVERIFY(loading.isReady());
        // Set up after the load, so it counts only what happens once the store is in use.
        QSignalSpy changed(store.get(), &ProfileStore::changed);
        m_clock.advance(100ms); // still held
        QCOMPARE(store->count(), 0);
        // The folder gives way to a proper file, as when another program lets go of it.
        QVERIFY(QDir(file()).removeRecursively());
        writeStoreBytes(file(), R"({"profiles": [{"id": "0123456789ab", "name": "old", "ovpn": "client\nremote 192.0.2.9",
                              "added_at": "2026-01-02T03:04:05.678Z"}]})");
        // The clock must be moved for the waiting retry to run; nothing happens by itself under
        // the fake clock.
        m_clock.advance(4s);
        QCOMPARE(store->count(), 1);
        QCOMPARE(store->profiles().first().name, QStringLiteral("old"));
        QCOMPARE(changed.size(), 1);
        add(*store, 2);
        // Two entries, the old and the new. If the store had not taken up the file first, this
        // save would have replaced the old profile with the new one alone.
        QCOMPARE(parseJson(readStoreFile(file()))["profiles"].size(), size_t(2));
    }

    // A stored profile whose text has no usable remote stays and shows no server.
    void profileWithoutRemoteIsKept()
    {
        // The last line is a remote without a host, which yields no server, while auth-user-pass
        // still marks the profile as needing a login.
        writeStoreBytes(file(), R"({"profiles": [{"id": "0123456789ab", "name": "old", "ovpn": "client\nauth-user-pass\nremote",
                              "added_at": "2026-01-02T03:04:05.678Z"}]})");
        auto store = storeOnFile();
        QCOMPARE(store->count(), 1);
        const Json summary = store->toJson();
        QVERIFY(summary["profiles"][0]["remote"].is_null());
        QCOMPARE(summary["profiles"][0]["login"].get<bool>(), true);
        add(*store, 1);
        // The new profile is first in the list and has a server, so the null above belongs to the
        // old profile and not to the summary as a whole.
        QCOMPARE(store->toJson()["profiles"][0]["remote"].get<std::string>(), std::string("udp://192.0.2.1:1194"));
    }

    void summary()
    {
        ProfileStore store(std::make_shared<ProfileMemoryRepository>(), m_clock);
        // An empty store still gives its limit and an empty list, so a reader need not handle
        // missing keys.
        QCOMPARE(toJsonText(store.toJson()), QStringLiteral(R"({"count":0,"max":20,"profiles":[]})"));
    }

    void telemetry()
    {
        ProfileStore store(std::make_shared<ProfileMemoryRepository>(), m_clock);
        Counts counts;
        api::TelemetrySink *sink = nullptr;
        // The function is asked for the sink at each event and not once at the start, so telemetry
        // can be wired before its sink exists. Events from before that are dropped, not kept for
        // later.
        wireProfileTelemetry(store, [&sink]() { return sink; });
        store.onImportOutcome(ProfileSource::link, QStringLiteral("saved")); // no queue yet: nothing
        sink = &counts;
        store.onImportOutcome(ProfileSource::link, QStringLiteral("saved"));
        store.onDownloadOutcome(QStringLiteral("timeout"));
        // Two lines for three reports: the first came while sink was still null. A download has no
        // source tag, only its result.
        QCOMPARE(counts.lines, (QStringList{QStringLiteral("profile_import result=saved,source=link"),
                                            QStringLiteral("profile_download result=timeout")}));
    }
};

QTEST_GUILESS_MAIN(TestProfileStore)
#include "tst_profile_store.moc"
