/*
 * Fills a vpn::ServerCandidate from a next-server answer, an own profile or a stored attempt
 * record, leaving fields the source lacks at their defaults. An own-profile run takes both its
 * candidate and its adjusted engine options from here.
 */
#include "server_candidates.h"

#include <lumaris_vpn/ovpn_profile.h>

namespace lumaris::app {

namespace {
constexpr Duration kOwnProfileConnectTimeout = 45s;
}

vpn::ServerCandidate candidateFromAnswer(const api::NextServerAnswer &answer)
{
    const api::ServerFacts &server = answer.server;
    vpn::ServerCandidate c;
    c.hash = server.hash;
    c.endpoint = server.endpoint;
    c.proto = api::vpnProtoName(server.proto);
    c.profile = answer.profile;
    c.country = answer.country.code;
    c.attempt = int(answer.progress.attempt);
    c.total = int(answer.progress.total);
    // The located city wins; the server's own city is used when there is no location or it names
    // no city.
    c.city = (server.geo && server.geo->city) ? server.geo->city : server.city;
    c.isp = server.isp;
    c.uptime = server.uptime;
    // Zero or less is not taken as a measured time, and the candidate's field stays at its
    // default.
    if (server.rttMs > 0)
        c.rttMs = int(server.rttMs);
    if (server.geo) {
        c.region = server.geo->region;
        c.connectionType = server.geo->connectionType;
        c.timeZone = server.geo->timeZone;
        c.lat = server.geo->lat;
        c.lon = server.geo->lon;
        if (server.geo->accuracyKm)
            c.accuracyKm = int(*server.geo->accuracyKm);
    }
    return c;
}

vpn::ServerCandidate ownProfileCandidate(const ImportedProfile &profile,
                                         const std::optional<vpn::VpnCredentials> &credentials)
{
    // Only the first remote names the endpoint, but the candidate carries the full profile text,
    // with any further remotes still in it.
    const vpn::OvpnRemote remote = vpn::parseOpenVpnProfile(profile.ovpn).remotes().first();
    vpn::ServerCandidate c;
    c.hash = QStringLiteral("profile:") + profile.id;
    c.proto = remote.proto;
    c.endpoint = QStringLiteral("%1:%2").arg(remote.host).arg(remote.port);
    c.profile = profile.ovpn;
    c.country = QStringLiteral("custom");
    c.attempt = 1;
    c.total = 1;
    c.label = profile.name;
    c.credentials = credentials;
    return c;
}

vpn::EngineOptions ownProfileOptions(const vpn::EngineOptions &options)
{
    vpn::ProfileSettings settings;
    // These two limits, 10 and 20 seconds, both lie below the 45-second connect timeout passed on
    // below.
    settings.serverPollTimeoutS = 10;
    settings.handWindowS = 20;
    settings.connectRetryMax = 1;
    settings.rewrite = false;
    return options.copyWith(false, kOwnProfileConnectTimeout, vpn::VerifyPolicy::logOnly, settings, false);
}

vpn::ServerCandidate candidateFromAttemptRecord(const AttemptRecord &record, const QString &code)
{
    vpn::ServerCandidate c;
    c.hash = record.hash;
    const int split = record.server.indexOf(QLatin1String("://"));
    if (split < 0) {
        c.proto = QStringLiteral("udp");
        c.endpoint = record.server;
    } else {
        c.proto = record.server.left(split);
        c.endpoint = record.server.mid(split + 3);
    }
    // The country comes from the caller; the one in the record is not consulted.
    c.country = code;
    c.attempt = record.attempt;
    c.total = record.total;
    c.city = record.city;
    c.isp = record.isp;
    c.region = record.region;
    c.connectionType = record.connectionType;
    c.uptime = record.uptime;
    c.rttMs = record.rttMs;
    return c;
}

} // namespace lumaris::app
