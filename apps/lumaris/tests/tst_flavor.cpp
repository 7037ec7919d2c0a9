/*
 * Checks how mode text, feature sets and base-server lists are read, by running table rows through
 * the parsers and comparing plain strings. A slot ending in _data fills the rows, and Qt Test then
 * runs the slot of the same name once per row. Results and failures are both turned into one text
 * form, so a single expected column covers success and error alike. The base-server tests share
 * one small configuration text, and the shipped configuration is read from the app's resources. No
 * window is opened.
 */
#include "core/flavor.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_base/errors.h>

#include <QFile>
#include <QTest>

using lumaris::ArgumentError;
using lumaris::FormatError;
using lumaris::api::ApiParseException;
using namespace lumaris::app;

namespace {

// Handlers are tried from top to bottom. A parse error keeps its message and path, as in
// "unsupported version 2 @ v", while a plain FormatError is reduced to its name. An exception of
// another type leaves this function and fails the running test.
template <typename F>
QString failureOf(F &&run)
{
    try {
        run();
    } catch (const ApiParseException &e) {
        return e.message() + QStringLiteral(" @ ") + e.path();
    } catch (const FormatError &e) {
        return QStringLiteral("FormatError");
    } catch (const ArgumentError &e) {
        return e.toString();
    }
    return QStringLiteral("no error");
}

QString urlTexts(const QList<QUrl> &urls)
{
    QStringList texts;
    for (const QUrl &u : urls)
        texts.append(u.toString());
    return texts.join(QLatin1Char(' '));
}

// Hosts are numbered from 0, so a count of 2 lists b0.example and b1.example. The entries differ,
// which keeps the duplicate check out of the tests on list length.
QString baseConfigWith(int count)
{
    QStringList urls;
    for (int i = 0; i < count; ++i)
        urls.append(QStringLiteral("\"https://b%1.example\"").arg(i));
    return QStringLiteral(R"({"v":1,"baseservers":[%1]})").arg(urls.join(QLatin1Char(',')));
}

// The second entry has a port and a trailing slash. The expected texts keep the port and lack the
// slash, so this one value also covers normalising.
const char *const kConfig = "{\"v\":1,\"baseservers\":[\"https:/" "/a.example\",\"https:/" "/b.example:8443/\"]}";

} // namespace

class TestFlavor : public QObject {
    Q_OBJECT

private slots:
    void modes_data();
    void modes();
    void flavors();
    void baseConfig_data();
    void baseConfig();
    void shippedBaseConfig();
    void baseServersInForce_data();
    void baseServersInForce();
};

void TestFlavor::modes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("mode"); // or the error's text form

    QTest::newRow("dev") << "dev" << "AppMode.dev";
    // Case and surrounding white space do not matter, including the line feed in the next row.
    QTest::newRow(" Dev ") << " Dev " << "AppMode.dev";
    QTest::newRow("release") << "RELEASE\n" << "AppMode.release";
    // A missing setting means release, so the developer features need an explicit "dev".
    QTest::newRow("empty") << "" << "AppMode.release";
    QTest::newRow("blank") << "  " << "AppMode.release";
    QTest::newRow("debug") << "debug" << R"(Invalid argument (LUMARIS_MODE): must be dev or release: "debug")";
    QTest::newRow("two words") << "dev release"
                               << R"(Invalid argument (LUMARIS_MODE): must be dev or release: "dev release")";
}

void TestFlavor::modes()
{
    QFETCH(QString, text);
    QFETCH(QString, mode);
    QString got;
    // When parsing throws, got stays empty and the failure text is compared instead. The text "no
    // error" is the marker that picks between the two.
    const QString failure = failureOf([&] { got = appModeText(parseAppMode(text)); });
    QCOMPARE(failure == QLatin1String("no error") ? got : failure, mode);
}

void TestFlavor::flavors()
{
    const AppFlavor dev = AppFlavor::forMode(AppMode::dev);
    // The text pins the order of the features as well as the set.
    QCOMPARE(dev.toString(), QStringLiteral("dev[automation,debugLogs,serverDetails,localApi,devActions,debugTools]"));
    QVERIFY(dev.has(Feature::automation) && dev.has(Feature::debugTools));
    const AppFlavor release = AppFlavor::forMode(AppMode::release);
    QCOMPARE(release.toString(), QStringLiteral("release[]"));
    QVERIFY(!release.has(Feature::localApi));
    QCOMPARE(featureText(Feature::automation), QStringLiteral("Feature.automation"));
    QCOMPARE(featureText(Feature::debugLogs), QStringLiteral("Feature.debugLogs"));
    QCOMPARE(appModeText(AppMode::release), QStringLiteral("AppMode.release"));
    // The build's own flavour follows its mode setting.
    QCOMPARE(AppFlavor::current().mode(), appModeFromEnvironment());
}

void TestFlavor::baseConfig_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("expected"); // the URLs, or the failure

    QTest::newRow("two") << QString::fromLatin1(kConfig) << "https://a.example https://b.example:8443";
    // 50 is the largest list accepted, and the 51-entry row below is the first one refused. The
    // expected text is built at once by calling the lambda, through the same urlTexts as the
    // result.
    QTest::newRow("fifty") << baseConfigWith(50) << urlTexts([] {
        QList<QUrl> urls;
        for (int i = 0; i < 50; ++i)
            urls.append(QUrl(QStringLiteral("https://b%1.example").arg(i)));
        return urls;
    }());
    QTest::newRow("not JSON") << R"({"v":1,)" << "FormatError";
    // The path of the root is empty, so the text ends right after the "@ ".
    QTest::newRow("not an object") << R"(["https://a.example"])" << "expected object @ ";
    QTest::newRow("v 2") << R"({"v":2,"baseservers":["https://a.example"]})" << "unsupported version 2 @ v";
    QTest::newRow("v text") << R"({"v":"1","baseservers":["https://a.example"]})" << "expected integer @ v";
    // A missing version gives the same error as one of the wrong type.
    QTest::newRow("v missing") << R"({"baseservers":["https://a.example"]})" << "expected integer @ v";
    QTest::newRow("no list") << R"({"v":1})" << "expected 1..50 base servers @ baseservers";
    QTest::newRow("null list") << R"({"v":1,"baseservers":null})" << "expected 1..50 base servers @ baseservers";
    QTest::newRow("empty list") << R"({"v":1,"baseservers":[]})" << "expected 1..50 base servers @ baseservers";
    QTest::newRow("51 entries") << baseConfigWith(51) << "expected 1..50 base servers @ baseservers";
    QTest::newRow("list is text") << R"({"v":1,"baseservers":"https://a.example"})" << "expected array @ baseservers";
    // The third entry becomes equal to the first once its case and slash are normalised. The error
    // names the later of the two, index 2.
    QTest::newRow("duplicate after normalising")
        << R"({"v":1,"baseservers":["https://a.example","https://b.example","HTTPS://A.Example/"]})"
        << "duplicate https://a.example @ baseservers[2]";
    QTest::newRow("bad entry") << R"({"v":1,"baseservers":["https://a.example","https://b.example/api"]})"
                               << R"(expected https://host[:port], got "https://b.example/api" @ baseservers[1])";
    // A number is quoted in the error as its text form.
    QTest::newRow("entry not text") << R"({"v":1,"baseservers":[42]})"
                                    << R"(expected https://host[:port], got "42" @ baseservers[0])";
}

void TestFlavor::baseConfig()
{
    QFETCH(QString, json);
    QFETCH(QString, expected);
    QString got;
    const QString failure = failureOf([&] { got = urlTexts(BaseConfig::parse(json).baseServers()); });
    QCOMPARE(failure == QLatin1String("no error") ? got : failure, expected);
}

void TestFlavor::shippedBaseConfig()
{
    // The copy built into the app, as the start-up reads it.
    QFile file(QStringLiteral(":/assets/baseconfig.json"));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const BaseConfig config = BaseConfig::parse(file.readAll());
    QVERIFY(!config.baseServers().isEmpty());
    for (const QUrl &url : config.baseServers())
        QCOMPARE(url.scheme(), QStringLiteral("https"));
}

void TestFlavor::baseServersInForce_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("overrides");
    QTest::addColumn<QString>("expected");

    const int dev = int(AppMode::dev), release = int(AppMode::release);
    QTest::newRow("dev talks only to the local API") << dev << "" << "http://localhost:18080";
    QTest::newRow("release uses the configuration") << release << "" << "https://a.example https://b.example:8443";
    // The text splits into two blank parts, which count as no override at all.
    QTest::newRow("blank override is none") << release << " , " << "https://a.example https://b.example:8443";
    // Overrides are trimmed and normalised like configured entries, and they keep their order.
    QTest::newRow("override in dev") << dev << " http://127.0.0.1:9000/ , HTTPS://C.example"
                                     << "http://127.0.0.1:9000 https://c.example";
    QTest::newRow("override in release") << release << "https://c.example" << "https://c.example";
    // One bad entry fails the whole override, even after a good one. The path is empty because the
    // text does not come from the configuration.
    QTest::newRow("bad override") << release << "https://c.example,https://c.example/x"
                                  << R"(expected https://host[:port], got "https://c.example/x" @ )";
}

void TestFlavor::baseServersInForce()
{
    QFETCH(int, mode);
    QFETCH(QString, overrides);
    QFETCH(QString, expected);
    const BaseConfig config = BaseConfig::parse(QByteArray(kConfig));
    QString got;
    const QString failure = failureOf(
        [&] { got = urlTexts(chooseBaseServers(config, AppFlavor::forMode(AppMode(mode)), overrides)); });
    QCOMPARE(failure == QLatin1String("no error") ? got : failure, expected);
}

QTEST_GUILESS_MAIN(TestFlavor)
#include "tst_flavor.moc"
