#pragma once
// The one settings record of the engine, with the profile settings that the
// profile rewrite writes into each OpenVPN profile.

#include "vpn_enums.h"

#include <lumaris_base/json.h>
#include <lumaris_base/time.h>

#include <QMetaType>
#include <QStringList>

#include <optional>

namespace lumaris::vpn {

// Settings of the profile rewrite. Immutable once made.
struct ProfileSettings {
    int serverPollTimeoutS = 10;
    int handWindowS = 20;
    int connectRetryMax = 1;
    QStringList excludeRoutes; // one host route around the tunnel per IPv4 literal
    QStringList dnsServers;    // forced into the tunnel; empty keeps the server's
    bool rewrite = true;       // false leaves profiles untouched

    Json toJson() const;
    bool operator==(const ProfileSettings &) const = default;
};

// Engine options. The variable settings differ between objects; the fixed
// ones are the same in every object and every copy.
class EngineOptions {
public:
    static constexpr Duration probeTimeout = 3s;
    static constexpr Duration noNetworkTimeout = 15s;
    static constexpr Duration exitCheckTimeout = 20s;
    static constexpr Duration verifyCheckTimeout = 8s;
    static constexpr bool dnsCheck = true;
    static constexpr Duration stopTimeout = 12s;
    static constexpr Duration settleAfterStop = 1500ms;

    EngineOptions() = default;
    EngineOptions(bool probe, Duration connectTimeout, VerifyPolicy verify, ProfileSettings profile,
                  bool remoteCheck)
        : m_probe(probe), m_connectTimeout(connectTimeout), m_verify(verify), m_profile(std::move(profile)),
          m_remoteCheck(remoteCheck)
    {
    }

    bool probe() const { return m_probe; }
    Duration connectTimeout() const { return m_connectTimeout; }
    VerifyPolicy verify() const { return m_verify; }
    const ProfileSettings &profile() const { return m_profile; }
    bool remoteCheck() const { return m_remoteCheck; }

    // A copy with the given variable settings; the others are kept.
    EngineOptions copyWith(std::optional<bool> probe = std::nullopt,
                           std::optional<Duration> connectTimeout = std::nullopt,
                           std::optional<VerifyPolicy> verify = std::nullopt,
                           std::optional<ProfileSettings> profile = std::nullopt,
                           std::optional<bool> remoteCheck = std::nullopt) const;

    // Keys in fixed order; `remoteCheck` is not written.
    Json toJson() const;
    bool operator==(const EngineOptions &) const = default;

private:
    bool m_probe = true;
    Duration m_connectTimeout = 25s;
    VerifyPolicy m_verify = VerifyPolicy::failover;
    ProfileSettings m_profile;
    bool m_remoteCheck = true;
};

// The options at start: exclude routes from the API base URLs (IPv4 hosts
// that are not loopback, in list order, duplicates kept), the DNS servers and
// the verify policy.
EngineOptions defaultEngineOptions(const QStringList &baseUrls, const QStringList &dnsServers, VerifyPolicy verify);

// The verify policy named by a build-time text ("failover", "logOnly",
// "off"); empty or unknown gives failover.
VerifyPolicy verifyPolicyFromText(const QString &text);
// The policy of this build (the LUMARIS_VERIFY_POLICY build text, empty by default).
VerifyPolicy verifyPolicyFromEnvironment();

// The tunnel DNS servers named by a build-time text: empty gives the two
// default public resolvers, "pushed" gives none (the server's pushed DNS
// stays), anything else is a comma list (items trimmed, empty ones dropped).
QStringList dnsServersFromText(const QString &text);
// The DNS servers of this build (the LUMARIS_TUNNEL_DNS build text, empty by default).
QStringList dnsServersFromEnvironment();

// The public resolvers used when the build names none.
inline const QStringList &defaultTunnelDnsServers()
{
    static const QStringList servers{QStringLiteral("1.1.1.1"), QStringLiteral("9.9.9.9")};
    return servers;
}

} // namespace lumaris::vpn

Q_DECLARE_METATYPE(lumaris::vpn::ProfileSettings)
