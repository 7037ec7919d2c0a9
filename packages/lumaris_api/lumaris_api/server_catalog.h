#pragma once
// The server catalogue that "/v1/config" answers with, and the session cache
// record that keeps one between runs. Reading is strict (ApiParseException
// with the value's path); only the quick-connect plan is dropped when invalid.

#include "geo_point.h"
#include "json_reader.h"

#include <lumaris_base/json.h>
#include <lumaris_base/time.h>

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::api {

// One country of the catalogue.
struct CountryInfo {
    QString code;                         // "DE"
    QString name;
    qint64 servers = 0;
    std::optional<QString> continent;     // one of AF, AN, AS, EU, NA, OC, SA
    qint64 tcp = 0;
    qint64 udp = 0;
    std::optional<double> uptime;         // 0..100
    std::optional<qint64> bestRttMs;      // 1 or more
    std::optional<double> lat;            // both or neither
    std::optional<double> lon;

    static CountryInfo fromJson(const JsonReader &r);
    Json toJson() const;
    // The country's point when both coordinates are known.
    std::optional<GeoPoint> coordinates() const;

    bool operator==(const CountryInfo &) const = default;
};

// Where the API sees the client (also a server's location in the next-server answer).
struct ClientLocation {
    std::optional<QString> city;
    std::optional<QString> region;
    std::optional<QString> country;
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<qint64> accuracyKm;
    std::optional<QString> timeZone;
    std::optional<QString> connectionType;

    static ClientLocation fromJson(const JsonReader &r);
    Json toJson() const;
    std::optional<GeoPoint> coordinates() const;

    bool operator==(const ClientLocation &) const = default;
};

// The API's choice for quick connect.
struct QuickConnectPlan {
    QString order;          // "q7"
    QStringList countries;  // 1..5 codes
    qint64 perCountry = 1;  // 1..10

    // None whenever the plan is invalid; parse errors never leave it.
    static std::optional<QuickConnectPlan> fromJson(const JsonReader &r);
    Json toJson() const;

    bool operator==(const QuickConnectPlan &) const = default;
};

// The session's configuration.
struct ServerCatalog {
    QString session;        // version-4 UUID, lower case
    qint64 dataVersion = 0;
    Instant createdAt;
    Instant expiresAt;      // after createdAt
    qint64 serverCount = 0; // the sum of the countries' servers
    QList<CountryInfo> countries;
    std::optional<ClientLocation> client;
    std::optional<QuickConnectPlan> quickConnect;

    static constexpr qint64 kFormatVersion = 2;

    static ServerCatalog fromJson(const JsonReader &r);
    Json toJson() const;

    bool operator==(const ServerCatalog &) const = default;
};

// Gives `text` when it is a lower-case version-4 UUID, else raises
// "expected a uuid4 session id" at "session".
QString checkSessionId(const QString &text);

enum class SessionSource { network, cache };
// "network" or "cache".
QString sessionSourceName(SessionSource source);

// A catalogue with its fetch time and where it came from.
struct SessionSnapshot {
    ServerCatalog config;
    Instant fetchedAt;
    SessionSource source = SessionSource::network;
};

// The record of the session cache file "session.json".
struct CachedSession {
    ServerCatalog config;
    Instant fetchedAt;

    static constexpr qint64 kVersion = 1;

    // Takes the decoded file over; a caller that keeps it hands in a copy.
    static CachedSession fromJson(Json &&value);
    Json toJson() const;

    bool operator==(const CachedSession &) const = default;
};

} // namespace lumaris::api
