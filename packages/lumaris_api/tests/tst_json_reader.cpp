/*
 * Checks a JSON object reader that turns typed lookups into values, or into an ApiParseException
 * carrying a message and the path of the offending element. A table of small documents drives one
 * shared test: a row names an operation, a helper runs it on a reader placed at "answer", and the
 * value or the error comes back as text to compare. Separate tests cover non-object roots, path
 * building through nested readers, the lifetime of a nested reader and the text of the exception.
 * The tests share no state, so they can run singly.
 */
#include <lumaris_api/json_reader.h>

#include <QTest>

using lumaris::Instant;
using lumaris::Json;
using lumaris::parseJson;
using namespace lumaris::api;

namespace {

// What one reader operation gives, as text, or "! <message> @ <path>" when it raises.
QString apply(const JsonReader &r, const QString &op, const QString &key)
{
    // Marks an absent optional, so that it can be told apart from a present but empty string,
    // which comes back as "".
    const auto none = QStringLiteral("<none>");
    try {
        if (op == QLatin1String("string"))
            return r.string(key);
        if (op == QLatin1String("optString"))
            return r.optString(key).value_or(none);
        if (op == QLatin1String("has"))
            return r.has(key) ? QStringLiteral("true") : QStringLiteral("false");
        if (op == QLatin1String("integer"))
            return QString::number(r.integer(key));
        if (op == QLatin1String("optInteger")) {
            const auto v = r.optInteger(key);
            return v ? QString::number(*v) : none;
        }
        // 17 significant digits are enough to tell two different doubles apart, so a loss of
        // precision in the reader would show in the text.
        if (op == QLatin1String("number"))
            return QString::number(r.number(key), 'g', 17);
        if (op == QLatin1String("boolean"))
            return r.boolean(key) ? QStringLiteral("true") : QStringLiteral("false");
        if (op == QLatin1String("array"))
            return lumaris::toJsonText(r.array(key));
        // Gives the path of the nested reader, not its content; the object rows therefore check
        // that the parent path and the key are joined.
        if (op == QLatin1String("object"))
            return r.object(key).path();
        if (op == QLatin1String("time"))
            return lumaris::toIso8601(r.time(key));
        // The choices are fixed here, and their order matters: the error message lists them in the
        // order given, as udp|tcp|any.
        if (op == QLatin1String("oneOf"))
            return r.oneOf(key, {QStringLiteral("udp"), QStringLiteral("tcp"), QStringLiteral("any")});
        if (op == QLatin1String("ip"))
            return r.ip(key).value_or(none);
    } catch (const ApiParseException &e) {
        // Only ApiParseException becomes text. An exception of another type passes through, so it
        // can't be mistaken for an expected refusal.
        return QStringLiteral("! %1 @ %2").arg(e.message(), e.path());
    }
    // A misspelt operation in a data row aborts the run here, rather than returning text that
    // might look like a plain mismatch.
    qFatal("unknown operation");
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data is not a test itself: it fills
// the table for the slot of the same name, which then runs once per row.
class TestJsonReader : public QObject {
    Q_OBJECT

private slots:
    void operations_data();
    void operations();
    void fromRefusesNonObjects_data();
    void fromRefusesNonObjects();
    void nestedPaths();
    void nestedReaderOutlivesItsSource();
    void parseExceptionText_data();
    void parseExceptionText();
};

void TestJsonReader::operations_data()
{
    // The column names and types must match the QFETCH calls in operations(), and a row must
    // stream its four values in this order.
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    // The reader sits at "answer" so every error shows the joined path.
    QTest::newRow("string") << R"({"k":"v"})" << "string" << "k" << "v";
    QTest::newRow("string missing") << R"({})" << "string" << "k" << "! expected string @ answer.k";
    QTest::newRow("string null") << R"({"k":null})" << "string" << "k" << "! expected string @ answer.k";
    QTest::newRow("string of number") << R"({"k":5})" << "string" << "k" << "! expected string @ answer.k";
    QTest::newRow("optString missing") << R"({})" << "optString" << "k" << "<none>";
    QTest::newRow("optString null") << R"({"k":null})" << "optString" << "k" << "<none>";
    // Empty text counts as a value; only a missing key and null give an absent result.
    QTest::newRow("optString empty text") << R"({"k":""})" << "optString" << "k" << "";
    // Optional covers absence, not a wrong type: a present value of another type still raises.
    QTest::newRow("optString of bool") << R"({"k":true})" << "optString" << "k" << "! expected string @ answer.k";

    QTest::newRow("has value") << R"({"k":false})" << "has" << "k" << "true";
    // A null counts as not there, in line with the optional getters, while false in the row above
    // counts as a value.
    QTest::newRow("has null") << R"({"k":null})" << "has" << "k" << "false";
    QTest::newRow("has missing") << R"({})" << "has" << "k" << "false";

    QTest::newRow("integer") << R"({"k":-42})" << "integer" << "k" << "-42";
    QTest::newRow("integer from whole real") << R"({"k":5.0})" << "integer" << "k" << "5";
    // 1e18 is written as a real, but it is whole, in range and exactly representable as a double,
    // so it converts without loss.
    QTest::newRow("integer from 1e18") << R"({"k":1e18})" << "integer" << "k" << "1000000000000000000";
    QTest::newRow("integer fraction") << R"({"k":5.5})" << "integer" << "k" << "! expected integer @ answer.k";
    QTest::newRow("integer text") << R"({"k":"5"})" << "integer" << "k" << "! expected integer @ answer.k";
    QTest::newRow("integer bool") << R"({"k":true})" << "integer" << "k" << "! expected integer @ answer.k";
    QTest::newRow("integer missing") << R"({})" << "integer" << "k" << "! expected integer @ answer.k";
    QTest::newRow("integer max") << R"({"k":9223372036854775807})" << "integer" << "k" << "9223372036854775807";
    QTest::newRow("integer min") << R"({"k":-9223372036854775808})" << "integer" << "k" << "-9223372036854775808";
    // Out of the signed 64-bit range: refused, never wrapped or rounded in.
    QTest::newRow("integer max+1") << R"({"k":9223372036854775808})" << "integer" << "k"
                                   << "! expected integer @ answer.k";
    // Cast to a signed 64-bit integer, this value would turn into -1.
    QTest::newRow("integer uint64 max") << R"({"k":18446744073709551615})" << "integer" << "k"
                                        << "! expected integer @ answer.k";
    // As a double this rounds to -2^63, which is itself in range, so a check made on the rounded
    // value alone would let it through.
    QTest::newRow("integer min-1") << R"({"k":-9223372036854775809})" << "integer" << "k"
                                   << "! expected integer @ answer.k";
    QTest::newRow("integer beyond uint64") << R"({"k":123456789012345678901234})" << "integer" << "k"
                                           << "! expected integer @ answer.k";
    // This real is exactly 2^63, one above the largest signed value. That maximum itself rounds up
    // to 2^63 as a double, so an upper bound compared in doubles has to exclude equality.
    QTest::newRow("integer real 2^63") << R"({"k":9.2233720368547758e18})" << "integer" << "k"
                                       << "! expected integer @ answer.k";
    QTest::newRow("integer real 1e300") << R"({"k":1e300})" << "integer" << "k" << "! expected integer @ answer.k";
    QTest::newRow("optInteger missing") << R"({})" << "optInteger" << "k" << "<none>";
    QTest::newRow("optInteger null") << R"({"k":null})" << "optInteger" << "k" << "<none>";
    QTest::newRow("optInteger fraction") << R"({"k":0.5})" << "optInteger" << "k" << "! expected integer @ answer.k";

    QTest::newRow("number real") << R"({"k":2.5})" << "number" << "k" << "2.5";
    QTest::newRow("number integer") << R"({"k":3})" << "number" << "k" << "3";
    QTest::newRow("number text") << R"({"k":"3"})" << "number" << "k" << "! expected number @ answer.k";
    QTest::newRow("number missing") << R"({})" << "number" << "k" << "! expected number @ answer.k";

    QTest::newRow("boolean") << R"({"k":true})" << "boolean" << "k" << "true";
    // There is no truthiness: neither 1 nor the text "false" is taken as a boolean.
    QTest::newRow("boolean of 1") << R"({"k":1})" << "boolean" << "k" << "! expected boolean @ answer.k";
    QTest::newRow("boolean of text") << R"({"k":"false"})" << "boolean" << "k" << "! expected boolean @ answer.k";

    QTest::newRow("array") << R"({"k":[1,"a"]})" << "array" << "k" << R"([1,"a"])";
    QTest::newRow("array of object") << R"({"k":{}})" << "array" << "k" << "! expected array @ answer.k";
    QTest::newRow("array missing") << R"({})" << "array" << "k" << "! expected array @ answer.k";
    QTest::newRow("object") << R"({"k":{}})" << "object" << "k" << "answer.k";
    QTest::newRow("object of array") << R"({"k":[]})" << "object" << "k" << "! expected object @ answer.k";
    QTest::newRow("object null") << R"({"k":null})" << "object" << "k" << "! expected object @ answer.k";

    QTest::newRow("time Z") << R"({"k":"2026-03-01T12:00:00Z"})" << "time" << "k" << "2026-03-01T12:00:00.000Z";
    // The offset is subtracted to reach UTC: 14:30 at +02:30 is 12:00Z.
    QTest::newRow("time offset") << R"({"k":"2026-03-01T14:30:00+02:30"})" << "time" << "k"
                                 << "2026-03-01T12:00:00.000Z";
    // Microseconds survive reading, and the output grows from three to six decimals to show them.
    QTest::newRow("time micros") << R"({"k":"2026-03-01T12:00:00.123456Z"})" << "time" << "k"
                                 << "2026-03-01T12:00:00.123456Z";
    QTest::newRow("time word") << R"({"k":"tomorrow"})" << "time" << "k"
                               << "! expected RFC 3339 timestamp @ answer.k";
    // The text has the right shape, but February has no 30th day; the date must exist and is not
    // rolled over into March.
    QTest::newRow("time no such day") << R"({"k":"2026-02-30T00:00:00Z"})" << "time" << "k"
                                      << "! expected RFC 3339 timestamp @ answer.k";
    QTest::newRow("time number") << R"({"k":1767225600})" << "time" << "k"
                                 << "! expected RFC 3339 timestamp @ answer.k";
    QTest::newRow("time missing") << R"({})" << "time" << "k" << "! expected RFC 3339 timestamp @ answer.k";

    QTest::newRow("oneOf") << R"({"k":"tcp"})" << "oneOf" << "k" << "tcp";
    // Matching is case-sensitive, and the message quotes the refused value.
    QTest::newRow("oneOf outside") << R"({"k":"TCP"})" << "oneOf" << "k"
                                   << R"(! expected one of udp|tcp|any, got "TCP" @ answer.k)";
    // The type is checked before the choices, so a number gets the string message and not the
    // list.
    QTest::newRow("oneOf number") << R"({"k":1})" << "oneOf" << "k" << "! expected string @ answer.k";

    QTest::newRow("ip v4") << R"({"ip":"192.0.2.1"})" << "ip" << "ip" << "192.0.2.1";
    QTest::newRow("ip v6") << R"({"ip":"2001:db8::1"})" << "ip" << "ip" << "2001:db8::1";
    QTest::newRow("ip v4-mapped") << R"({"ip":"::ffff:192.0.2.1"})" << "ip" << "ip" << "::ffff:192.0.2.1";
    QTest::newRow("ip missing") << R"({})" << "ip" << "ip" << "<none>";
    QTest::newRow("ip null") << R"({"ip":null})" << "ip" << "ip" << "<none>";
    // Near misses that lenient parsers may take: an octet above 255, short forms such as 127.1, a
    // leading zero, a trailing blank. The empty string is refused too, although a missing key or
    // null gives an absent address.
    for (const char *bad : {"256.1.1.1", "1.2.3", "127.1", "01.2.3.4", "1.2.3.4 ", "example.com", "", "2001:db8::g",
                            "1:2:3"}) {
        QTest::addRow("ip refused \"%s\"", bad)
            << QStringLiteral(R"({"ip":"%1"})").arg(QLatin1String(bad)) << "ip" << "ip"
            << "! expected an IP address @ answer.ip";
    }
    QTest::newRow("ip number") << R"({"ip":3232235777})" << "ip" << "ip" << "! expected an IP address @ answer.ip";
}

void TestJsonReader::operations()
{
    QFETCH(QString, json);
    QFETCH(QString, op);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    // The reader starts at "answer" rather than at the root, so an error that reported only the
    // bare key would not match.
    const JsonReader r = JsonReader::from(parseJson(json), QStringLiteral("answer"));
    QCOMPARE(apply(r, op, key), expected);
}

void TestJsonReader::fromRefusesNonObjects_data()
{
    QTest::addColumn<QString>("json");
    QTest::newRow("array") << "[]";
    QTest::newRow("text") << R"("x")";
    QTest::newRow("null") << "null";
    QTest::newRow("number") << "1";
}

void TestJsonReader::fromRefusesNonObjects()
{
    QFETCH(QString, json);
    // The path handed to from() must come back unchanged in the error, both when empty for a whole
    // document and when it already holds an index.
    for (const QString &path : {QString(), QStringLiteral("servers[2]")}) {
        try {
            JsonReader::from(parseJson(json), path);
            // QFAIL also returns from the test function, so the second path is not tried once the
            // first one fails to raise.
            QFAIL("no error");
        } catch (const ApiParseException &e) {
            QCOMPARE(e.message(), QStringLiteral("expected object"));
            QCOMPARE(e.path(), path);
        }
    }
}

void TestJsonReader::nestedPaths()
{
    const JsonReader top = JsonReader::from(parseJson(QStringLiteral(R"({"client":{"geo":{"city":5}}})")));
    QCOMPARE(top.path(), QString());
    // At the root the path is empty, and the key is joined without a leading dot.
    QCOMPARE(top.pathOf(QStringLiteral("session")), QStringLiteral("session"));
    const JsonReader geo = top.object(QStringLiteral("client")).object(QStringLiteral("geo"));
    QCOMPARE(geo.path(), QStringLiteral("client.geo"));
    QCOMPARE(geo.pathOf(QStringLiteral("city")), QStringLiteral("client.geo.city"));
    QCOMPARE(apply(geo, QStringLiteral("string"), QStringLiteral("city")),
             QStringLiteral("! expected string @ client.geo.city"));
    // The index is zero-based and follows the array path in brackets, with no dot between them.
    QCOMPARE(JsonReader::elementPath(QStringLiteral("config.countries"), 2), QStringLiteral("config.countries[2]"));
}

void TestJsonReader::nestedReaderOutlivesItsSource()
{
    std::optional<JsonReader> inner;
    {
        Json doc = parseJson(QStringLiteral(R"({"a":{"b":"kept"}})"));
        // The outer reader is a temporary that is gone at the end of this statement, and the
        // document it was built from is a copy. The inner reader must therefore keep its part of
        // the data alive by itself; a plain reference into the parent would dangle when it is read
        // below.
        inner = JsonReader::from(Json(doc)).object(QStringLiteral("a"));
        doc = nullptr;
    }
    QCOMPARE(inner->string(QStringLiteral("b")), QStringLiteral("kept"));
}

void TestJsonReader::parseExceptionText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("text");
    QTest::newRow("with path") << "expected string" << "countries[1].name"
                               << "ApiParseException: expected string (at countries[1].name)";
    // With an empty path the "(at ...)" part is left out altogether.
    QTest::newRow("whole document") << "expected object" << ""
                                    << "ApiParseException: expected object";
}

void TestJsonReader::parseExceptionText()
{
    QFETCH(QString, message);
    QFETCH(QString, path);
    QFETCH(QString, text);
    const ApiParseException e(message, path);
    QCOMPARE(e.toString(), text);
    // toString(), describeError() and what() must agree, so a log shows the same text whichever of
    // them it uses.
    QCOMPARE(lumaris::describeError(e), text);
    QCOMPARE(QString::fromUtf8(e.what()), text);
    QCOMPARE(e.typeName(), QStringLiteral("ApiParseException"));
    // Seen through the base class, message() is still the bare message, without type name or path.
    const ApiException &base = e;
    QCOMPARE(base.message(), message);
}

// Provides main() with a QCoreApplication, so no display is needed. The moc include below has to
// stay because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestJsonReader)
#include "tst_json_reader.moc"
