// The local world's file (`make run`): what it names reaches the composition
// root's options, and a bad file stops the start with the path of the bad value.

#include "app/local_world.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_base/errors.h>

#include <QTemporaryDir>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;

class TestLocalWorld : public QObject {
    Q_OBJECT

private slots:
    void theWorldsServicesReachTheOptions();
    void aBadFileNamesTheBadValue_data();
    void aBadFileNamesTheBadValue();
    void theArgument();

private:
    // Writes the given text as the world file and returns its path. Each call reuses world.json
    // and truncates it, so a path from an earlier call then shows the newer text.
    QString write(const QByteArray &text)
    {
        const QString path = m_dir.filePath(QStringLiteral("world.json"));
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        // QFile flushes and closes when f goes out of scope, so the reader finds the whole text
        // once write has returned.
        f.write(text);
        return path;
    }
    // Shared by the test methods and removed with its contents when the test object is destroyed.
    QTemporaryDir m_dir;
};

void TestLocalWorld::theWorldsServicesReachTheOptions()
{
    const ComposeOptions options = readLocalWorld(write(R"({"api": "http://localhost:18080", "helper_port": 47900,
        "ip_check": {"literal": ["https://10.240.0.80/cdn-cgi/trace"], "hostname": ["https://echo-a.lumaris.test/"],
                     "ca_file": "/tmp/ca.pem"},
        "tunnel_dns": ["10.240.0.53"], "automation_port": 18190})"));
    // The file names one address, while the option is a list, so the value arrives as a list of
    // one.
    QCOMPARE(options.baseServers, std::optional(QList<QUrl>{QUrl(QStringLiteral("http://localhost:18080"))}));
    QCOMPARE(options.helper.port, quint16(47900));
    // A failed QVERIFY returns from the test, which keeps the dereferences below from touching an
    // empty optional.
    QVERIFY(options.ipCheckEndpoints);
    QCOMPARE(options.ipCheckEndpoints->literal, QStringList{QStringLiteral("https://10.240.0.80/cdn-cgi/trace")});
    QCOMPARE(options.ipCheckEndpoints->hostname, QStringList{QStringLiteral("https://echo-a.lumaris.test/")});
    QCOMPARE(options.ipCheckEndpoints->caFile, QStringLiteral("/tmp/ca.pem"));
    QCOMPARE(options.tunnelDns, std::optional(QStringList{QStringLiteral("10.240.0.53")}));
    QVERIFY(options.automation);
    QCOMPARE(options.automation->port, quint16(18190));

    // Only the API is required; the rest keeps the build's own.
    const ComposeOptions bare = readLocalWorld(write(R"({"api": "https://api.example.test"})"));
    // A missing helper_port gives the engine's default, while the other optional services stay
    // unset.
    QCOMPARE(bare.helper.port, HelperEngine::kDefaultPort);
    QVERIFY(!bare.ipCheckEndpoints && !bare.tunnelDns && !bare.automation);
}

void TestLocalWorld::aBadFileNamesTheBadValue_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("path");
    // The port is valid here, so the missing api is the only thing to report.
    QTest::newRow("no api") << QByteArray(R"({"helper_port": 1})") << "api";
    QTest::newRow("api not http") << QByteArray(R"({"api": "file:///etc/passwd"})") << "api";
    // 70000 is above 65535, the largest port; the next row tries the lower end with 0.
    QTest::newRow("port out of range") << QByteArray(R"({"api": "http://a", "helper_port": 70000})") << "helper_port";
    QTest::newRow("automation port out of range") << QByteArray(R"({"api": "http://a", "automation_port": 0})")
                                                  << "automation_port";
    QTest::newRow("dns not a list") << QByteArray(R"({"api": "http://a", "tunnel_dns": "10.0.0.1"})") << "tunnel_dns";
    // The path follows the nesting down to the element: the key ip_check, its key literal, then
    // index 0, where a number stands in place of a text.
    QTest::newRow("echo not a text") << QByteArray(R"({"api": "http://a", "ip_check": {"literal": [1]}})")
                                     << "ip_check.literal[0]";
}

void TestLocalWorld::aBadFileNamesTheBadValue()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, path);
    try {
        readLocalWorld(write(text));
        // Reached only when the bad file is read without an exception.
        QFAIL("read");
    } catch (const api::ApiParseException &e) {
        // Only the end of the path is compared, which leaves room for whatever the parser puts
        // before the key.
        QVERIFY2(e.path().endsWith(path), qPrintable(e.path()));
    }
    // A file that is absent and a text that is not JSON have error types of their own, since
    // neither has a bad value to name.
    QVERIFY_THROWS_EXCEPTION(FileSystemError, readLocalWorld(m_dir.filePath(QStringLiteral("missing.json"))));
    QVERIFY_THROWS_EXCEPTION(FormatError, readLocalWorld(write("{not json")));
}

void TestLocalWorld::theArgument()
{
    const QStringList args{QStringLiteral("--fakeip"), QStringLiteral("--world"), QStringLiteral("/w.json"),
                           QStringLiteral("lumaris://connect")};
    QCOMPARE(localWorldFile(args), std::optional(QStringLiteral("/w.json")));
    // The switch and the value after it go together; a leftover "/w.json" would otherwise stay
    // among the ordinary arguments. The order of the rest is kept.
    QCOMPARE(withoutLocalWorld(args), (QStringList{QStringLiteral("--fakeip"), QStringLiteral("lumaris://connect")}));
    QCOMPARE(localWorldFile({QStringLiteral("--fakeip")}), std::nullopt);
    // A switch without its value is an error, unlike an absent switch, which gives nullopt.
    QVERIFY_THROWS_EXCEPTION(ArgumentError, localWorldFile({QStringLiteral("--world")}));
}

QTEST_GUILESS_MAIN(TestLocalWorld)
#include "tst_local_world.moc"
