/*
 * Pins down how client identities, fleet keys, base URLs and setting lists are read from text:
 * what is accepted, and which error, message and value come back for the rest. Table rows state
 * the expected result as one string, and outcomeOf() turns a call into that same form, so error
 * type and details are compared together. Several rows carry two faults at once to fix the order
 * in which the checks run. The slots share only the two constants below and can run in any order.
 */
#include <lumaris_api/api_errors.h>
#include <lumaris_api/identity.h>

#include <lumaris_base/errors.h>

#include <lumaris_build_settings.h>

#include <QTest>

using lumaris::ArgumentError;
using lumaris::FormatError;
using lumaris::Json;
using namespace lumaris::api;

namespace {

// 32 lowercase hex digits, the form the key check asks for; rows below cut, extend or change it to
// make near misses.
const QString kPsk = QStringLiteral("00112233445566778899aabbccddeeff");
// 64 hex digits, so 32 bytes, the length a fleet public key must have.
const QString kHex64 = QStringLiteral("9fed7e8c17387560e92cc6462a68049657246a09bfa8ade7aefe589672016366");

// "ok", or the error as "<kind> <name or source>|<message>|<value or offset>".
template <typename F>
QString outcomeOf(F &&run)
{
    // Only these three error types are turned into text; any other exception passes through and
    // fails the test. An absent value, source or offset is written as "-".
    try {
        run();
    } catch (const ArgumentError &e) {
        // All three texts go into a single arg() call, so a %1 inside a message or value is not
        // taken for a place marker.
        return QStringLiteral("ArgumentError %1|%2|%3")
            .arg(e.name(), e.message(), e.invalidValue() ? e.invalidValue()->toString() : QStringLiteral("-"));
    } catch (const FormatError &e) {
        return QStringLiteral("FormatError %1|%2|%3")
            .arg(e.source().value_or(QStringLiteral("-")), e.message(),
                 e.offset() ? QString::number(*e.offset()) : QStringLiteral("-"));
    } catch (const ApiParseException &e) {
        return QStringLiteral("ApiParseException %1|%2").arg(e.path(), e.message());
    }
    return QStringLiteral("ok");
}

} // namespace

class TestIdentity : public QObject {
    Q_OBJECT

private slots:
    void versions_data();
    void versions();
    void keyTexts_data();
    void keyTexts();
    void identityTextForm();
    void fleetKeys_data();
    void fleetKeys();
    void fleetKeyBytes();
    void buildSettings();
    void baseUrls_data();
    void baseUrls();
    void baseUrlOfNonText();
    void settingLists_data();
    void settingLists();
};

// The suffix rows sit on both sides of the limit: a to p is 16 characters and passes, a to q is 17
// and does not.
void TestIdentity::versions_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "0.1.12" << true;
    QTest::newRow("pre-release") << "1.2.3-beta.1" << true;
    QTest::newRow("build") << "1.2.3+build-7" << true;
    QTest::newRow("16-char suffix") << "1.2.3-abcdefghijklmnop" << true;
    QTest::newRow("17-char suffix") << "1.2.3-abcdefghijklmnopq" << false;
    QTest::newRow("two parts") << "1.2" << false;
    QTest::newRow("bare hyphen") << "1.2.3-" << false;
    QTest::newRow("prefix v") << "v1.2.3" << false;
    // A $ in a regular expression also matches before a final newline, so a loosely anchored check
    // would let this through.
    QTest::newRow("trailing newline") << "1.2.3\n" << false;
    QTest::newRow("underscore suffix") << "1.2.3-a_b" << false;
    QTest::newRow("empty") << "" << false;
}

// Every row first runs with an empty key, so an error is certain and its name tells how far the
// checks got: "0.1.12" fails on pskHex, "1.2" on version. Valid versions then run again with a
// good key.
void TestIdentity::versions()
{
    QFETCH(QString, version);
    QFETCH(bool, valid);
    // A bad key too: the version is checked first.
    QCOMPARE(outcomeOf([&] { ClientIdentity(ClientPlatform::app, ClientOs::win, version, QString()); }),
             valid ? QStringLiteral("ArgumentError pskHex|must be 32 lowercase hex chars|<redacted>")
                   : QStringLiteral("ArgumentError version|must be semver like 0.0.4|") + version);
    if (valid)
        QCOMPARE(outcomeOf([&] { ClientIdentity(ClientPlatform::app, ClientOs::win, version, kPsk); }),
                 QStringLiteral("ok"));
}

void TestIdentity::keyTexts_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("upper-case digit") << "00112233445566778899AABBCCDDEEFF";
    QTest::newRow("31 chars") << kPsk.left(31);
    QTest::newRow("33 chars") << kPsk + QLatin1Char('0');
    QTest::newRow("not hex") << QStringLiteral("g").repeated(32);
    QTest::newRow("trailing newline") << kPsk + QLatin1Char('\n');
    QTest::newRow("empty") << "";
}

void TestIdentity::keyTexts()
{
    QFETCH(QString, key);
    // Caught by hand because the complete texts matter here: toString() and what() are what could
    // end up in a log, and neither may show the key.
    try {
        ClientIdentity(ClientPlatform::app, ClientOs::win, QStringLiteral("0.1.12"), key);
        QFAIL("no error");
    } catch (const ArgumentError &e) {
        // The same text is expected for every row, so not even the length of the refused key is
        // given away.
        QCOMPARE(e.toString(), QStringLiteral(R"(Invalid argument (pskHex): must be 32 lowercase hex chars: "<redacted>")"));
        // Every string contains the empty string, so the check would fail for the empty row.
        if (!key.isEmpty())
            QVERIFY(!QString::fromUtf8(e.what()).contains(key));
    }
}

void TestIdentity::identityTextForm()
{
    const ClientIdentity id(ClientPlatform::app, ClientOs::win, QStringLiteral("0.1.12"), kPsk);
    // The text form is platform, system and version; the key is left out.
    QCOMPARE(id.toString(), QStringLiteral("app/win/0.1.12"));
    QCOMPARE(id.pskHex(), kPsk);
    QCOMPARE(clientOsName(id.os()), QStringLiteral("win"));
    QCOMPARE(clientPlatformName(id.platform()), QStringLiteral("app"));
}

void TestIdentity::fleetKeys_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // 63 digits cannot be split into pairs; 62 can, but give only 31 bytes.
    const QString hex63 = kHex64.left(63), hex62 = kHex64.left(62);
    QTest::newRow("valid") << QStringLiteral("1:") + kHex64 << "ok";
    // Blanks are dropped around both the id and the hex, not just at the ends of the text.
    QTest::newRow("blanks trimmed") << QStringLiteral(" 7 :\t") + kHex64 + QLatin1Char(' ') << "ok";
    QTest::newRow("upper-case hex") << QStringLiteral("0:") + kHex64.toUpper() << "ok";
    QTest::newRow("no colon") << QStringLiteral("1") + kHex64
                              << QStringLiteral("ArgumentError spec|expected id:public-hex|1") + kHex64;
    QTest::newRow("two colons") << QStringLiteral("1:2:") + kHex64
                                << QStringLiteral("ArgumentError spec|expected id:public-hex|1:2:") + kHex64;
    QTest::newRow("non-numeric id") << QStringLiteral("one:") + kHex64
                                    << QStringLiteral("ArgumentError spec|bad key id|one:") + kHex64;
    QTest::newRow("empty id") << QStringLiteral(":") + kHex64
                              << QStringLiteral("ArgumentError spec|bad key id|:") + kHex64;
    // The id is read as decimal only, so a 0x prefix is a syntax error, not 1.
    QTest::newRow("hex id") << QStringLiteral("0x1:") + kHex64
                            << QStringLiteral("ArgumentError spec|bad key id|0x1:") + kHex64;
    // From here on the error's source is the hex part alone, without the id, and an odd length has
    // no offset to report.
    QTest::newRow("63 digits") << QStringLiteral("1:") + hex63 << QStringLiteral("FormatError %1|odd hex length|-").arg(hex63);
    // zz and 62 digits make 64 characters, so the length is fine and the pair check is reached.
    QTest::newRow("zz first") << QStringLiteral("1:zz") + hex62
                              << QStringLiteral("FormatError zz%1|not hex|0").arg(hex62);
    // The first 10 digits are bytes 0 to 4, "0g" is byte 5, and the other 52 digits follow. The
    // offset counts characters, so it is 10 and not 5.
    QTest::newRow("bad pair at byte 5") << QStringLiteral("1:") + kHex64.left(10) + "0g" + kHex64.mid(12)
                                        << QStringLiteral("FormatError %1|not hex|10")
                                               .arg(kHex64.left(10) + "0g" + kHex64.mid(12));
    // General number parsers may read "+f" as 15; a hex pair must be two digits.
    QTest::newRow("signed pair") << QStringLiteral("1:+f") + hex62
                                 << QStringLiteral("FormatError +f%1|not hex|0").arg(hex62);
    // The syntax is fine here, so the error names id with the parsed number instead of spec with
    // the whole text.
    QTest::newRow("id 256") << QStringLiteral("256:") + kHex64 << "ArgumentError id|must be 0..255|256";
    QTest::newRow("id -1") << QStringLiteral("-1:") + kHex64 << "ArgumentError id|must be 0..255|-1";
    // The reported value is the decoded length in bytes: 62 / 2 = 31.
    QTest::newRow("62 digits") << QStringLiteral("1:") + hex62 << "ArgumentError publicKey|must be 32 bytes|31";
    // No digits is an even count, so decoding gives zero bytes and only the length check refuses
    // it.
    QTest::newRow("empty key") << QStringLiteral("1:") << "ArgumentError publicKey|must be 32 bytes|0";
    // The documented order: split, id syntax, hex, then id range and length.
    QTest::newRow("bad id before bad hex") << "x:zz" << "ArgumentError spec|bad key id|x:zz";
    // 300 is out of range too, but the hex is decoded before the range is looked at.
    QTest::newRow("odd hex before id range") << "300:abc" << "FormatError abc|odd hex length|-";
    QTest::newRow("not hex before id range") << "300:zz" << "FormatError zz|not hex|0";
    QTest::newRow("id range before length") << "300:" + hex62 << "ArgumentError id|must be 0..255|300";
}

void TestIdentity::fleetKeys()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(outcomeOf([&] { FleetKey::parse(text); }), expected);
}

void TestIdentity::fleetKeyBytes()
{
    const FleetKey key = FleetKey::parse(QStringLiteral("1:") + kHex64);
    QCOMPARE(key.id(), 1);
    QCOMPARE(key.publicKey(), QByteArray::fromHex(kHex64.toLatin1()));
}

void TestIdentity::buildSettings()
{
    // The built-in values must pass their own checks, or the app cannot start.
    const QString psk = QStringLiteral(LUMARIS_PSK_TEXT), fleet = QStringLiteral(LUMARIS_FLEET_KEY_TEXT);
    // Builds without these values are valid, so the test is skipped, not failed.
    if (psk.isEmpty() || fleet.isEmpty())
        QSKIP("this build carries no pre-shared key or fleet key");
    QCOMPARE(outcomeOf([&] {
                 ClientIdentity(ClientPlatform::app, ClientOs::win, QStringLiteral(LUMARIS_APP_VERSION_TEXT), psk);
             }),
             QStringLiteral("ok"));
    // The id is fixed at 1, so a build that carries a fleet key with another id needs this line
    // changed too.
    QCOMPARE(FleetKey::parse(fleet).id(), 1);
}

void TestIdentity::baseUrls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected"); // the URL, or "refused"

    QTest::newRow("https") << "https://api.example.com" << "https://api.example.com";
    // Scheme and host are lowercased and a lone final slash is dropped, while the port stays.
    QTest::newRow("upper case, port, slash") << "HTTPS://API.Example.COM:8443/" << "https://api.example.com:8443";
    // The default port is kept when it was written out.
    QTest::newRow("explicit default port") << "https://api.example.com:443" << "https://api.example.com:443";
    QTest::newRow("http local") << "http://localhost:18080" << "http://localhost:18080";
    QTest::newRow("ipv6") << "http://[::1]:8080/" << "http://[::1]:8080";
    QTest::newRow("path") << "https://api.example.com/v1" << "refused";
    QTest::newRow("double slash path") << "https://api.example.com//" << "refused";
    QTest::newRow("user") << "https://user@api.example.com" << "refused";
    QTest::newRow("user and password") << "https://user:pw@api.example.com" << "refused";
    QTest::newRow("query") << "https://api.example.com/?a=1" << "refused";
    // A bare question mark counts as a query even with nothing after it.
    QTest::newRow("empty query") << "https://api.example.com?" << "refused";
    QTest::newRow("fragment") << "https://api.example.com#top" << "refused";
    QTest::newRow("ftp") << "ftp://api.example.com" << "refused";
    QTest::newRow("no host") << "https://" << "refused";
    QTest::newRow("no host with path") << "https:///" << "refused";
    QTest::newRow("port without host") << "https://:443" << "refused";
    QTest::newRow("no scheme") << "api.example.com" << "refused";
    // Unlike fleet keys, a base URL is not trimmed first.
    QTest::newRow("leading blank") << " https://api.example.com" << "refused";
    // Ports end at 65535.
    QTest::newRow("bad port") << "https://api.example.com:99999" << "refused";
    QTest::newRow("empty") << "" << "refused";
}

void TestIdentity::baseUrls()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QString got;
    // The second argument only labels the error with the place the text came from. If parsing
    // throws, got stays empty, so an accepted row fails its comparison.
    const QString outcome = outcomeOf([&] { got = parseBaseUrl(text, QStringLiteral("baseservers[3]")).toString(); });
    if (expected == QLatin1String("refused"))
        QCOMPARE(outcome, QStringLiteral(R"(ApiParseException baseservers[3]|expected https://host[:port], got "%1")")
                              .arg(text));
    else
        QCOMPARE(got, expected);
}

void TestIdentity::baseUrlOfNonText()
{
    // A value that is not text is refused with its JSON form in quotes. No place is passed, so
    // nothing stands between the error kind and the bar.
    QCOMPARE(outcomeOf([] { parseBaseUrl(Json(5)); }),
             QStringLiteral(R"(ApiParseException |expected https://host[:port], got "5")"));
    QCOMPARE(outcomeOf([] { parseBaseUrl(Json()); }),
             QStringLiteral(R"(ApiParseException |expected https://host[:port], got "null")"));
}

void TestIdentity::settingLists_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("items");
    QTest::newRow("empty") << "" << QStringList();
    QTest::newRow("only separators") << " , ,," << QStringList();
    // Four commas give five pieces, three of them blank after trimming; the other two are kept in
    // order.
    QTest::newRow("trimmed") << " https://a.example , ,http://127.0.0.1:9000,, "
                             << QStringList({"https://a.example", "http://127.0.0.1:9000"});
    // Items are only split and trimmed, not checked, so an address without a scheme is fine.
    QTest::newRow("one") << "1.1.1.1" << QStringList({"1.1.1.1"});
}

void TestIdentity::settingLists()
{
    QFETCH(QString, text);
    QFETCH(QStringList, items);
    QCOMPARE(splitSettingList(text), items);
}

QTEST_GUILESS_MAIN(TestIdentity)
#include "tst_identity.moc"
