// The queue of files and import links that wait for the home screen, fed by
// the platform's import channel (a fake one here; this platform has none),
// the app's link handling and the debug tools.

#include <profiles/import_check.h>
#include <profiles/incoming_imports.h>

#include <test_support.h>

#include <QSignalSpy>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

namespace {

// Answers the start-up questions from a table; an entry holding a
// PlatformError or MissingHandler is raised instead.
class FakeChannel final : public ImportChannel {
public:
    // A method with no entry here is answered with an invalid QVariant, the null a channel gives
    // when nothing waits.
    QMap<QString, QVariant> answers;
    QMap<QString, QString> errors; // method -> "missing" or a platform error code
    // Holds the questions in the order they came, those that end in an exception included.
    QStringList asked;
    // Kept so that a test can play the platform and send calls after connectChannel() has run.
    Handler handler;

    void setHandler(Handler h) override { handler = std::move(h); }
    QCoro::Task<QVariant> ask(QString method) override
    {
        // Noted before the throws below, so a question that fails still counts as asked.
        // startUpQuestions() relies on this to tell "asked and failed" from "not asked".
        asked << method;
        // Has to come before the contains() test, which is true for "missing" as well and would
        // turn it into a PlatformError.
        if (errors.value(method) == QLatin1String("missing"))
            throw MissingHandler();
        if (errors.contains(method))
            throw PlatformError(errors.value(method), QStringLiteral("it broke"));
        // As this makes the function a coroutine, the exceptions above reach the caller when the
        // task is awaited, not at the call itself.
        co_return answers.value(method);
    }
};

// Turns bytes into the list of whole numbers that an "open" call carries, one int for each byte.
QVariantList byteList(const QByteArray &bytes)
{
    QVariantList list;
    // Goes through quint8 because char may be signed: the byte 0xff would otherwise become -1,
    // which the queue refuses, instead of 255.
    for (const char c : bytes)
        list << int(quint8(c));
    return list;
}

// Builds the argument of an "open" call. An invalid QVariant leaves its key out altogether, so a
// row can test a missing name apart from a name of the wrong type.
QVariantMap openCall(const QVariant &name, const QVariant &bytes)
{
    QVariantMap m;
    if (name.isValid())
        m.insert(QStringLiteral("name"), name);
    if (bytes.isValid())
        m.insert(QStringLiteral("bytes"), bytes);
    return m;
}

} // namespace

// Each test builds its own queue, so nothing waits over from one to the next. The first
// constructor argument is the callback that counts links, the second the platform channel; tests
// that need neither pass an empty callback and no channel.
class TestIncomingImports : public QObject {
    Q_OBJECT
private slots:
    // Set once before the tests, because many of them look for log lines by their text and need
    // the low levels let through.
    void initTestCase() { LogRoot::setLevel(LogLevel::fine); }

    // Adds a, a, b, c and d. The second a is refused as a duplicate, d makes a fourth and pushes a
    // out, so b, c and d are left to take.
    void linksWaitUpToThree()
    {
        IncomingImports imports({});
        QSignalSpy changed(&imports, &IncomingImports::changed);
        LogCapture logs;
        const QUrl a(QStringLiteral("lumaris://import?url=https://h/a")), b(QStringLiteral("lumaris://import?url=https://h/b"));
        imports.addLink(a);
        imports.addLink(a);
        // A duplicate leaves the queue as it was and so sends no second signal.
        QCOMPARE(changed.size(), 1);
        QVERIFY(logs.contains(QStringLiteral("import link opened with the app again (already waiting)")));
        imports.addLink(b);
        imports.addLink(QUrl(QStringLiteral("lumaris://import?url=https://h/c")));
        imports.addLink(QUrl(QStringLiteral("lumaris://import?url=https://h/d")));
        QVERIFY(logs.contains(QStringLiteral("import links: more than 3 waiting, oldest dropped")));
        // Getting b first shows both that the oldest link was the one dropped and that links leave
        // in the order they came.
        QCOMPARE(imports.takeLink(), std::optional<QUrl>(b));
        QVERIFY(imports.takeLink());
        QVERIFY(imports.takeLink());
        QVERIFY(!imports.takeLink());
        QVERIFY(!imports.hasLinks());
    }

    void filesWaitInOrder()
    {
        IncomingImports imports({});
        LogCapture logs;
        imports.addOpenedFile(OfferedFile{"one", QStringLiteral("1.ovpn")});
        imports.addOpenedFile(OfferedFile{"one", QStringLiteral("1.ovpn")}); // no duplicate test for files
        // The 3 is the length of the content "one".
        QVERIFY(logs.contains(QStringLiteral("file opened with the app (3 B)")));
        QCOMPARE(imports.takeFile()->name, QStringLiteral("1.ovpn"));
        QVERIFY(imports.hasFiles());
        // The second, identical file is still there, where a repeated link would have been
        // refused.
        QVERIFY(imports.takeFile());
        QVERIFY(!imports.takeFile());
    }

    // The platform's "open" call: a name and bytes 0..255; a longer file is
    // kept up to the download cap, so the import check still sees it is too large.
    void openCalls_data()
    {
        // The column is a QVariant so that rows can hold arguments that are not even a map.
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("queuedBytes"); // -1: nothing queued
        QTest::addColumn<bool>("malformed");
        const QByteArray profile = "client\nremote h\n";
        QTest::newRow("file") << QVariant(openCall(QStringLiteral("a.ovpn"), byteList(profile))) << int(profile.size()) << false;
        // A null or a value that is no map is passed over without a log line; only a map with
        // wrong contents is reported as malformed.
        QTest::newRow("null") << QVariant() << -1 << false;
        QTest::newRow("not a map") << QVariant(QStringLiteral("a.ovpn")) << -1 << false;
        QTest::newRow("no name") << QVariant(openCall(QVariant(), byteList(profile))) << -1 << true;
        QTest::newRow("name not text") << QVariant(openCall(7, byteList(profile))) << -1 << true;
        QTest::newRow("bytes not a list") << QVariant(openCall(QStringLiteral("a"), QStringLiteral("client"))) << -1 << true;
        // The 99 before the bad element is a valid byte. One bad element refuses the whole file,
        // so no shortened profile is queued.
        QTest::newRow("byte above 255") << QVariant(openCall(QStringLiteral("a"), QVariantList{99, 256})) << -1 << true;
        QTest::newRow("negative byte") << QVariant(openCall(QStringLiteral("a"), QVariantList{99, -1})) << -1 << true;
        QTest::newRow("byte as text") << QVariant(openCall(QStringLiteral("a"), QVariantList{99, QStringLiteral("7")})) << -1 << true;
        // Must not be rounded or cut to 7, which would change the file without notice.
        QTest::newRow("byte as fraction") << QVariant(openCall(QStringLiteral("a"), QVariantList{99, 7.5})) << -1 << true;
        QTest::newRow("larger than the cap") << QVariant(openCall(QStringLiteral("big"), byteList(QByteArray(600000, '#'))))
                                             << int(kMaxDownloadBytes) << false;
    }
    void openCalls()
    {
        QFETCH(QVariant, value);
        QFETCH(int, queuedBytes);
        QFETCH(bool, malformed);
        IncomingImports imports({});
        LogCapture logs;
        imports.handleChannelCall(QStringLiteral("open"), value);
        QCOMPARE(logs.contains(QStringLiteral("malformed import from the platform")), malformed);
        const auto file = imports.takeFile();
        QCOMPARE(file.has_value(), queuedBytes >= 0);
        // The rows that queue nothing end here, since the empty optional must not be dereferenced
        // below.
        if (!file)
            return;
        QCOMPARE(file->bytes.size(), queuedBytes);
        // Reached by the 600000 byte row only; the small profile has 16 bytes. The cut file must
        // still be refused, or a truncated profile could pass for a complete one.
        if (queuedBytes == int(kMaxDownloadBytes))
            QCOMPARE(checkImportBytes(file->bytes, 0, {}).error, std::optional<ImportError>(ImportError::tooLarge));
    }

    // Every link is counted; only import links that parse are queued.
    void linkCalls()
    {
        QStringList counted;
        IncomingImports imports([&counted](const QString &text) { counted << text; });
        const QString import = QStringLiteral("lumaris://import?url=https%3A%2F%2Fvpn.example.com%2Fa.ovpn");
        // Counted but not queued, as it is no import link; the last takeLink() below finds nothing
        // more.
        imports.handleChannelCall(QStringLiteral("link"), QStringLiteral("lumaris://reconnect"));
        imports.handleChannelCall(QStringLiteral("link"), import);
        // An empty text, a number and an unknown method are neither counted nor queued.
        imports.handleChannelCall(QStringLiteral("link"), QString());
        imports.handleChannelCall(QStringLiteral("link"), 42);
        imports.handleChannelCall(QStringLiteral("unknown"), import);
        QCOMPARE(counted, (QStringList{QStringLiteral("lumaris://reconnect"), import}));
        const auto link = imports.takeLink();
        QVERIFY(link);
        // The query value is percent-encoded in the link, so %3A%2F%2F has to come back as "://".
        QCOMPARE(parseImportLink(*link), QUrl(QStringLiteral("https://vpn.example.com/a.ovpn")));
        QVERIFY(!imports.takeLink());
    }

    // The callback throws on the first link. The error must end in the log and not keep the link
    // from being queued.
    void countingFailureIsLogged()
    {
        IncomingImports imports([](const QString &) { throw StateError(QStringLiteral("no queue")); });
        LogCapture logs;
        imports.onLink(QStringLiteral("lumaris://import?url=https://h/a"));
        QVERIFY(logs.contains(QStringLiteral("counting a link failed")));
        QVERIFY(imports.hasLinks());
    }

    void withoutAChannel()
    {
        IncomingImports imports({});
        LogCapture logs;
        runTask(imports.connectChannel());
        QVERIFY(logs.contains(QStringLiteral("no native import channel on this platform")));
    }

    // An empty error column means the question is answered. A missing handler ends the start-up
    // after "pending", while a platform error there still lets "pendingLink" be asked.
    void startUpQuestions_data()
    {
        QTest::addColumn<QString>("pendingError");
        QTest::addColumn<QString>("linkError");
        QTest::addColumn<QStringList>("asked");
        QTest::addColumn<QString>("logged");
        QTest::newRow("both answered") << "" << "" << QStringList{"pending", "pendingLink"} << "";
        QTest::newRow("no handler") << "missing" << "" << QStringList{"pending"} << "no native import channel on this platform";
        QTest::newRow("pending fails") << "E1" << "" << QStringList{"pending", "pendingLink"}
                                       << "pending import failed: PlatformException(E1, it broke)";
        QTest::newRow("pending link fails") << "" << "E2" << QStringList{"pending", "pendingLink"} << "pending link failed: E2";
    }
    void startUpQuestions()
    {
        QFETCH(QString, pendingError);
        QFETCH(QString, linkError);
        QFETCH(QStringList, asked);
        QFETCH(QString, logged);
        auto channel = std::make_shared<FakeChannel>();
        channel->answers[QStringLiteral("pending")] = openCall(QStringLiteral("start.ovpn"), byteList("client"));
        channel->answers[QStringLiteral("pendingLink")] = QStringLiteral("lumaris://import?url=https://h/x");
        if (!pendingError.isEmpty())
            channel->errors[QStringLiteral("pending")] = pendingError;
        if (!linkError.isEmpty())
            channel->errors[QStringLiteral("pendingLink")] = linkError;
        IncomingImports imports({}, channel);
        LogCapture logs;
        runTask(imports.connectChannel());
        QCOMPARE(channel->asked, asked);
        if (!logged.isEmpty())
            QVERIFY2(logs.contains(logged), qPrintable(logs.messages().join('\n')));
        QCOMPARE(imports.hasFiles(), pendingError.isEmpty());
        // With no handler the link question is never put, so no link waits although linkError is
        // empty in that row.
        QCOMPARE(imports.hasLinks(), pendingError != QLatin1String("missing") && linkError.isEmpty());
        // Calls from the platform reach the queue through the installed handler.
        QVERIFY(channel->handler);
        // Empties the queue first, or start.ovpn would come out ahead of later.ovpn in the rows
        // where it was queued.
        while (imports.takeFile()) {
        }
        channel->handler(QStringLiteral("open"), openCall(QStringLiteral("later.ovpn"), byteList("x")));
        QCOMPARE(imports.takeFile()->name, QStringLiteral("later.ovpn"));
    }
};

QTEST_GUILESS_MAIN(TestIncomingImports)
#include "tst_incoming_imports.moc"
