#include "local_fleet.h"

#include "cmd/lumaris-helper/options.h"

#include <QDir>
#include <QFile>

namespace lumaris::helper::e2e {
namespace {

struct Country {
    const char *code;
    const char *name;
    const char *continent;
    double lat, lon;
};
const Country kCountries[] = {
    {"DE", "Germany", "EU", 50.11, 8.68},
    {"FR", "France", "EU", 48.86, 2.35},
    {"SE", "Sweden", "EU", 59.33, 18.07},
    {"US", "United States", "NA", 40.71, -74.01},
};
struct Extra {
    const char *country, *proto;
    int port;
    const char *subnet, *host, *city;
};
// Subnets and hosts continue the numbering of the world's first two servers (10.232 and 10.233,
// .11 and .12), so no tunnel network or listening address is used twice.
const Extra kExtraServers[] = {
    {"FR", "udp", 1194, "10.234.0.0", "10.231.0.13", "Paris"},
    {"SE", "tcp", 1443, "10.235.0.0", "10.231.0.14", "Stockholm"},
    {"US", "udp", 1194, "10.236.0.0", "10.231.0.15", "New York"},
};

Json fleetOf(MainRoadWorld &world, const std::map<QString, QString> &countryOfHost)
{
    Json countries = Json::array();
    for (const Country &c : kCountries) {
        Json servers = Json::array();
        for (const ExitServer &s : world.servers()) {
            // at() throws for an address missing from the map, so every server of the world needs
            // an entry before this runs.
            if (countryOfHost.at(s.host) != QLatin1String(c.code))
                continue;
            servers.push_back({{"proto", s.proto.toStdString()},
                               {"endpoint", QStringLiteral("%1:%2").arg(s.host).arg(s.port).toStdString()},
                               {"profile", s.profile.toStdString()},
                               {"city", s.city.toStdString()},
                               {"isp", "Local World Transit"},
                               {"rtt_ms", 5}});
        }
        // A country without servers is still listed, with an empty array.
        countries.push_back({{"code", c.code}, {"name", c.name}, {"continent", c.continent}, {"lat", c.lat}, {"lon", c.lon},
                             {"servers", servers}});
    }
    Json quick = Json::array({"DE", "FR", "SE", "US"});
    return {{"countries", countries},
            {"client", {{"city", "Testville"}, {"country", "NL"}, {"lat", 52.37}, {"lon", 4.9}}},
            {"quick_connect", {{"order", "q1"}, {"countries", quick}, {"per_country", 2}}}};
}

} // namespace

std::optional<LocalFleet> buildLocalFleet(MainRoadWorld &world, QString &error, const std::function<bool()> &stopped)
{
    LocalFleet fleet;
    // Servers already present all count as German, so the world passed in should hold just its
    // first two.
    for (const ExitServer &s : world.servers())
        fleet.countryOfHost[s.host] = QString::fromLatin1(MainRoadWorld::kCountry);
    for (const Extra &e : kExtraServers) {
        // Calling an empty std::function throws, hence the first test. The question is asked
        // before each start because addServer waits until the server is ready.
        if (stopped && stopped()) {
            error = QStringLiteral("stopped");
            return std::nullopt;
        }
        if (!world.addServer(QString::fromLatin1(e.proto), e.port, QString::fromLatin1(e.subnet), QString::fromLatin1(e.host),
                             QString::fromLatin1(e.city))) {
            error = QStringLiteral("the OpenVPN server in %1 did not start").arg(QString::fromLatin1(e.city));
            return std::nullopt;
        }
        fleet.countryOfHost[QString::fromLatin1(e.host)] = QString::fromLatin1(e.country);
    }
    // The name differs from the world's own fleet.json, which stays as it was.
    fleet.file = QDir(world.netns().dir()).filePath(QStringLiteral("local-fleet.json"));
    QFile f(fleet.file);
    const QByteArray data = toJsonBytes(fleetOf(world, fleet.countryOfHost));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size()) {
        error = QStringLiteral("cannot write the fleet");
        return std::nullopt;
    }
    return fleet;
}

Json localWorldFile(MainRoadWorld &world, const QString &apiBase, const QString &caFile)
{
    // QFile::copy refuses to overwrite, so a CA file left from an earlier world has to go first.
    QFile::remove(caFile);
    QFile::copy(world.endpoints().caFile, caFile);
    Json literal = Json::array(), hostname = Json::array();
    for (const QString &url : world.endpoints().literal)
        literal.push_back(url.toStdString());
    for (const QString &url : world.endpoints().hostname)
        hostname.push_back(url.toStdString());
    return {{"api", apiBase.toStdString()},
            {"helper_port", world.helper() ? world.helper()->port() : lumaris::helper::cmd::kDefaultPort},
            {"ip_check", {{"literal", literal}, {"hostname", hostname}, {"ca_file", caFile.toStdString()}}},
            {"tunnel_dns", Json::array({MainRoadWorld::kDnsIp})}};
}

} // namespace lumaris::helper::e2e
