/*
 * Turns the build texts and the API base URLs into the engine's settings, and writes those
 * settings as JSON. The verify policy and the DNS list are parsed from text first and then passed
 * to defaultEngineOptions, which adds the exclude routes it derives from the URLs. Neither text
 * parser reports an error: an unknown policy name falls back to failover, and empty list items are
 * dropped. EngineOptions has no setters, so a later change goes through copyWith.
 */
#include "engine_options.h"

#include <QHostAddress>
#include <QUrl>

// Build texts that choose the verify policy and the tunnel DNS; empty unless
// the build defines them.
#ifndef LUMARIS_VERIFY_POLICY_TEXT
#define LUMARIS_VERIFY_POLICY_TEXT ""
#endif
#ifndef LUMARIS_TUNNEL_DNS_TEXT
#define LUMARIS_TUNNEL_DNS_TEXT ""
#endif

namespace lumaris::vpn {

namespace {
Json textList(const QStringList &list)
{
    Json j = Json::array();
    for (const auto &s : list)
        j.push_back(toJson(s));
    return j;
}
} // namespace

Json ProfileSettings::toJson() const
{
    Json j = Json::object();
    j["server_poll_timeout_s"] = serverPollTimeoutS;
    j["hand_window_s"] = handWindowS;
    j["connect_retry_max"] = connectRetryMax;
    j["exclude_routes"] = textList(excludeRoutes);
    j["dns_servers"] = textList(dnsServers);
    j["rewrite"] = rewrite;
    return j;
}

// An empty optional keeps the current setting, while one that holds false or an empty profile
// still replaces it. The profile is replaced as a whole, so a caller changing one field must start
// from a copy of profile().
EngineOptions EngineOptions::copyWith(std::optional<bool> probe, std::optional<Duration> connectTimeout,
                                      std::optional<VerifyPolicy> verify, std::optional<ProfileSettings> profile,
                                      std::optional<bool> remoteCheck) const
{
    return EngineOptions(probe.value_or(m_probe), connectTimeout.value_or(m_connectTimeout),
                         verify.value_or(m_verify), profile.value_or(m_profile), remoteCheck.value_or(m_remoteCheck));
}

Json EngineOptions::toJson() const
{
    Json j = Json::object();
    j["probe"] = m_probe;
    j["probe_timeout_ms"] = wholeMillis(probeTimeout);
    j["connect_timeout_ms"] = wholeMillis(m_connectTimeout);
    j["no_network_timeout_ms"] = wholeMillis(noNetworkTimeout);
    j["verify"] = enumJson(m_verify);
    j["exit_check_timeout_ms"] = wholeMillis(exitCheckTimeout);
    j["verify_check_timeout_ms"] = wholeMillis(verifyCheckTimeout);
    j["dns_check"] = dnsCheck;
    j["stop_timeout_ms"] = wholeMillis(stopTimeout);
    j["settle_after_stop_ms"] = wholeMillis(settleAfterStop);
    j["profile"] = m_profile.toJson();
    return j;
}

EngineOptions defaultEngineOptions(const QStringList &baseUrls, const QStringList &dnsServers, VerifyPolicy verify)
{
    QStringList excludeRoutes;
    for (const auto &base : baseUrls) {
        const QString host = QUrl(base).host();
        QHostAddress address;
        // Only IPv4 literals pass. A host name is skipped without being looked up, as is an IPv6
        // literal or the empty host of a malformed URL.
        if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        if (host.startsWith(QLatin1String("127.")))
            continue;
        excludeRoutes << host;
    }
    // The fields are filled by position, so their order in ProfileSettings matters. The numbers
    // here and below equal the member defaults in the header; change both together.
    ProfileSettings profile{10, 20, 1, excludeRoutes, dnsServers, true};
    return EngineOptions(true, 25s, verify, profile, true);
}

VerifyPolicy verifyPolicyFromText(const QString &text)
{
    return enumFromName<VerifyPolicy>(text).value_or(VerifyPolicy::failover);
}

VerifyPolicy verifyPolicyFromEnvironment() { return verifyPolicyFromText(QStringLiteral(LUMARIS_VERIFY_POLICY_TEXT)); }

QStringList dnsServersFromText(const QString &text)
{
    // Tested before trimming: a text of only blanks or commas is not empty here and ends as an
    // empty list, the same result as "pushed".
    if (text.isEmpty())
        return defaultTunnelDnsServers();
    if (text == QLatin1String("pushed"))
        return {};
    QStringList out;
    for (const auto &item : text.split(QLatin1Char(','))) {
        const QString trimmed = item.trimmed();
        if (!trimmed.isEmpty())
            out << trimmed;
    }
    return out;
}

QStringList dnsServersFromEnvironment() { return dnsServersFromText(QStringLiteral(LUMARIS_TUNNEL_DNS_TEXT)); }

} // namespace lumaris::vpn
