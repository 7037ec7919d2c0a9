#pragma once
// One server to attempt, as the VPN controller builds it from a next-server
// answer of the API or from an own profile.

#include "vpn_engine.h"

#include <QString>

#include <optional>

namespace lumaris::vpn {

struct ServerCandidate {
    QString hash;     // identity within a run; "profile:<id>" for an own profile
    QString proto;    // "udp" or "tcp"
    QString endpoint; // "<host>:<port>"
    QString profile;  // the OpenVPN profile to start
    QString country;  // country code; "custom" for an own profile
    int attempt = 1;
    int total = 1;
    std::optional<QString> city;
    std::optional<QString> isp;
    std::optional<double> uptime;
    std::optional<int> rttMs; // kept only when above 0
    std::optional<QString> region;
    std::optional<QString> connectionType;
    std::optional<QString> timeZone;
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<int> accuracyKm;
    std::optional<QString> label; // an own profile's name; none for fleet servers
    std::optional<VpnCredentials> credentials;

    // The endpoint up to its last ":".
    QString host() const;
    // The integer after the endpoint's last ":".
    int port() const;
    // The profile digest's flag; false when the profile does not parse.
    bool usesTlsAuth() const;
    // `label`, or else "<country> <attempt>/<total>".
    QString displayLabel() const;
    // "<proto>://<endpoint>".
    QString toString() const;

    bool operator==(const ServerCandidate &) const = default;
};

} // namespace lumaris::vpn
