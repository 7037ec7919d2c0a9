/*
 * Reads the server catalogue and its cache record from JSON into plain structs and writes them
 * back. CachedSession::fromJson() makes the root reader, checks the record version and passes
 * "config" to ServerCatalog::fromJson(), which reads the countries, the client location and the
 * quick-connect plan through readers on the same document. Broken values raise ApiParseException,
 * while some optional country details are dropped instead and QuickConnectPlan::fromJson() turns
 * its own parse errors into none. The toJson() methods use the same keys and leave out optionals
 * that hold nothing.
 */
#include "server_catalog.h"

#include <QRegularExpression>

#include <algorithm>

namespace lumaris::api {
namespace {

const QRegularExpression &countryCodePattern()
{
    // Compiled once, on first use. Anchoring makes the whole text count, so "DEU" does not pass on
    // its first two letters.
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("[A-Z]{2}")));
    return re;
}

const QStringList &knownContinents()
{
    static const QStringList continents = {QStringLiteral("AF"), QStringLiteral("AN"), QStringLiteral("AS"),
                                           QStringLiteral("EU"), QStringLiteral("NA"), QStringLiteral("OC"),
                                           QStringLiteral("SA")};
    return continents;
}

// The two limits act differently: a longer country list is cut to this length, but a per-country
// number above its limit voids the plan.
constexpr qsizetype kMaxPlanCountries = 5;
constexpr qint64 kMaxPerCountry = 10;

// Upper-cases ASCII letters only: full Unicode case mapping would turn texts
// such as "ß" or "ı" into letters A-Z and let them pass as codes.
QString asciiUpper(QString text)
{
    for (QChar &c : text) {
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            c = QChar(c.unicode() - 'a' + 'A');
    }
    return text;
}

// Trimmed, with an empty text counting as none.
std::optional<QString> trimmedText(const JsonReader &r, const QString &key)
{
    // Blank text such as "  " becomes none, but a value that is not a string still raises, because
    // optString() forgives only absence.
    const auto text = r.optString(key);
    if (!text)
        return std::nullopt;
    QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

bool validCoordinates(std::optional<double> lat, std::optional<double> lon)
{
    // Each coordinate is judged alone and a missing one passes, so this does not promise a
    // complete pair. The bounds themselves are allowed, and a NaN fails both comparisons.
    return (!lat || (*lat >= -90 && *lat <= 90)) && (!lon || (*lon >= -180 && *lon <= 180));
}

std::optional<double> optNumber(const JsonReader &r, const QString &key)
{
    if (!r.has(key))
        return std::nullopt;
    return r.number(key);
}

// Decimal text of a sum that may exceed 64 bits, so that the message shows the
// true sum instead of a wrapped one.
QString decimal(__int128 value)
{
    // The loop below would produce no digits for zero.
    if (value == 0)
        return QStringLiteral("0");
    const bool negative = value < 0;
    // Converted to unsigned before negating, because the most negative 128-bit value has no
    // positive signed counterpart.
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : value;
    QString digits;
    while (magnitude > 0) {
        // Digits come out lowest first, hence the prepend: 120 builds "0", "20", "120".
        digits.prepend(QChar('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    }
    return negative ? QLatin1Char('-') + digits : digits;
}

} // namespace

// ---- CountryInfo -------------------------------------------------------------

CountryInfo CountryInfo::fromJson(const JsonReader &r)
{
    // The code, name and server count are required. Values that contradict the catalogue raise
    // first; the block at the end then clears optional details that are merely unusable, so one of
    // those does not cost the whole catalogue.
    CountryInfo c;
    // Folded before matching, so "de" is accepted and stored as "DE".
    c.code = asciiUpper(r.string(QStringLiteral("code")));
    if (!countryCodePattern().match(c.code).hasMatch())
        r.fail(QStringLiteral("code"), QStringLiteral("expected ISO 3166 alpha-2 code"));

    c.servers = r.integer(QStringLiteral("servers"));
    if (c.servers < 0)
        r.fail(QStringLiteral("servers"), QStringLiteral("negative count"));

    c.continent = r.optString(QStringLiteral("continent"));
    if (c.continent)
        c.continent = asciiUpper(*c.continent);

    // A missing count is taken as 0. The two need not add up to `servers` but may not exceed it:
    // with 10 servers and 6 tcp, udp may be at most 10 - 6 = 4.
    c.tcp = r.optInteger(QStringLiteral("tcp")).value_or(0);
    c.udp = r.optInteger(QStringLiteral("udp")).value_or(0);
    // Both are at most `servers` before they are added, so the sum cannot overflow.
    if (c.tcp < 0 || c.udp < 0 || c.tcp > c.servers || c.udp > c.servers - c.tcp)
        r.fail(QStringLiteral("tcp"), QStringLiteral("tcp %1 + udp %2 must be within 0..servers %3")
                                          .arg(c.tcp)
                                          .arg(c.udp)
                                          .arg(c.servers));

    c.uptime = optNumber(r, QStringLiteral("uptime"));
    if (c.uptime && (*c.uptime < 0 || *c.uptime > 100))
        r.fail(QStringLiteral("uptime"), QStringLiteral("uptime out of 0..100"));

    c.bestRttMs = r.optInteger(QStringLiteral("best_rtt_ms"));

    c.lat = optNumber(r, QStringLiteral("lat"));
    c.lon = optNumber(r, QStringLiteral("lon"));
    // Raised at the country's own path and not at a key, since either coordinate may be the wrong
    // one.
    if (!validCoordinates(c.lat, c.lon))
        throw ApiParseException(QStringLiteral("coordinates out of range"), r.path());

    c.name = r.string(QStringLiteral("name"));

    // An unknown continent is cleared and not refused. The text was upper-cased above, so "eu" is
    // found as "EU".
    if (c.continent && !knownContinents().contains(*c.continent))
        c.continent.reset();
    // A round-trip time of zero or less is treated as not measured.
    if (c.bestRttMs && *c.bestRttMs < 1)
        c.bestRttMs.reset();
    // Half a point is of no use, so a lone coordinate is cleared. This keeps the both-or-neither
    // rule that the struct states.
    if (!c.lat || !c.lon) {
        c.lat.reset();
        c.lon.reset();
    }
    return c;
}

Json CountryInfo::toJson() const
{
    Json j = Json::object();
    j["code"] = lumaris::toJson(code);
    j["name"] = lumaris::toJson(name);
    j["servers"] = servers;
    if (continent)
        j["continent"] = lumaris::toJson(*continent);
    // Written even when 0, unlike the optionals around them; reading gives 0 for a missing count
    // as well.
    j["tcp"] = tcp;
    j["udp"] = udp;
    if (uptime)
        j["uptime"] = *uptime;
    if (bestRttMs)
        j["best_rtt_ms"] = *bestRttMs;
    if (lat)
        j["lat"] = *lat;
    if (lon)
        j["lon"] = *lon;
    return j;
}

std::optional<GeoPoint> CountryInfo::coordinates() const
{
    if (!lat || !lon)
        return std::nullopt;
    return GeoPoint{*lat, *lon};
}

// ---- ClientLocation ----------------------------------------------------------

ClientLocation ClientLocation::fromJson(const JsonReader &r)
{
    ClientLocation l;
    l.lat = optNumber(r, QStringLiteral("lat"));
    l.lon = optNumber(r, QStringLiteral("lon"));
    // Only the ranges are checked. Unlike CountryInfo, a lone latitude or longitude stays in the
    // struct and is written back by toJson().
    if (!validCoordinates(l.lat, l.lon))
        throw ApiParseException(QStringLiteral("coordinates out of range"), r.path());
    l.city = trimmedText(r, QStringLiteral("city"));
    l.region = trimmedText(r, QStringLiteral("region"));
    l.country = trimmedText(r, QStringLiteral("country"));
    l.accuracyKm = r.optInteger(QStringLiteral("accuracy_km"));
    l.timeZone = trimmedText(r, QStringLiteral("time_zone"));
    l.connectionType = trimmedText(r, QStringLiteral("connection_type"));
    return l;
}

Json ClientLocation::toJson() const
{
    Json j = Json::object();
    if (city)
        j["city"] = lumaris::toJson(*city);
    if (region)
        j["region"] = lumaris::toJson(*region);
    if (country)
        j["country"] = lumaris::toJson(*country);
    if (lat)
        j["lat"] = *lat;
    if (lon)
        j["lon"] = *lon;
    if (accuracyKm)
        j["accuracy_km"] = *accuracyKm;
    if (timeZone)
        j["time_zone"] = lumaris::toJson(*timeZone);
    if (connectionType)
        j["connection_type"] = lumaris::toJson(*connectionType);
    return j;
}

std::optional<GeoPoint> ClientLocation::coordinates() const
{
    // This test matters here because fromJson() may leave just one of the two set.
    if (!lat || !lon)
        return std::nullopt;
    return GeoPoint{*lat, *lon};
}

// ---- QuickConnectPlan --------------------------------------------------------

std::optional<QuickConnectPlan> QuickConnectPlan::fromJson(const JsonReader &r)
{
    // "q7" and "q123" match; "q", "q1234" and "Q7" do not.
    static const QRegularExpression orderPattern(QRegularExpression::anchoredPattern(QStringLiteral("q[0-9]{1,3}")));
    // The getters raise on a missing key or a wrong type. Catching that here means a bad field
    // inside the plan costs the plan and not the catalogue around it.
    try {
        QuickConnectPlan plan;
        plan.order = r.string(QStringLiteral("order"));
        if (!orderPattern.match(plan.order).hasMatch())
            return std::nullopt;
        for (const Json &item : r.array(QStringLiteral("countries"))) {
            // Counts accepted codes, not items read, so skipped entries use up no place.
            if (plan.countries.size() == kMaxPlanCountries)
                break;
            if (!item.is_string())
                continue;
            const QString code = jsonString(item);
            // No upper-casing is done here, unlike for the countries: ["de", 7, "DE", "FR"] yields
            // DE and FR. Repeated codes are kept.
            if (countryCodePattern().match(code).hasMatch())
                plan.countries.append(code);
        }
        // A list in which no entry survived leaves nothing to connect to, so the plan is void.
        if (plan.countries.isEmpty())
            return std::nullopt;
        plan.perCountry = r.integer(QStringLiteral("per_country"));
        if (plan.perCountry < 1 || plan.perCountry > kMaxPerCountry)
            return std::nullopt;
        return plan;
    } catch (const ApiParseException &) {
        return std::nullopt;
    }
}

Json QuickConnectPlan::toJson() const
{
    Json list = Json::array();
    for (const QString &code : countries)
        list.push_back(lumaris::toJson(code));
    Json j = Json::object();
    j["order"] = lumaris::toJson(order);
    j["countries"] = std::move(list);
    j["per_country"] = perCountry;
    return j;
}

// ---- ServerCatalog -----------------------------------------------------------

QString checkSessionId(const QString &text)
{
    // The third group must start with the version digit 4 and the fourth with the variant digit 8,
    // 9, a or b. Upper-case digits are refused, not folded.
    static const QRegularExpression uuid4(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    if (!uuid4.match(text).hasMatch())
        throw ApiParseException(QStringLiteral("expected a uuid4 session id"), QStringLiteral("session"));
    return text;
}

ServerCatalog ServerCatalog::fromJson(const JsonReader &r)
{
    // These four checks name the bare key, wherever the catalogue sits.
    const qint64 format = r.integer(QStringLiteral("format_version"));
    // Tested before any other field is read, so a document of another format is reported as such
    // and not as a missing or mistyped key.
    if (format != kFormatVersion)
        throw ApiParseException(QStringLiteral("unsupported config format %1").arg(format),
                                QStringLiteral("format_version"));

    ServerCatalog cat;
    const QString countriesPath = r.pathOf(QStringLiteral("countries"));
    const Json &countries = r.array(QStringLiteral("countries"));
    // Wider than the counts on purpose: two countries of 2^62 servers each already add up to 2^63,
    // which a qint64 cannot hold.
    __int128 sum = 0;
    cat.countries.reserve(static_cast<qsizetype>(countries.size()));
    for (std::size_t i = 0; i < countries.size(); ++i) {
        // Gives paths such as "countries[3]", to which the nested reader adds the failing key.
        const QString path = JsonReader::elementPath(countriesPath, static_cast<qsizetype>(i));
        cat.countries.append(CountryInfo::fromJson(r.nested(countries[i], path)));
        sum += cat.countries.back().servers;
    }

    cat.serverCount = r.integer(QStringLiteral("server_count"));
    // The count is widened to 128 bits for the comparison, so a wrapped sum cannot match by
    // accident. An empty country list is accepted only with a count of 0.
    if (cat.serverCount != sum)
        throw ApiParseException(
            QStringLiteral("server_count %1 != sum of countries %2").arg(cat.serverCount).arg(decimal(sum)),
            QStringLiteral("server_count"));

    cat.createdAt = r.time(QStringLiteral("created_at"));
    cat.expiresAt = r.time(QStringLiteral("expires_at"));
    // Equal times are refused too, so an accepted catalogue has a lifetime above zero.
    if (cat.expiresAt <= cat.createdAt)
        throw ApiParseException(QStringLiteral("expires_at must be after created_at"), QStringLiteral("expires_at"));

    cat.session = checkSessionId(r.string(QStringLiteral("session")));
    cat.dataVersion = r.integer(QStringLiteral("data_version"));

    // has() treats null as absent, so "client": null leaves the location empty, while a malformed
    // location raises.
    if (r.has(QStringLiteral("client")))
        cat.client = ClientLocation::fromJson(r.object(QStringLiteral("client")));
    if (r.has(QStringLiteral("quick_connect")))
        cat.quickConnect = QuickConnectPlan::fromJson(r.object(QStringLiteral("quick_connect")));
    return cat;
}

Json ServerCatalog::toJson() const
{
    Json list = Json::array();
    for (const CountryInfo &c : countries)
        list.push_back(c.toJson());
    Json j = Json::object();
    j["format_version"] = kFormatVersion;
    j["session"] = lumaris::toJson(session);
    j["data_version"] = dataVersion;
    j["created_at"] = lumaris::toJson(toIso8601(createdAt));
    j["expires_at"] = lumaris::toJson(toIso8601(expiresAt));
    // Derived from the two times and not read back by fromJson(). The division drops a started
    // second: a count of 3,600,500,000 gives 3600.
    j["ttl_seconds"] = (expiresAt - createdAt).count() / 1'000'000;
    j["server_count"] = serverCount;
    j["countries"] = std::move(list);
    if (client)
        j["client"] = client->toJson();
    if (quickConnect)
        j["quick_connect"] = quickConnect->toJson();
    return j;
}

QString sessionSourceName(SessionSource source)
{
    // Without a default branch, compilers can warn when a new enumerator is not handled; a value
    // outside the enum falls through to an empty text.
    switch (source) {
    case SessionSource::network: return QStringLiteral("network");
    case SessionSource::cache: return QStringLiteral("cache");
    }
    return {};
}

// ---- CachedSession -----------------------------------------------------------

CachedSession CachedSession::fromJson(Json &&value)
{
    // The root path is empty, so a country error in the cached catalogue reads
    // "config.countries[3].code". `r` also keeps the document alive while the nested readers use
    // it.
    const JsonReader r = JsonReader::from(std::move(value));
    // Checked first, so that a record of another version is refused before its contents are
    // interpreted.
    if (r.integer(QStringLiteral("version")) != kVersion)
        r.fail(QStringLiteral("version"), QStringLiteral("unsupported cache version"));
    CachedSession cached;
    cached.fetchedAt = r.time(QStringLiteral("fetched_at"));
    cached.config = ServerCatalog::fromJson(r.object(QStringLiteral("config")));
    return cached;
}

Json CachedSession::toJson() const
{
    Json j = Json::object();
    // Writes the constant that fromJson() compares with. Raising kVersion therefore makes records
    // stored earlier unreadable.
    j["version"] = kVersion;
    j["fetched_at"] = lumaris::toJson(toIso8601(fetchedAt));
    j["config"] = config.toJson();
    return j;
}

} // namespace lumaris::api
