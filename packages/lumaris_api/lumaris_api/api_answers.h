#pragma once
// The answers of the API's endpoints and their strict readers (every fault is
// an ApiParseException with the path of the offending value).

#include "envelope.h"
#include "json_reader.h"
#include "server_catalog.h"

#include <lumaris_base/time.h>

#include <QString>

#include <limits>
#include <optional>

namespace lumaris::api {

enum class UpdateStatus { recent, tolerated, required, mandatory };
// "recent", "tolerated", "required", "mandatory"
QString updateStatusName(UpdateStatus status);

struct VersionVerdict {
    // The longest interval a Duration can hold: longer ones are cut to it.
    static constexpr qint64 kMaxIntervalSeconds = std::numeric_limits<qint64>::max() / 1'000'000;

    UpdateStatus status = UpdateStatus::recent;
    // "check_interval_s" as the API gave it, and as it is stored again.
    qint64 checkIntervalSeconds = 0;
    // The same as a duration, at most kMaxIntervalSeconds.
    Duration checkInterval{0};
    QString current;
    QString latest;
    QString tolerated;
    QString minimum;

    static VersionVerdict fromJson(const JsonReader &r);
    bool operator==(const VersionVerdict &) const = default;
};

// The transport protocol of a server, read by its value name.
enum class VpnProto { tcp, udp };
QString vpnProtoName(VpnProto proto);

struct ServerFacts {
    QString hash; // 64 lower-case hex digits
    VpnProto proto = VpnProto::udp;
    QString endpoint; // "<ipv4>:<port>", kept as given
    qint64 rttMs = 0;
    double uptime = 0;
    std::optional<QString> city;
    std::optional<QString> isp;
    std::optional<ClientLocation> geo;

    static ServerFacts fromJson(const JsonReader &r);
};

struct ServerProgress {
    qint64 attempt = 1;
    qint64 total = 1;
    qint64 remaining = 0;

    static ServerProgress fromJson(const JsonReader &r);
};

// The next server of a country; the answer's session is checked, not kept.
struct NextServerAnswer {
    CountryInfo country;
    ServerFacts server;
    ServerProgress progress;
    QString profile;

    // None for status 204 (the country has no further server this session).
    static std::optional<NextServerAnswer> read(const InnerResponse &response);
};

struct TicketReceipt {
    QString ticket; // "LU-" and eight characters of the reference alphabet
    Instant createdAt;

    static TicketReceipt read(const InnerResponse &response);
};

struct MetricsAnswer {
    qint64 accepted = 0;
    qint64 rejected = 0;

    // Status 204 is 0/0 without reading the body.
    static MetricsAnswer read(const InnerResponse &response);
    // "<accepted>/<rejected>"
    QString toString() const;
};

enum class PingVia { direct, vpn };

struct PingAnswer {
    bool ok = false;
    bool skip = false;
    QString v;
    Instant t;
    std::optional<PingVia> via;
    std::optional<QString> ip;

    static PingAnswer fromJson(const JsonReader &r);
};

// The body as strict UTF-8 JSON whose top level must be an object: a reader
// with the empty path. "invalid JSON: <message>" or "expected object".
JsonReader decodeJsonAnswer(const InnerResponse &response);
// The body as strict UTF-8 JSON of any shape ("invalid JSON: <message>").
Json decodeJsonBody(const QByteArray &body);

} // namespace lumaris::api
