/*
 * Checks how a server catalogue, its cached form and their parts are read from JSON, validated,
 * normalised and written back. Most tests start from one valid document: a merge patch spoils a
 * single aspect of it, and a helper turns the resulting ApiParseException into "message @ path"
 * for comparison with a table. Other tests read a country, a client location or a quick-connect
 * plan alone and compare its JSON form, which shows what was dropped or changed. Round trips then
 * confirm that written data reads back equal, and the last tests cover session ids and distances
 * between points.
 */
#include <lumaris_api/server_catalog.h>

#include <QTest>

using lumaris::Instant;
using lumaris::Json;
using lumaris::parseJson;
using namespace lumaris::api;

namespace {

// A catalogue that reads: two countries with 4 + 5 servers, a client and a plan.
Json validCatalog()
{
    // Tests rely on these numbers agreeing: 4 + 5 gives the server_count of 9, and tcp 2 + udp 2
    // just fits the 4 servers of DE. FR carries only the required keys, so it also shows the
    // defaults. When a value changes here, the expected texts that quote it must change too.
    return parseJson(QStringLiteral(R"({
        "format_version": 2,
        "session": "0f8fad5b-d9cb-469f-a165-70867728950e",
        "data_version": 7,
        "created_at": "2026-03-01T12:00:00Z",
        "expires_at": "2026-03-01T13:00:00Z",
        "server_count": 9,
        "countries": [
            {"code": "DE", "name": "Germany", "servers": 4, "continent": "EU", "tcp": 2, "udp": 2,
             "uptime": 99.5, "best_rtt_ms": 20, "lat": 51.0, "lon": 9.0},
            {"code": "FR", "name": "France", "servers": 5}
        ],
        "client": {"city": "Berlin", "country": "DE", "lat": 52.52, "lon": 13.405},
        "quick_connect": {"order": "q7", "countries": ["DE", "FR"], "per_country": 2}
    })"));
}

// The valid catalogue with an RFC 7396 merge patch applied (null removes a key).
Json patched(const QString &patch)
{
    Json doc = validCatalog();
    // Objects merge key by key, but an array replaces the old one whole. A patch with "countries"
    // therefore has to give complete entries, while {"client": {"lat": 90.5}} changes one key and
    // keeps the rest of the client. Since null removes a key, a patch can test a missing key but
    // not an explicit null.
    doc.merge_patch(parseJson(patch));
    return doc;
}

template <typename F>
QString failureOf(F &&read)
{
    // Takes a callable so that the read happens inside the try block. Only ApiParseException is
    // turned into text.
    try {
        read();
    } catch (const ApiParseException &e) {
        // The separator is added even when the path is empty, so an error about the whole document
        // ends in " @ " with a trailing blank.
        return e.message() + QStringLiteral(" @ ") + e.path();
    }
    return QStringLiteral("no error");
}

} // namespace

// The slots share no members; a test builds its own document, so patching one can't affect
// another.
class TestServerCatalog : public QObject {
    Q_OBJECT

private slots:
    void readsValidCatalog();
    void catalogErrors_data();
    void catalogErrors();
    void cacheErrors_data();
    void cacheErrors();
    void countryNormalising_data();
    void countryNormalising();
    void clientLocation();
    void quickConnectPlan_data();
    void quickConnectPlan();
    void jsonFormsKeepOrder();
    void cacheRoundTrip();
    void sessionIds_data();
    void sessionIds();
    void geoPoint();
};

void TestServerCatalog::readsValidCatalog()
{
    const ServerCatalog cat = ServerCatalog::fromJson(JsonReader::from(validCatalog()));
    QCOMPARE(cat.session, QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
    QCOMPARE(cat.dataVersion, 7);
    QCOMPARE(lumaris::toIso8601(cat.createdAt), QStringLiteral("2026-03-01T12:00:00.000Z"));
    // Subtracting two instants gives a Duration: 13:00 minus 12:00 is one hour.
    QCOMPARE(cat.expiresAt - cat.createdAt, lumaris::Duration(std::chrono::hours(1)));
    QCOMPARE(cat.serverCount, 9);
    QCOMPARE(cat.countries.size(), 2);
    QCOMPARE(cat.countries[0].code, QStringLiteral("DE"));
    QCOMPARE(cat.countries[0].uptime, 99.5);
    QCOMPARE(cat.countries[1].name, QStringLiteral("France"));
    // FR has no tcp key, so the count defaults to 0, whereas the missing continent stays absent.
    QCOMPARE(cat.countries[1].tcp, 0);
    QVERIFY(!cat.countries[1].continent);
    QVERIFY(cat.client);
    QCOMPARE(cat.client->city, QStringLiteral("Berlin"));
    QVERIFY(cat.quickConnect);
    QCOMPARE(cat.quickConnect->countries, QStringList({QStringLiteral("DE"), QStringLiteral("FR")}));

    // The patch removes both keys. A catalogue without them is still valid and simply has no
    // client and no plan.
    Json bare = patched(QStringLiteral(R"({"client": null, "quick_connect": null})"));
    const ServerCatalog minimal = ServerCatalog::fromJson(JsonReader::from(Json(bare)));
    QVERIFY(!minimal.client);
    QVERIFY(!minimal.quickConnect);
}

void TestServerCatalog::catalogErrors_data()
{
    // Most country rows give one country with 9 servers, which keeps the sum equal to the
    // untouched server_count and leaves the tested fault as the only one.
    QTest::addColumn<QString>("patch");
    QTest::addColumn<QString>("expected");

    QTest::newRow("format 3") << R"({"format_version": 3})" << "unsupported config format 3 @ format_version";
    QTest::newRow("format missing") << R"({"format_version": null})" << "expected integer @ format_version";
    // The empty object takes the place of the array, because a merge patch can't merge an object
    // into an array.
    QTest::newRow("countries not array") << R"({"countries": {}})" << "expected array @ countries";
    // The first country is complete, so the error has to come from the second entry, at index 1.
    QTest::newRow("country not object") << R"({"countries": [{"code": "DE", "name": "D", "servers": 9}, 5]})"
                                        << "expected object @ countries[1]";
    QTest::newRow("code DEU") << R"({"countries": [{"code": "DEU", "name": "D", "servers": 9}]})"
                              << "expected ISO 3166 alpha-2 code @ countries[0].code";
    QTest::newRow("code digit") << R"({"countries": [{"code": "D1", "name": "D", "servers": 9}]})"
                                << "expected ISO 3166 alpha-2 code @ countries[0].code";
    // Full Unicode upper-casing would turn "ß" into "SS".
    QTest::newRow("code sharp s") << R"({"countries": [{"code": "ß", "name": "D", "servers": 9}]})"
                                  << "expected ISO 3166 alpha-2 code @ countries[0].code";
    // A missing code fails as a missing string, before the check of its two letters.
    QTest::newRow("code missing") << R"({"countries": [{"name": "D", "servers": 9}]})"
                                  << "expected string @ countries[0].code";
    QTest::newRow("servers 5.5") << R"({"countries": [{"code": "DE", "name": "D", "servers": 5.5}]})"
                                 << "expected integer @ countries[0].servers";
    // A negative count of servers has a message of its own, separate from the one for a wrong
    // type.
    QTest::newRow("servers negative") << R"({"countries": [{"code": "DE", "name": "D", "servers": -1}]})"
                                      << "negative count @ countries[0].servers";
    // 3 + 3 is 6, more than the 5 servers of FR. The error names tcp although both counts take
    // part, and DE passes first, hence index 1.
    QTest::newRow("tcp+udp above servers")
        << R"({"countries": [{"code": "DE", "name": "D", "servers": 4},
                             {"code": "FR", "name": "F", "servers": 5, "tcp": 3, "udp": 3}]})"
        << "tcp 3 + udp 3 must be within 0..servers 5 @ countries[1].tcp";
    // The absent tcp counts as 0 in the message, and the error still points at tcp, not at the
    // negative udp.
    QTest::newRow("udp negative") << R"({"countries": [{"code": "DE", "name": "D", "servers": 9, "udp": -1}]})"
                                  << "tcp 0 + udp -1 must be within 0..servers 9 @ countries[0].tcp";
    // The sum of the two counts doesn't fit a signed 64-bit integer, so the check must not depend
    // on adding them there. The message shows the three values unchanged.
    QTest::newRow("tcp+udp overflow")
        << R"({"countries": [{"code": "DE", "name": "D", "servers": 9223372036854775807,
                              "tcp": 9223372036854775807, "udp": 9223372036854775807}]})"
        << "tcp 9223372036854775807 + udp 9223372036854775807 must be within 0..servers 9223372036854775807"
           " @ countries[0].tcp";
    QTest::newRow("uptime 101") << R"({"countries": [{"code": "DE", "name": "D", "servers": 9, "uptime": 101}]})"
                                << "uptime out of 0..100 @ countries[0].uptime";
    QTest::newRow("uptime text") << R"({"countries": [{"code": "DE", "name": "D", "servers": 9, "uptime": "x"}]})"
                                 << "expected number @ countries[0].uptime";
    QTest::newRow("best_rtt_ms real") << R"({"countries": [{"code": "DE", "name": "D", "servers": 9,
                                                            "best_rtt_ms": 1.5}]})"
                                      << "expected integer @ countries[0].best_rtt_ms";
    // The coordinates are judged as a pair, so the path names the country and not the lat key.
    QTest::newRow("lat 91") << R"({"countries": [{"code": "DE", "name": "D", "servers": 9, "lat": 91, "lon": 0}]})"
                            << "coordinates out of range @ countries[0]";
    // The range is checked even for a lone coordinate. A lone one in range is dropped without an
    // error, as countryNormalising shows.
    QTest::newRow("lone lon -181") << R"({"countries": [{"code": "DE", "name": "D", "servers": 9, "lon": -181}]})"
                                   << "coordinates out of range @ countries[0]";
    // This country has two faults, a missing name and an uptime of 101. The uptime error is the
    // expected one, which fixes the order of checks: name comes after uptime.
    QTest::newRow("name last") << R"({"countries": [{"code": "DE", "servers": 9, "uptime": 101}]})"
                               << "uptime out of 0..100 @ countries[0].uptime";
    QTest::newRow("name missing") << R"({"countries": [{"code": "DE", "servers": 9}]})"
                                  << "expected string @ countries[0].name";
    QTest::newRow("server_count 10") << R"({"server_count": 10})" << "server_count 10 != sum of countries 9 @ server_count";
    // Each server_count below is what a wrapped 64-bit sum would give; the true
    // sum is refused and shown.
    QTest::newRow("server sum overflows")
        << R"({"server_count": -9223372036854775807, "countries": [
                {"code": "DE", "name": "D", "servers": 9223372036854775807},
                {"code": "FR", "name": "F", "servers": 2}]})"
        << "server_count -9223372036854775807 != sum of countries 9223372036854775809 @ server_count";
    // Twice 9223372036854775807 plus 3 is 2^64 + 1, which wraps to 1 even in unsigned 64-bit
    // arithmetic. Widening the sum to unsigned would thus not be enough to refuse it.
    QTest::newRow("server sum wraps past zero")
        << R"({"server_count": 1, "countries": [
                {"code": "DE", "name": "D", "servers": 9223372036854775807},
                {"code": "FR", "name": "F", "servers": 9223372036854775807},
                {"code": "NL", "name": "N", "servers": 3}]})"
        << "server_count 1 != sum of countries 18446744073709551617 @ server_count";
    QTest::newRow("server_count missing") << R"({"server_count": null})" << "expected integer @ server_count";
    QTest::newRow("created_at text") << R"({"created_at": "soon"})" << "expected RFC 3339 timestamp @ created_at";
    // Equal times are refused: expiry must be strictly later than creation.
    QTest::newRow("expires equal")
        << R"({"expires_at": "2026-03-01T12:00:00Z"})" << "expires_at must be after created_at @ expires_at";
    // 13:00 at +01:00 is 12:00Z, the same moment as created_at. The comparison is between
    // instants, not between the written clock times.
    QTest::newRow("expires equal other zone")
        << R"({"expires_at": "2026-03-01T13:00:00+01:00"})" << "expires_at must be after created_at @ expires_at";
    QTest::newRow("expires before")
        << R"({"expires_at": "2026-03-01T11:59:59.999Z"})" << "expires_at must be after created_at @ expires_at";
    QTest::newRow("session upper case")
        << R"({"session": "0F8FAD5B-D9CB-469F-A165-70867728950E"})" << "expected a uuid4 session id @ session";
    // The third group starts with 1 instead of 4, so this is a well-formed UUID of another
    // version.
    QTest::newRow("session version 1")
        << R"({"session": "0f8fad5b-d9cb-169f-a165-70867728950e"})" << "expected a uuid4 session id @ session";
    QTest::newRow("session missing") << R"({"session": null})" << "expected string @ session";
    QTest::newRow("data_version text") << R"({"data_version": "7"})" << "expected integer @ data_version";
    QTest::newRow("client not object") << R"({"client": 5})" << "expected object @ client";
    // Only lat is patched. The client keeps its lon of 13.405, and the error names the client as a
    // whole.
    QTest::newRow("client lat") << R"({"client": {"lat": 90.5}})" << "coordinates out of range @ client";
    QTest::newRow("client city") << R"({"client": {"city": 5}})" << "expected string @ client.city";
    QTest::newRow("client accuracy") << R"({"client": {"accuracy_km": 2.5}})" << "expected integer @ client.accuracy_km";
    // A quick_connect that isn't an object is an error, unlike an object with unusable content,
    // which is dropped silently; see quickConnectPlan.
    QTest::newRow("quick_connect not object") << R"({"quick_connect": []})" << "expected object @ quick_connect";
}

void TestServerCatalog::catalogErrors()
{
    QFETCH(QString, patch);
    QFETCH(QString, expected);
    const Json doc = patched(patch);
    // The read runs inside failureOf, on a copy of the patched document. Its result is discarded,
    // since only the error matters here.
    QCOMPARE(failureOf([&] { ServerCatalog::fromJson(JsonReader::from(Json(doc))); }), expected);
}

void TestServerCatalog::cacheErrors_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("configPatch");
    QTest::addColumn<QString>("expected");

    // The %1 is filled in cacheErrors() with the patched catalogue. Rows that give a complete
    // document of their own leave the patch column empty.
    const QString cache = QStringLiteral(R"({"version": 1, "fetched_at": "2026-03-01T12:00:05Z", "config": %1})");
    QTest::newRow("not an object") << "[]" << "" << "expected object @ ";
    // The empty config would fail as well, so this row also shows that the version is checked
    // before the config is read.
    QTest::newRow("version 2") << R"({"version": 2, "fetched_at": "2026-03-01T12:00:05Z", "config": {}})" << ""
                               << "unsupported cache version @ version";
    QTest::newRow("version missing") << R"({"fetched_at": "2026-03-01T12:00:05Z"})" << ""
                                     << "expected integer @ version";
    // The config is missing too, yet fetched_at is reported: it is read before the config.
    QTest::newRow("fetched_at bad") << R"({"version": 1, "fetched_at": 5})" << ""
                                    << "expected RFC 3339 timestamp @ fetched_at";
    QTest::newRow("config missing") << R"({"version": 1, "fetched_at": "2026-03-01T12:00:05Z"})" << ""
                                    << "expected object @ config";
    // Inside the cache the four catalogue checks keep their bare keys; every
    // other error carries the joined path.
    QTest::newRow("format") << cache << R"({"format_version": 1})" << "unsupported config format 1 @ format_version";
    QTest::newRow("server_count") << cache << R"({"server_count": 8})"
                                  << "server_count 8 != sum of countries 9 @ server_count";
    QTest::newRow("expires") << cache << R"({"expires_at": "2026-03-01T11:00:00Z"})"
                             << "expires_at must be after created_at @ expires_at";
    QTest::newRow("session") << cache << R"({"session": "not-a-uuid"})" << "expected a uuid4 session id @ session";
    // The three countries add up to the patched server_count of 3, and only the last code is
    // wrong. The path shows the config prefix joined with index 2.
    QTest::newRow("country code")
        << cache
        << R"({"server_count": 3, "countries": [{"code": "DE", "name": "D", "servers": 1},
                                                {"code": "FR", "name": "F", "servers": 1},
                                                {"code": "ATX", "name": "A", "servers": 1}]})"
        << "expected ISO 3166 alpha-2 code @ config.countries[2].code";
    QTest::newRow("country coordinates")
        << cache << R"({"countries": [{"code": "DE", "name": "D", "servers": 9, "lat": 0, "lon": 200}]})"
        << "coordinates out of range @ config.countries[0]";
    QTest::newRow("countries") << cache << R"({"countries": 1})" << "expected array @ config.countries";
    QTest::newRow("client") << cache << R"({"client": {"time_zone": []}})" << "expected string @ config.client.time_zone";
    // The null removes created_at. Its error carries the config prefix, in contrast to the bare
    // expires_at above.
    QTest::newRow("created_at") << cache << R"({"created_at": null})" << "expected RFC 3339 timestamp @ config.created_at";
}

void TestServerCatalog::cacheErrors()
{
    QFETCH(QString, json);
    QFETCH(QString, configPatch);
    QFETCH(QString, expected);
    // Without this test, arg() would be called on documents that have no placeholder to fill.
    if (!configPatch.isEmpty())
        json = json.arg(lumaris::toJsonText(patched(configPatch)));
    const Json doc = parseJson(json);
    QCOMPARE(failureOf([&] { CachedSession::fromJson(Json(doc)); }), expected);
}

void TestServerCatalog::countryNormalising_data()
{
    QTest::addColumn<QString>("country");
    // toJson() is compared as text, so a row checks key order and number format as well as the
    // values. tcp and udp are written even when 0; the other optional keys appear only when set.
    QTest::addColumn<QString>("json"); // the country's JSON form after reading

    // A lower-case code is accepted and stored in upper case; the quick-connect plan, by contrast,
    // skips lower-case codes.
    QTest::newRow("lower-case code") << R"({"code": "de", "name": "Germany", "servers": 3})"
                                     << R"({"code":"DE","name":"Germany","servers":3,"tcp":0,"udp":0})";
    // A real without a fraction counts as an integer and is written back without the decimal
    // point.
    QTest::newRow("whole real servers") << R"({"code": "DE", "name": "D", "servers": 5.0, "tcp": 5.0})"
                                        << R"({"code":"DE","name":"D","servers":5,"tcp":5,"udp":0})";
    QTest::newRow("continent eu") << R"({"code": "DE", "name": "D", "servers": 1, "continent": "eu"})"
                                  << R"({"code":"DE","name":"D","servers":1,"continent":"EU","tcp":0,"udp":0})";
    // An unknown continent is dropped rather than refused, so it doesn't cost the whole country.
    QTest::newRow("continent XX dropped") << R"({"code": "DE", "name": "D", "servers": 1, "continent": "XX"})"
                                          << R"({"code":"DE","name":"D","servers":1,"tcp":0,"udp":0})";
    // Zero is treated as no measurement, and 1 in the next row is the smallest value shown to be
    // kept.
    QTest::newRow("best_rtt_ms 0 dropped") << R"({"code": "DE", "name": "D", "servers": 1, "best_rtt_ms": 0})"
                                           << R"({"code":"DE","name":"D","servers":1,"tcp":0,"udp":0})";
    QTest::newRow("best_rtt_ms 1 kept") << R"({"code": "DE", "name": "D", "servers": 1, "best_rtt_ms": 1})"
                                        << R"({"code":"DE","name":"D","servers":1,"tcp":0,"udp":0,"best_rtt_ms":1})";
    // A country keeps both coordinates or neither, so a lat of 50.5 without lon disappears.
    QTest::newRow("lat alone dropped") << R"({"code": "DE", "name": "D", "servers": 1, "lat": 50.5})"
                                       << R"({"code":"DE","name":"D","servers":1,"tcp":0,"udp":0})";
    // Null behaves like a missing key: tcp falls back to 0, uptime is left out, and the lon of 3
    // is dropped because its lat is null.
    QTest::newRow("nulls are absent")
        << R"({"code": "DE", "name": "D", "servers": 1, "tcp": null, "uptime": null, "lat": null, "lon": 3})"
        << R"({"code":"DE","name":"D","servers":1,"tcp":0,"udp":0})";
    // The bounds themselves are valid: uptime 0, lat -90, lon 180, and 1 + 1 equal to the 2
    // servers. The blanks around the name are kept, unlike those around a client's city.
    QTest::newRow("edges")
        << R"({"code": "DE", "name": " D ", "servers": 2, "tcp": 1, "udp": 1, "uptime": 0, "lat": -90, "lon": 180})"
        << R"({"code":"DE","name":" D ","servers":2,"tcp":1,"udp":1,"uptime":0.0,"lat":-90.0,"lon":180.0})";
}

void TestServerCatalog::countryNormalising()
{
    QFETCH(QString, country);
    QFETCH(QString, json);
    const CountryInfo c = CountryInfo::fromJson(JsonReader::from(parseJson(country), QStringLiteral("countries[0]")));
    QCOMPARE(lumaris::toJsonText(c.toJson()), json);
    // Checking lat alone is enough here, because reading a country leaves lat and lon both set or
    // both absent.
    QCOMPARE(c.coordinates().has_value(), c.lat.has_value());
}

void TestServerCatalog::clientLocation()
{
    // Covers the ways a text can be unusable: only blanks, empty and null. The lon is left out on
    // purpose to test a lone coordinate.
    const JsonReader r = JsonReader::from(parseJson(QStringLiteral(
        R"({"city": " Berlin ", "region": "   ", "country": "", "lat": 52.5, "accuracy_km": 20,
            "time_zone": "Europe/Berlin", "connection_type": null})")), QStringLiteral("client"));
    const ClientLocation l = ClientLocation::fromJson(r);
    // The surrounding blanks are trimmed. A text with nothing left after trimming, such as the
    // region, becomes absent.
    QCOMPARE(l.city, QStringLiteral("Berlin"));
    QVERIFY(!l.region);
    QVERIFY(!l.country);
    QVERIFY(!l.connectionType);
    // A lone coordinate is kept as given but makes no point.
    QCOMPARE(l.lat, 52.5);
    QVERIFY(!l.lon);
    QVERIFY(!l.coordinates());
    QCOMPARE(lumaris::toJsonText(l.toJson()),
             QStringLiteral(R"({"city":"Berlin","lat":52.5,"accuracy_km":20,"time_zone":"Europe/Berlin"})"));

    // Adding the missing lon is enough for coordinates() to give a point, so the point is derived
    // from the two fields at the time of the call.
    ClientLocation both = l;
    both.lon = 13.25;
    QCOMPARE(both.coordinates(), GeoPoint({52.5, 13.25}));
    // A location with nothing set is written as an empty object, with no nulls for the unset
    // fields.
    QCOMPARE(lumaris::toJsonText(ClientLocation{}.toJson()), QStringLiteral("{}"));
}

void TestServerCatalog::quickConnectPlan_data()
{
    // An unusable plan is dropped, not reported, so the rows expect either a cleaned plan or
    // "none".
    QTest::addColumn<QString>("plan");
    QTest::addColumn<QString>("json"); // the plan's JSON form, or "none" when dropped

    // "fr" is skipped for its case and 3 for its type, without spoiling the rest. DE, NL, SE, CH
    // and AT fill the limit of five, so PL is cut off.
    QTest::newRow("first five matching")
        << R"({"order": "q7", "countries": ["DE", "fr", 3, "NL", "SE", "CH", "AT", "PL"], "per_country": 2})"
        << R"({"order":"q7","countries":["DE","NL","SE","CH","AT"],"per_country":2})";
    // The upper ends of both ranges: q999 is accepted while q1000 below is not, and 10.0 is a
    // whole number within the limit of 10.
    QTest::newRow("per_country 10") << R"({"order": "q999", "countries": ["DE"], "per_country": 10.0})"
                                    << R"({"order":"q999","countries":["DE"],"per_country":10})";
    QTest::newRow("per_country 11") << R"({"order": "q7", "countries": ["DE"], "per_country": 11})" << "none";
    QTest::newRow("per_country 0") << R"({"order": "q7", "countries": ["DE"], "per_country": 0})" << "none";
    // A fraction would raise an integer error elsewhere; here it only drops the plan.
    QTest::newRow("per_country real") << R"({"order": "q7", "countries": ["DE"], "per_country": 1.5})" << "none";
    QTest::newRow("per_country missing") << R"({"order": "q7", "countries": ["DE"]})" << "none";
    QTest::newRow("order q1000") << R"({"order": "q1000", "countries": ["DE"], "per_country": 1})" << "none";
    QTest::newRow("order Q7") << R"({"order": "Q7", "countries": ["DE"], "per_country": 1})" << "none";
    QTest::newRow("order number") << R"({"order": 7, "countries": ["DE"], "per_country": 1})" << "none";
    // When filtering leaves no country, the whole plan goes, rather than staying with an empty
    // list.
    QTest::newRow("no matching country") << R"({"order": "q7", "countries": ["de", "DEU", 1], "per_country": 1})"
                                         << "none";
    QTest::newRow("countries not array") << R"({"order": "q7", "countries": "DE", "per_country": 1})" << "none";
}

void TestServerCatalog::quickConnectPlan()
{
    QFETCH(QString, plan);
    QFETCH(QString, json);
    const auto read = QuickConnectPlan::fromJson(JsonReader::from(parseJson(plan), QStringLiteral("quick_connect")));
    // A dropped plan becomes the word "none", which can't be confused with the text of a JSON
    // object.
    QCOMPARE(read ? lumaris::toJsonText(read->toJson()) : QStringLiteral("none"), json);

    // A dropped plan never fails the catalogue around it.
    Json doc = validCatalog();
    // The plan is assigned, not merged. A merge would fill a missing per_country with the 2 of the
    // valid plan, and the row would no longer test a missing key.
    doc["quick_connect"] = parseJson(plan);
    const ServerCatalog cat = ServerCatalog::fromJson(JsonReader::from(Json(doc)));
    // The catalogue must come to the same verdict on the plan as reading it alone did.
    QCOMPARE(cat.quickConnect.has_value(), read.has_value());
}

// Pins the written text exactly, since text comparison is what exposes a changed key order. The
// input also gives format_version as 2.0, which reads as 2, and timestamps with different numbers
// of decimals, which keep their precision.
void TestServerCatalog::jsonFormsKeepOrder()
{
    // Keys given out of order come back in the fixed order of the JSON form.
    const Json doc = parseJson(QStringLiteral(R"({
        "quick_connect": {"per_country": 1, "countries": ["NL"], "order": "q1"},
        "client": {"connection_type": "wifi", "lon": 4.9, "lat": 52.4, "city": "Amsterdam"},
        "countries": [{"lon": 5.0, "lat": 52.0, "best_rtt_ms": 12, "uptime": 98.25, "udp": 1, "tcp": 1,
                       "continent": "EU", "servers": 3, "name": "Netherlands", "code": "NL"}],
        "server_count": 3,
        "expires_at": "2026-03-01T13:00:00.999Z",
        "created_at": "2026-03-01T12:00:00.000001Z",
        "data_version": 9,
        "session": "0f8fad5b-d9cb-469f-a165-70867728950e",
        "format_version": 2.0
    })"));
    // The times lie 3600.998999 s apart, so rounding to the nearest second would write 3601.
    // ttl_seconds isn't in the input; it is worked out from the two times on writing.
    const ServerCatalog cat = ServerCatalog::fromJson(JsonReader::from(Json(doc)));
    // ttl_seconds: 3600.999 s rounded towards zero.
    QCOMPARE(lumaris::toJsonText(cat.toJson()),
             QStringLiteral(R"({"format_version":2,"session":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                            R"("data_version":9,"created_at":"2026-03-01T12:00:00.000001Z",)"
                            R"("expires_at":"2026-03-01T13:00:00.999Z","ttl_seconds":3600,"server_count":3,)"
                            R"("countries":[{"code":"NL","name":"Netherlands","servers":3,"continent":"EU",)"
                            R"("tcp":1,"udp":1,"uptime":98.25,"best_rtt_ms":12,"lat":52.0,"lon":5.0}],)"
                            R"("client":{"city":"Amsterdam","lat":52.4,"lon":4.9,"connection_type":"wifi"},)"
                            R"("quick_connect":{"order":"q1","countries":["NL"],"per_country":1}})"));
    // What was written reads back as the same catalogue (ttl_seconds is ignored).
    QCOMPARE(ServerCatalog::fromJson(JsonReader::from(cat.toJson())), cat);
}

// Takes the cached form through real bytes and back, so writing and parsing are covered together
// with the conversion of the fields.
void TestServerCatalog::cacheRoundTrip()
{
    CachedSession cached;
    cached.config = ServerCatalog::fromJson(JsonReader::from(validCatalog()));
    // Milliseconds since the Unix epoch; the 250 at the end shows up as .250Z in the text below.
    cached.fetchedAt = Instant::fromMillis(1'772'366'405'250);
    const Json json = cached.toJson();
    // Only the beginning is compared: it fixes the order version, fetched_at, config, while the
    // equality check below covers the content.
    QVERIFY(lumaris::toJsonText(json).startsWith(
        QStringLiteral(R"({"version":1,"fetched_at":"2026-03-01T12:00:05.250Z","config":{"format_version":2,)")));
    const CachedSession back = CachedSession::fromJson(lumaris::parseJson(lumaris::toJsonBytes(json)));
    QCOMPARE(back, cached);
}

void TestServerCatalog::sessionIds_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("valid");
    QTest::newRow("uuid4") << "0f8fad5b-d9cb-469f-a165-70867728950e" << true;
    // In a version 4 UUID the fourth group starts with 8, 9, a or b. The rows try a and b as
    // accepted and c as the first one beyond.
    QTest::newRow("variant b") << "0f8fad5b-d9cb-469f-b165-70867728950e" << true;
    QTest::newRow("variant c") << "0f8fad5b-d9cb-469f-c165-70867728950e" << false;
    // A single upper-case digit at the very end is enough for refusal; the id is not folded to
    // lower case.
    QTest::newRow("upper-case digit") << "0f8fad5b-d9cb-469f-a165-70867728950E" << false;
    QTest::newRow("version 5") << "0f8fad5b-d9cb-569f-a165-70867728950e" << false;
    // In many regular expression dialects, $ also matches before a final newline. A pattern
    // anchored that way would accept this id.
    QTest::newRow("trailing newline") << "0f8fad5b-d9cb-469f-a165-70867728950e\n" << false;
    QTest::newRow("braces") << "{0f8fad5b-d9cb-469f-a165-70867728950e}" << false;
    QTest::newRow("empty") << "" << false;
}

void TestServerCatalog::sessionIds()
{
    QFETCH(QString, id);
    QFETCH(bool, valid);
    // A valid id must come back unchanged. The inner QCOMPARE returns only from the lambda, but
    // its failure is still recorded against the test. For a refused id the path is the bare key
    // "session", whatever document it came from.
    QCOMPARE(failureOf([&] { QCOMPARE(checkSessionId(id), id); }),
             valid ? QStringLiteral("no error") : QStringLiteral("expected a uuid4 session id @ session"));
}

void TestServerCatalog::geoPoint()
{
    const GeoPoint berlin{52.52, 13.405}, paris{48.8566, 2.3522};
    // Whole numbers keep a decimal, so 10 prints as 10.0, while other values print without
    // padding.
    QCOMPARE(berlin.toString(), QStringLiteral("(52.52, 13.405)"));
    QCOMPARE((GeoPoint{10, -0.5}).toString(), QStringLiteral("(10.0, -0.5)"));
    // The tolerance of 1 km allows for the rounded reference value. The next checks cover what
    // must hold for any distance: the same in both directions, and zero to itself.
    QVERIFY(qAbs(berlin.distanceKm(paris) - 877.5) < 1.0);
    QCOMPARE(berlin.distanceKm(paris), paris.distanceKm(berlin));
    QCOMPARE(berlin.distanceKm(berlin), 0.0);
    // Antipodes: half the circumference, with h clamped to 1 against rounding.
    QVERIFY(qAbs((GeoPoint{0, 0}).distanceKm(GeoPoint{0, 180}) - 12742.0176 * M_PI / 2) < 1e-6);
    // With one point missing there is no distance, rather than a zero that would look like the
    // same place.
    QVERIFY(!distanceBetween(berlin, std::nullopt));
    QCOMPARE(distanceBetween(berlin, paris), berlin.distanceKm(paris));

    const ServerCatalog cat = ServerCatalog::fromJson(JsonReader::from(validCatalog()));
    // The points come from the lat and lon of the valid catalogue. FR gives neither, so it has no
    // point, which is what distanceBetween has to cope with.
    QCOMPARE(cat.client->coordinates(), berlin);
    QCOMPARE(cat.countries[0].coordinates(), GeoPoint({51.0, 9.0}));
    QVERIFY(!cat.countries[1].coordinates());
}

// Only core Qt is started, as the tests need neither windows nor a display.
QTEST_GUILESS_MAIN(TestServerCatalog)
#include "tst_server_catalog.moc"
