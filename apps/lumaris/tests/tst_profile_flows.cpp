// The own-profile flows without a window: each dialog request is answered by
// the test as the dialog layer would, the store is the real one in memory,
// and the platform's parts (file dialog, clipboard, download) are scripted.
// What matters is what is stored, what is reported to telemetry (once per
// offered profile, once per link) and what the user is told.

#include <ui/profile_flows.h>

#include <lumaris_base/errors.h>

#include <fake_clock.h>
#include <test_support.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

namespace {

QByteArray profileText(int n, const QByteArray &extra = {})
{
    return "client\nremote 192.0.2." + QByteArray::number(n) + " 1194\n" + extra + "<ca>\nMIIB\n</ca>\n<cert>\nMIIB\n</cert>\n<key>\nMIIB\n</key>\n";
}

// Turns a message key and its arguments into one comparable string, such as
// "profiles.limit{n=20}", or the bare key when there are no arguments. QVariantMap iterates in key
// order, so the result does not depend on the order in which a flow filled the map.
QString render(const QString &key, const QVariantMap &args)
{
    QStringList parts;
    for (auto it = args.cbegin(); it != args.cend(); ++it)
        parts << it.key() + QLatin1Char('=') + it.value().toString();
    return parts.isEmpty() ? key : key + QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

// The flows over a store in memory, with the dialog layer played by the test:
// each request of a kind takes the next scripted answer of that kind (none
// scripted: dismissed).
struct FlowWorld {
    // Members are built in the order they are declared, and the store is handed the repository and
    // the clock, the flows the store and the clock. Keep this order: a store declared above its
    // repository would be given an unset pointer.
    FakeClock clock;
    std::shared_ptr<ProfileRepository> repository;
    ProfileStore store{repository, clock};
    // What the scripted picker returns; nullopt stands for a picker closed without a choice. A
    // non-empty pickFailure takes precedence and makes the picker throw.
    std::optional<QString> pickedPath;
    QString pickFailure;
    QString clipboard;
    // Fails unless a test replaces it, so a flow that downloads unexpectedly shows up as "download
    // unreachable" and never as a silent success.
    std::function<OfferedFile(QUrl)> download = [](QUrl) -> OfferedFile {
        throw ProfileDownloadException(ProfileDownloadError::unreachable);
    };
    // platform() runs while this object is still being built. That works because it only captures
    // this; the scripted values are read later, when a flow calls one of the functions. The
    // captures also tie the world to its address, so it must not be copied or moved.
    ProfileImportFlows flows{store, clock, platform()};

    // Scripted answers by dialog kind, taken from the front. A test that runs a flow several times
    // lists one answer for each run.
    QMap<QString, QVariantList> answers;
    QStringList asked;            // kinds, in order
    QList<QVariantMap> askedData; // their data
    QStringList outcomes;         // "import <source> <result>", "download <result>"
    QStringList snacks;
    // Set by the callback that importLink() hands to the flow; linkImport() compares it with
    // whether a profile came back.
    bool beforeImportRan = false;
    // Runs while the request is open and before it is answered, which lets a test change the store
    // between the check and the save.
    std::function<void(const QString &kind)> beforeAnswer;

    // The default repository keeps everything in memory; importThatCannotBeWritten() passes one on
    // a file to reach the write errors.
    explicit FlowWorld(std::shared_ptr<ProfileRepository> files = std::make_shared<ProfileMemoryRepository>())
        : repository(std::move(files))
    {
        DialogRequests *dialogs = flows.dialogs();
        // Says that a dialog layer is there. Without it no request is opened and the flows end as
        // if dismissed, which withoutADialogLayer() relies on.
        dialogs->setPresented(true);
        // The request is recorded first and then answered from inside the signal, so a flow runs
        // to its end without an event from outside.
        QObject::connect(dialogs, &DialogRequests::opened, dialogs,
                         [this, dialogs](int id, const QString &kind, const QVariantMap &data) {
                             asked << kind;
                             askedData << data;
                             // The downloading notice asks nothing. It is left open here so that
                             // linkImport() can see it during the download and see it gone
                             // afterwards.
                             if (kind == QLatin1String("link-downloading"))
                                 return; // closed by the flow
                             if (beforeAnswer)
                                 beforeAnswer(kind);
                             // Looking up an unscripted kind creates an empty queue, and the
                             // invalid QVariant sent for it is what the flows take as a dismissal.
                             QVariantList &queue = answers[kind];
                             dialogs->answer(id, queue.isEmpty() ? QVariant() : queue.takeFirst());
                         });
        QObject::connect(dialogs, &DialogRequests::snackRequested, dialogs,
                         [this](const QString &key, const QVariantMap &args) { snacks << render(key, args); });
        // Both reports go into one list, so a test checks their order and number along with their
        // text: a link that is saved gives "download ok" and then "import link saved".
        store.onImportOutcome = [this](ProfileSource s, const QString &r) {
            outcomes << QStringLiteral("import %1 %2").arg(profileSourceName(s), r);
        };
        store.onDownloadOutcome = [this](const QString &r) { outcomes << QStringLiteral("download ") + r; };
    }

    ProfileImportFlows::Platform platform()
    {
        ProfileImportFlows::Platform p;
        // The throw happens inside a coroutine, so it is kept in the task and comes out where the
        // flow awaits the picker. A lambda coroutine reaches its captures through the lambda
        // object, which therefore has to outlive the task.
        p.pickPath = [this]() -> QCoro::Task<std::optional<QString>> {
            if (!pickFailure.isEmpty())
                throw StateError(pickFailure);
            // Returns a copy, so the same path is served on every call until the test changes it.
            co_return std::as_const(pickedPath);
        };
        p.clipboardText = [this] { return clipboard; };
        // An exception from the scripted function is carried by the task in the same way, so a
        // flow meets it at its await as it would a failed transfer.
        p.download = [this](QUrl url) -> QCoro::Task<OfferedFile> {
            const OfferedFile file = download(url);
            co_return file;
        };
        return p;
    }

    void fill(int n)
    {
        for (int i = 1; i <= n; ++i)
            runTask(store.add(store.checkImport(profileText(100 + i)), QStringLiteral("p%1").arg(i)));
    }
    // Runs the review flow to its end, with the sheet answered from the script, and returns the
    // stored profile, or nullopt if none was stored.
    std::optional<ImportedProfile> importBytes(const QByteArray &bytes, ProfileSource source,
                                               std::optional<QString> fileName = std::nullopt)
    {
        return runTask(flows.importBytes(bytes, source, std::move(fileName)));
    }
    std::optional<ImportedProfile> importLink(const QString &link)
    {
        return runTask(flows.importLink(QUrl(link), [this] { beforeImportRan = true; }));
    }
};

const QString kLink = QStringLiteral("lumaris://import?url=https%3A%2F%2Fprofiles.example%2Fdl%2Foffice.ovpn");

} // namespace

class TestProfileFlows : public QObject {
    Q_OBJECT

private slots:
    // In each row a string in sheetAnswer is the name confirmed in the sheet, and an invalid
    // QVariant is a dismissal. The outcome column is the last word of the report, after "import
    // opened".
    void reviewSheetOutcomes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QVariant>("sheetAnswer");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("storedName"); // empty: nothing stored
        QTest::addColumn<QString>("snack");

        // Both extra lines are of the kind sheetData() finds in the removed list, so these rows
        // also show that a profile with removed lines can be saved.
        const QByteArray ok = profileText(1, "up /etc/openvpn/update-resolv-conf\nauth-user-pass creds.txt\n");
        QTest::newRow("saved") << ok << "Office_VPN.ovpn" << QVariant(QStringLiteral(" Work ")) << "saved" << "Work"
                               << "profiles.saved{name=Work}";
        // The suggestion comes from the file name, with the extension dropped and the underscore
        // turned into a space. Three blanks count as no name.
        QTest::newRow("blank name stores the suggested one")
            << ok << "Office_VPN.ovpn" << QVariant(QStringLiteral("   ")) << "saved" << "Office VPN"
            << "profiles.saved{name=Office VPN}";
        QTest::newRow("dismissed") << ok << "x.ovpn" << QVariant() << "dismissed" << "" << "";
        // A name is answered here, yet nothing is stored: the refusal decides the outcome,
        // whatever the sheet returns.
        QTest::newRow("refused after the sheet closed")
            << QByteArray("server 10.8.0.0 255.255.255.0\nremote 192.0.2.1\n") << "" << QVariant(QStringLiteral("x"))
            << "notClient" << "" << "";
        // The sheet is dismissed, but the report says why the file was refused and not
        // "dismissed", which is kept for profiles that could have been saved.
        QTest::newRow("missing files") << QByteArray("client\nremote 192.0.2.1\nauth-user-pass\nca ca.crt\n") << "" << QVariant()
                                       << "missingFiles" << "" << "";
    }

    // Offers one file, answers the sheet once and compares all that can be seen from outside: the
    // dialogs, the single report, the store and the snack. A refusal or a dismissal shows no
    // snack.
    void reviewSheetOutcomes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, fileName);
        QFETCH(QVariant, sheetAnswer);
        QFETCH(QString, outcome);
        QFETCH(QString, storedName);
        QFETCH(QString, snack);
        FlowWorld w;
        w.answers[QStringLiteral("import-sheet")] = {sheetAnswer};
        // An empty fileName column is passed as nullopt, because an empty string would still count
        // as a given name.
        const auto stored = w.importBytes(bytes, ProfileSource::opened,
                                          fileName.isEmpty() ? std::nullopt : std::optional(fileName));
        QCOMPARE(w.asked, QStringList{QStringLiteral("import-sheet")});
        QCOMPARE(w.outcomes, QStringList{QStringLiteral("import opened ") + outcome});
        QCOMPARE(stored.has_value(), !storedName.isEmpty());
        QCOMPARE(w.store.count(), storedName.isEmpty() ? 0 : 1);
        if (stored) {
            QCOMPARE(stored->name, storedName);
            QCOMPARE(stored->source, ProfileSource::opened);
            // The profile keeps the file name as offered, "Office_VPN.ovpn", beside the edited
            // name.
            QCOMPARE(stored->fileName, std::optional(fileName));
        }
        QCOMPARE(w.snacks, snack.isEmpty() ? QStringList() : QStringList{snack});
    }

    // What the sheet shows: the name to edit, the servers, the login, each
    // removed line on a line of its own; for a refusal only why.
    void sheetData()
    {
        // The numbers and pairs passed to checkImportBytes() stand in for a store: first how many
        // profiles it holds, then the stored texts with their names, and last the offered file
        // name. This call has an empty store and three remotes.
        const ImportCheck ok = checkImportBytes(
            "client\nremote 192.0.2.1 1194\nremote b.example 443 tcp\nremote c.example\nup /x\nauth-user-pass c.txt\n"
            "<ca>\nx\n</ca>\n<cert>\nMIIB\n</cert>\n<key>\nMIIB\n</key>\n",
            0, {}, QStringLiteral("My_Office.conf"));
        QVERIFY(ok.accepted());
        const QVariantMap data = importSheetData(ok);
        QCOMPARE(data.value("name").toString(), QStringLiteral("My Office"));
        // The credentials file is taken out of the profile, but the need for a login stays, so the
        // user is asked for it.
        QCOMPARE(data.value("needsLogin").toBool(), true);
        QCOMPARE(data.value("removed").toString(), QStringLiteral("up /x\nauth-user-pass c.txt"));
        const QVariantMap server = data.value("server").toMap();
        QCOMPARE(server.value("key").toString(), QStringLiteral("profiles.servers"));
        // n counts the servers besides the one shown: three remotes give the first one and n=2.
        // The first remote names no protocol and is shown as udp.
        QCOMPARE(render(server.value("key").toString(), server.value("args").toMap()),
                 QStringLiteral("profiles.servers{n=2,server=udp://192.0.2.1:1194}"));

        // With a single remote the other key is used, so that the text need not speak of zero
        // further servers.
        const QVariantMap one = importSheetData(checkImportBytes("client\nremote 192.0.2.1\n<ca>\nx\n</ca>\n<cert>\nMIIB\n</cert>\n<key>\nMIIB\n</key>\n", 0, {}));
        QCOMPARE(one.value("server").toMap().value("key").toString(), QStringLiteral("profiles.server"));

        // Renders only the error part of the sheet data, which is a map with its own key and args.
        const auto error = [](const ImportCheck &c) {
            const QVariantMap e = importSheetData(c).value("error").toMap();
            return render(e.value("key").toString(), e.value("args").toMap());
        };
        // All missing files are named in one argument, joined by a comma and a blank in the order
        // they appear in the text.
        QCOMPARE(error(checkImportBytes("client\nremote 192.0.2.1\nca ca.crt\ncert me.crt\nkey me.key\n", 0, {})),
                 QStringLiteral("profiles.error.missingFiles{files=ca.crt, me.crt, me.key}"));
        // The stored text lacks the final newline that the offered bytes have, and the two still
        // count as the same profile.
        QCOMPARE(error(checkImportBytes("client\nremote 192.0.2.1\n<ca>\nx\n</ca>\n<cert>\nMIIB\n</cert>\n<key>\nMIIB\n</key>\n", 0,
                                        {{QStringLiteral("client\nremote 192.0.2.1\n<ca>\nx\n</ca>\n<cert>\nMIIB\n</cert>\n<key>\nMIIB\n</key>"), QStringLiteral("Home")}})),
                 QStringLiteral("profiles.error.duplicate{name=Home}"));
        // With 20 stored, the limit is the reason given even though this text names no server at
        // all.
        QCOMPARE(error(checkImportBytes("client\n", 20, {})), QStringLiteral("profiles.error.limitReached{n=20}"));
        // The byte 0xFF cannot occur in UTF-8, so a single one is enough for the text to be
        // refused as binary.
        QCOMPARE(error(checkImportBytes("\xff", 0, {})), QStringLiteral("profiles.error.binary"));
    }

    // The store refuses at save when the limit was reached while the sheet
    // was open (another import stored the twentieth).
    void storeRefusalAtSave()
    {
        FlowWorld w;
        // With 19 stored the check still accepts the import, so the sheet opens normally and only
        // the later save can fail.
        w.fill(19);
        // Stores number 2 as the twentieth profile while the sheet is open. Its address differs
        // from the 19 filled in and from the import under test, so it is the limit and not a
        // duplicate that stops the save.
        w.beforeAnswer = [&w](const QString &kind) {
            if (kind == QLatin1String("import-sheet"))
                runTask(w.store.add(w.store.checkImport(profileText(2)), QStringLiteral("other")));
        };
        w.answers[QStringLiteral("import-sheet")] = {QStringLiteral("mine")};
        LogCapture log;
        QVERIFY(!w.importBytes(profileText(1), ProfileSource::file, QStringLiteral("a.ovpn")));
        QCOMPARE(w.store.count(), 20);
        // The accepted check is not reported by itself. The one report comes after the attempt to
        // save, so the offered profile is counted once.
        QCOMPARE(w.outcomes, QStringList{QStringLiteral("import file save_failed")});
        QCOMPARE(w.snacks, QStringList{QStringLiteral("profiles.save_failed")});
        QVERIFY(!log.messages().filter(QStringLiteral("import not stored: ")).isEmpty());
    }

    // A store that cannot write its file keeps the import for this run: the
    // user is told that it could not be saved to disk, and why, where the
    // flow used to say "saved" and the profile was gone at the next start.
    void importThatCannotBeWritten()
    {
        QTemporaryDir dir;
        // A file where the support folder should be: nothing can be written
        // below it, not even by root.
        QFile blocker(dir.filePath(QStringLiteral("support")));
        // Opening for writing creates the empty file, and that is all that is needed: a path that
        // goes through a regular file cannot be created.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString path = dir.filePath(QStringLiteral("support/profiles.json"));
        FlowWorld w(std::make_shared<ProfileFileRepository>(path));
        // One name for each of the two imports below.
        w.answers[QStringLiteral("import-sheet")] = {QStringLiteral("Office"), QStringLiteral("Home")};
        LogCapture log;
        // The import still returns its profile, as the store holds it in memory; only the snack
        // and the log tell that the disk has no copy.
        QVERIFY(w.importBytes(profileText(1), ProfileSource::file, QStringLiteral("office.ovpn")));
        QCOMPARE(w.store.count(), 1);
        QCOMPARE(w.snacks.size(), 1);
        QVERIFY2(w.snacks.first().startsWith(QStringLiteral("profiles.saved_not_written{name=Office,reason=")), qPrintable(w.snacks.first()));
        // The reason carries the system's own text for ENOTDIR, the error for a path that leads
        // through a regular file.
        QVERIFY2(w.snacks.first().contains(QStringLiteral("Not a directory")), qPrintable(w.snacks.first()));
        QVERIFY(!log.messages().filter(QStringLiteral("import kept for this run only: ")).isEmpty());
        QVERIFY(!QFile::exists(path));

        // Once the folder can be written, the next import writes both.
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("support"))));
        // Removing the blocker and making a folder of the same name turns the unchanged path into
        // one that can be written.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("support")));
        QVERIFY(w.importBytes(profileText(2), ProfileSource::file, QStringLiteral("home.ovpn")));
        QCOMPARE(w.snacks.last(), QStringLiteral("profiles.saved{name=Home}"));
        // The successful save clears the mark left by the failed one.
        QVERIFY(!w.store.notWritten());
        // A new repository reads from the disk and not from the store's memory. Two entries show
        // that a save writes the whole list, so Office, whose own save failed, is on disk as well.
        QCOMPARE(runTask(ProfileFileRepository(path).load()).size(), 2);
    }

    // Goes through the button's flow case by case. The second world is used for the last three
    // cases, so its snacks and outcomes add up from one to the next.
    void importButton()
    {
        // At the limit: told so, nothing opens.
        FlowWorld full;
        full.fill(20);
        runTask(full.flows.openProfileImport());
        QCOMPARE(full.asked, QStringList());
        QCOMPARE(full.snacks, QStringList{QStringLiteral("profiles.limit{n=20}")});

        // A dismissed choice does and reports nothing.
        FlowWorld w;
        // No answer is scripted for the choice, so it is dismissed.
        runTask(w.flows.openProfileImport());
        QCOMPARE(w.asked, QStringList{QStringLiteral("import-choice")});
        QVERIFY(w.outcomes.isEmpty() && w.snacks.isEmpty());

        // Pasting blanks: told the clipboard is empty, nothing reported.
        w.answers[QStringLiteral("import-choice")] = {QStringLiteral("paste"), QStringLiteral("paste")};
        // Blank, newline and tab are trimmed away, and what is left is empty. The second "paste"
        // scripted above is for the next case.
        w.clipboard = QStringLiteral(" \n\t ");
        runTask(w.flows.openProfileImport());
        QCOMPARE(w.snacks, QStringList{QStringLiteral("profiles.clipboard_empty")});
        QVERIFY(w.outcomes.isEmpty());

        // Pasting a profile reviews it with source paste and no file name.
        w.clipboard = QString::fromUtf8("\n  " + profileText(7) + "  \n");
        // An empty name takes the suggestion. Without a file name that is the server's address,
        // here 192.0.2.7.
        w.answers[QStringLiteral("import-sheet")] = {QStringLiteral("")};
        runTask(w.flows.openProfileImport());
        QCOMPARE(w.outcomes, QStringList{QStringLiteral("import paste saved")});
        QCOMPARE(w.store.profiles().first().name, QStringLiteral("192.0.2.7"));
        QCOMPARE(w.store.profiles().first().fileName, std::nullopt);
    }

    // The file picker never reads more than one byte past the import limit:
    // a huge file reaches the check as 524,289 bytes and is refused there.
    void pickedFileIsReadWithALimit_data()
    {
        // size is the file on disk, read is how many bytes come back. Reading one byte past
        // 524,288 is what lets a file at the limit be told from a longer one: the rows for 524,289
        // bytes and for 64 MiB (67,108,864 bytes) both give 524,289.
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<qsizetype>("read");
        QTest::newRow("empty") << qsizetype(0) << qsizetype(0);
        QTest::newRow("at the limit") << qsizetype(524288) << qsizetype(524288);
        QTest::newRow("one past") << qsizetype(524289) << qsizetype(524289);
        QTest::newRow("64 MiB") << qsizetype(64) * 1024 * 1024 << qsizetype(524289);
    }

    void pickedFileIsReadWithALimit()
    {
        QFETCH(qsizetype, size);
        QFETCH(qsizetype, read);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("big.ovpn"));
        {
            // The inner block closes the file before it is read back.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(size)); // sparse: what is on disk does not matter
        }
        const OfferedFile file = readPickedFile(path);
        QCOMPARE(file.bytes.size(), read);
        // The name handed on is the last part of the path, without the folder.
        QCOMPARE(file.name, QStringLiteral("big.ovpn"));
    }

    void pickedFileFlow()
    {
        QTemporaryDir dir;
        const QString big = dir.filePath(QStringLiteral("huge.ovpn"));
        {
            QFile f(big);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // 600,000 bytes is past both the read limit and the limit of the check, so the flow
            // sees a cut-off text and must refuse it for its size and not for its contents.
            QVERIFY(f.write(QByteArray(600000, 'a')) == 600000);
        }
        FlowWorld w;
        w.pickedPath = big;
        QVERIFY(!runTask(w.flows.importProfileFile()));
        QCOMPARE(w.asked, QStringList{QStringLiteral("import-sheet")});
        // The refusal is shown in the import sheet, not as a snack, and is reported like any other
        // reviewed file.
        QCOMPARE(w.askedData.first().value("error").toMap().value("key").toString(),
                 QStringLiteral("profiles.error.tooLarge"));
        // The limit the check applies: 253,952 bytes.
        QCOMPARE(w.askedData.first().value("error").toMap().value("args").toMap().value("kb").toString(), QStringLiteral("248"));
        QCOMPARE(w.outcomes, QStringList{QStringLiteral("import file tooLarge")});

        // Nothing picked: nothing happens.
        w.pickedPath.reset();
        QVERIFY(!runTask(w.flows.importProfileFile()));
        // Outcomes add up over the whole test, so a size that stays at 1 means that nothing more
        // was reported.
        QCOMPARE(w.outcomes.size(), 1);

        // A picker that fails, a pipe and a folder: told the file could not be
        // opened, nothing reported, and nothing waits on the pipe.
        const QString fifo = dir.filePath(QStringLiteral("pipe.ovpn"));
        // Opening a pipe for reading normally blocks until someone opens it for writing. Nobody
        // does here, so a flow that simply opened the path would hang the test.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // Each pair is a path and a picker failure. The first has only the failure, so its path is
        // never read; for the other two the picker succeeds and the path itself cannot be used.
        for (const auto &[path, failure] : {std::pair{QString(), QStringLiteral("no portal")}, std::pair{fifo, QString()},
                                            std::pair{dir.path(), QString()}}) {
            LogCapture log;
            // Cleared in each round, so that the comparison below means exactly one snack for this
            // case.
            w.snacks.clear();
            w.pickedPath = path;
            w.pickFailure = failure;
            QVERIFY(!runTask(w.flows.importProfileFile()));
            QCOMPARE(w.snacks, QStringList{QStringLiteral("profiles.pick_failed")});
            QVERIFY(log.messages(QStringLiteral("app.ui.profiles")).first().startsWith(QStringLiteral("file picker failed: ")));
        }
        QCOMPARE(w.outcomes.size(), 1);
    }

    // The asked column lists the dialogs in order, so it also shows how far a flow got: the checks
    // of the limit and the address come before any dialog, the download only after link-confirm.
    void linkImport_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<int>("stored");
        QTest::addColumn<QVariant>("confirm");
        QTest::addColumn<QString>("download"); // "ok", a ProfileDownloadError name, or "crash"
        QTest::addColumn<QStringList>("asked");
        QTest::addColumn<QStringList>("outcomes");
        QTest::addColumn<QStringList>("snacks");

        const QStringList none;
        // The dialogs of a download that was agreed to and then failed: no import-sheet follows.
        const QStringList confirmed{"link-confirm", "link-downloading"};
        QTest::newRow("at the limit: not asked, not downloaded")
            << kLink << 20 << QVariant(true) << "ok" << none << QStringList{"download limitReached"}
            << QStringList{"profiles.limit{n=20}"};
        // A link that cannot be used is refused before the user is asked, although the script
        // would have agreed.
        QTest::newRow("no url") << "lumaris://import?x=1" << 0 << QVariant(true) << "ok" << none
                                << QStringList{"download badLink"} << QStringList{"profiles.link_error.badLink"};
        QTest::newRow("plain http") << "lumaris://import?url=http%3A%2F%2Fprofiles.example%2Fa" << 0 << QVariant(true)
                                    << "ok" << none << QStringList{"download notHttps"}
                                    << QStringList{"profiles.link_error.notHttps"};
        // A plain no and a dismissal are reported alike, and neither is answered with a snack,
        // since the user made the choice.
        QTest::newRow("declined") << kLink << 0 << QVariant(false) << "ok" << QStringList{"link-confirm"}
                                  << QStringList{"download declined"} << none;
        QTest::newRow("dismissed") << kLink << 0 << QVariant() << "ok" << QStringList{"link-confirm"}
                                   << QStringList{"download declined"} << none;
        QTest::newRow("time-out") << kLink << 0 << QVariant(true) << "timeout" << confirmed
                                  << QStringList{"download timeout"} << QStringList{"profiles.link_error.timeout"};
        // An exception that is not a ProfileDownloadException is reported as unreachable; its
        // details go to the log only.
        QTest::newRow("any other failure") << kLink << 0 << QVariant(true) << "crash" << confirmed
                                           << QStringList{"download unreachable"}
                                           << QStringList{"profiles.link_error.unreachable"};
        // A download that succeeds gives two reports, one for the download and one for the import
        // that follows. The name "office" is suggested from office.ovpn, as the sheet is answered
        // with an empty name.
        QTest::newRow("downloaded and saved")
            << kLink << 0 << QVariant(true) << "ok" << QStringList{"link-confirm", "link-downloading", "import-sheet"}
            << QStringList{"download ok", "import link saved"} << QStringList{"profiles.saved{name=office}"};
    }

    void linkImport()
    {
        QFETCH(QString, link);
        QFETCH(int, stored);
        QFETCH(QVariant, confirm);
        QFETCH(QString, download);
        QFETCH(QStringList, asked);
        QFETCH(QStringList, outcomes);
        QFETCH(QStringList, snacks);
        FlowWorld w;
        w.fill(stored);
        w.answers[QStringLiteral("link-confirm")] = {confirm};
        w.answers[QStringLiteral("import-sheet")] = {QStringLiteral("")};
        QList<QUrl> fetched;
        bool downloadingShown = false;
        // Runs in the middle of the flow. Exactly one open dialog at this point means that the
        // confirmation is closed and the downloading notice is showing.
        w.download = [&](QUrl url) -> OfferedFile {
            fetched << url;
            downloadingShown = w.flows.dialogs()->open().size() == 1;
            if (download == QLatin1String("timeout"))
                throw ProfileDownloadException(ProfileDownloadError::timeout);
            if (download == QLatin1String("crash"))
                throw std::runtime_error("socket gone");
            return OfferedFile{profileText(9), QStringLiteral("office.ovpn")};
        };
        LogCapture log;
        const auto profile = w.importLink(link);
        QCOMPARE(w.asked, asked);
        QCOMPARE(w.outcomes, outcomes);
        QCOMPARE(w.snacks, snacks);
        // One fetch when the notice was shown and none otherwise, so a declined or refused link
        // never reaches the network.
        QCOMPARE(fetched.size(), asked.contains(QStringLiteral("link-downloading")) ? 1 : 0);
        QCOMPARE(downloadingShown, !fetched.isEmpty());
        QVERIFY(w.flows.dialogs()->open().isEmpty()); // the downloading notice is gone
        // In these rows the callback has run exactly when a profile came back; a declined, refused
        // or failed link must not trigger it.
        QCOMPARE(w.beforeImportRan, profile.has_value());
        if (asked.contains(QStringLiteral("link-confirm"))) {
            // The confirmation names the host of the address inside the link, not anything from
            // the lumaris link itself.
            QCOMPARE(w.askedData.first().value("host").toString(), QStringLiteral("profiles.example"));
            // The default passed to value() equals the expected address, so rows that fetched
            // nothing pass here and the others compare the address really used.
            QCOMPARE(fetched.value(0, QUrl(QStringLiteral("https://profiles.example/dl/office.ovpn"))),
                     QUrl(QStringLiteral("https://profiles.example/dl/office.ovpn")));
        }
        if (profile)
            QCOMPARE(profile->fileName, std::optional<QString>(QStringLiteral("office.ovpn")));
        if (download == QLatin1String("crash"))
            QVERIFY(!log.messages().filter(QStringLiteral("import link: download failed (")).isEmpty());
    }

    // Shows what the flow accepts from the dialog. A user name of blanks counts as no login, while
    // the password is not trimmed, because blanks may be part of it.
    void loginDialog_data()
    {
        QTest::addColumn<QVariant>("answer");
        QTest::addColumn<QString>("expected"); // "user|password|remember", or empty for none
        const auto map = [](const char *u, const char *p, bool r) {
            return QVariant(QVariantMap{{"username", QString::fromUtf8(u)}, {"password", QString::fromUtf8(p)}, {"remember", r}});
        };
        QTest::newRow("dismissed") << QVariant() << "";
        QTest::newRow("user trimmed, password as typed") << map("  ann ", " s3cret ", true) << "ann| s3cret |1";
        QTest::newRow("not remembered") << map("ann", "x", false) << "ann|x|0";
        QTest::newRow("blank user") << map("   ", "x", true) << "";
    }

    void loginDialog()
    {
        QFETCH(QVariant, answer);
        QFETCH(QString, expected);
        FlowWorld w;
        w.answers[QStringLiteral("login")] = {answer};
        ImportedProfile p;
        p.id = QStringLiteral("a1b2c3d4e5f6");
        p.name = QStringLiteral("Office");
        p.username = QStringLiteral("bob");
        const auto login = runTask(w.flows.askProfileLogin(p));
        // The stored user name is filled in beforehand, and the remember box is ticked because
        // there is one.
        QCOMPARE(w.askedData.first(), (QVariantMap{{"name", QStringLiteral("Office")},
                                                   {"username", QStringLiteral("bob")},
                                                   {"remembered", true}}));
        // Folds the result into one string, such as "ann| s3cret |1", in which untrimmed blanks
        // show between the bars. No login becomes an empty string.
        QCOMPARE(login ? QStringLiteral("%1|%2|%3")
                             .arg(login->credentials.username, login->credentials.password)
                             .arg(int(login->rememberUser))
                       : QString(),
                 expected);
    }

    void rowDialogs()
    {
        FlowWorld w;
        // Three remotes with a port, a protocol or neither, one line that the check removes, and
        // no auth-user-pass, so that each detail below has something to show.
        runTask(w.store.add(w.store.checkImport(
                                "client\nremote a.example 1194\nremote b.example 443 tcp\nremote 192.0.2.3\n"
                                "script-security 2\n<ca>\nx\n</ca>\n<cert>\nMIIB\n</cert>\n<key>\nMIIB\n</key>\n"),
                            QStringLiteral("Three"), ProfileSource::link, QStringLiteral("three.ovpn")));
        const ImportedProfile p = w.store.profiles().first();

        // Details: every remote, where it came from, no last use yet.
        w.clock.advance(std::chrono::hours(3));
        runTask(w.flows.detailsTask(p));
        QVariantMap d = w.askedData.last();
        // The defaults are filled in: a remote without a protocol is shown as udp, and the one
        // without a port as 1194.
        QCOMPARE(d.value("servers").toString(),
                 QStringLiteral("udp://a.example:1194\ntcp://b.example:443\nudp://192.0.2.3:1194"));
        QCOMPARE(d.value("sourceKey").toString(), QStringLiteral("profiles.source.link"));
        QCOMPARE(d.value("fileName").toString(), QStringLiteral("three.ovpn"));
        QCOMPARE(d.value("removed").toString(), QStringLiteral("script-security 2"));
        QCOMPARE(d.value("login").toBool(), false);
        // Only the key is compared. The age is taken from the fake clock, which was moved three
        // hours since the profile was added.
        QCOMPARE(d.value("added").toMap().value("key").toString(), QStringLiteral("age.hours"));
        QVERIFY(!d.contains("used"));
        runTask(w.store.markUsed(p.id));
        // Fetched again by id, because p is a copy made before markUsed() and has no last use.
        runTask(w.flows.detailsTask(*w.store.byId(p.id)));
        QCOMPARE(w.askedData.last().value("used").toMap().value("key").toString(), QStringLiteral("age.just_now"));

        // Rename: dismissed and blank change nothing; a name is trimmed.
        w.answers[QStringLiteral("rename")] = {QVariant(), QStringLiteral("   "), QStringLiteral(" Work ")};
        // Three rounds take the three scripted answers in turn. The profile is looked up each time
        // so that the dialog gets its current name.
        for (int i = 0; i < 3; ++i)
            runTask(w.flows.renameTask(*w.store.byId(p.id)));
        // This is the request of the third round. It still offers "Three", which shows that the
        // dismissed and the blank round changed nothing.
        QCOMPARE(w.askedData.last().value("name").toString(), QStringLiteral("Three"));
        QCOMPARE(w.store.byId(p.id)->name, QStringLiteral("Work"));

        // Delete: only a confirmation deletes.
        w.answers[QStringLiteral("delete")] = {QVariant(), false, true};
        // The first two answers are a dismissal and an explicit no; the profile must be there
        // after both, and the next lookup depends on it.
        for (int i = 0; i < 2; ++i)
            runTask(w.flows.deleteTask(*w.store.byId(p.id)));
        QCOMPARE(w.store.count(), 1);
        runTask(w.flows.deleteTask(*w.store.byId(p.id)));
        QCOMPARE(w.store.count(), 0);
    }

    // Without a dialog layer (the window is gone) every flow ends quietly,
    // reporting only what needs no screen.
    void withoutADialogLayer()
    {
        FlowWorld w;
        // Undoes what the constructor of FlowWorld set, as closing the window would.
        w.flows.dialogs()->setPresented(false);
        runTask(w.flows.openProfileImport());
        QVERIFY(!w.importBytes(profileText(1), ProfileSource::opened, QStringLiteral("a.ovpn")));
        QVERIFY(!w.importLink(kLink));
        QCOMPARE(w.asked, QStringList());
        // openProfileImport() adds nothing here, since no profile was offered yet. The other two
        // report what a user who turned the dialog away would cause.
        QCOMPARE(w.outcomes, (QStringList{"import opened dismissed", "download declined"}));
        QVERIFY(w.snacks.isEmpty());
        QCOMPARE(w.store.count(), 0);
    }
};

// Provides a main() with a QCoreApplication, so the test runs without a display. The .moc file is
// included below because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestProfileFlows)
#include "tst_profile_flows.moc"
