/*
 * Turns the bodies of API answers into checked values. A body goes through decodeJsonBody into a
 * JsonReader, and the type's reader then takes its fields in turn and throws at the first one that
 * breaks a rule, so a caller gets a complete value or an exception. The types that read a whole
 * response do the decoding themselves; the others are given a reader of the top level or of a
 * nested object. Between calls only constant names and compiled patterns are kept.
 */
#include "api_answers.h"

#include "api_errors.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/json.h>

#include <QRegularExpression>

#include <algorithm>

namespace lumaris::api {
namespace {

// The longest interval and the farthest times a duration or an instant holds
// (microseconds in 64 bits, about 292,000 years either way).
constexpr qint64 kMaxWholeSeconds = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();

// The position in this list is the enumerator's value: updateStatusName indexes by it and
// VersionVerdict::fromJson casts an index back. The order must stay that of UpdateStatus;
// "required" stands at 2, as UpdateStatus::required does.
const QStringList kUpdateStatusNames = {QStringLiteral("recent"), QStringLiteral("tolerated"),
                                        QStringLiteral("required"), QStringLiteral("mandatory")};

// Text of white space alone counts as absent: "  " gives none, " Oslo " gives "Oslo".
std::optional<QString> trimmedOrNone(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QString t = text->trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

} // namespace

QString updateStatusName(UpdateStatus status)
{
    // value() gives an empty string for a number outside the list, where operator[] would assert.
    return kUpdateStatusNames.value(int(status));
}

QString vpnProtoName(VpnProto proto)
{
    return proto == VpnProto::tcp ? QStringLiteral("tcp") : QStringLiteral("udp");
}

Json decodeJsonBody(const QByteArray &body)
{
    try {
        return parseJson(body);
    } catch (const FormatError &e) {
        // Rethrown as a parse error so that ApiClient books a body that is not JSON as a failure
        // of the host that sent it.
        throw ApiParseException(QStringLiteral("invalid JSON: ") + e.message());
    }
}

JsonReader decodeJsonAnswer(const InnerResponse &response)
{
    return JsonReader::from(decodeJsonBody(response.body));
}

VersionVerdict VersionVerdict::fromJson(const JsonReader &r)
{
    VersionVerdict v;
    // oneOf and indexOf use the same list, so an accepted name has an index from 0 to 3 and the
    // cast meets a real enumerator.
    v.status = UpdateStatus(kUpdateStatusNames.indexOf(r.oneOf(QStringLiteral("status"), kUpdateStatusNames)));
    const qint64 interval = r.integer(QStringLiteral("check_interval_s"));
    if (interval < 1)
        r.fail(QStringLiteral("check_interval_s"), QStringLiteral("check_interval_s must be positive"));
    // Kept as given; only the duration is cut, so that a huge interval
    // cannot overflow the microseconds.
    v.checkIntervalSeconds = interval;
    // An interval of 10,000,000,000,000 stays so in checkIntervalSeconds, while checkInterval
    // becomes 9,223,372,036,854 seconds.
    v.checkInterval = std::chrono::seconds(std::min(interval, VersionVerdict::kMaxIntervalSeconds));
    v.current = r.string(QStringLiteral("current"));
    v.latest = r.string(QStringLiteral("latest"));
    v.tolerated = r.string(QStringLiteral("tolerated"));
    v.minimum = r.string(QStringLiteral("minimum"));
    return v;
}

ServerFacts ServerFacts::fromJson(const JsonReader &r)
{
    ServerFacts f;
    static const QRegularExpression hashPattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    f.hash = r.string(QStringLiteral("hash"));
    if (!hashPattern.match(f.hash).hasMatch())
        r.fail(QStringLiteral("hash"), QStringLiteral("expected sha256 hex"));
    const QString proto = r.string(QStringLiteral("proto"));
    if (proto == QStringLiteral("tcp"))
        f.proto = VpnProto::tcp;
    else if (proto == QStringLiteral("udp"))
        f.proto = VpnProto::udp;
    else
        r.fail(QStringLiteral("proto"), QStringLiteral("expected tcp|udp, got \"%1\"").arg(proto));
    static const QRegularExpression endpointPattern(QRegularExpression::anchoredPattern(
        QStringLiteral("(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3}):(\\d{1,5})")));
    f.endpoint = r.string(QStringLiteral("endpoint"));
    const auto m = endpointPattern.match(f.endpoint);
    if (!m.hasMatch())
        r.fail(QStringLiteral("endpoint"), QStringLiteral("expected ipv4:port"));
    // An octet written with a leading zero is octal to some readers of
    // addresses: "010" would be a server other than the one meant.
    for (int i = 1; i <= 4; ++i)
        if (m.captured(i).toInt() > 255 || (m.captured(i).size() > 1 && m.captured(i).startsWith(u'0')))
            r.fail(QStringLiteral("endpoint"), QStringLiteral("invalid ipv4 octet"));
    const int port = m.captured(5).toInt();
    if (port < 1 || port > 65535)
        r.fail(QStringLiteral("endpoint"), QStringLiteral("port out of range"));
    f.rttMs = r.integer(QStringLiteral("rtt_ms"));
    f.uptime = r.number(QStringLiteral("uptime"));
    f.city = trimmedOrNone(r.optString(QStringLiteral("city")));
    f.isp = trimmedOrNone(r.optString(QStringLiteral("isp")));
    // A server without "geo" keeps none, but a location that is present and faulty refuses the
    // whole server.
    if (r.has(QStringLiteral("geo")))
        f.geo = ClientLocation::fromJson(r.object(QStringLiteral("geo")));
    return f;
}

ServerProgress ServerProgress::fromJson(const JsonReader &r)
{
    ServerProgress p;
    p.attempt = r.integer(QStringLiteral("attempt"));
    p.total = r.integer(QStringLiteral("total"));
    p.remaining = r.integer(QStringLiteral("remaining"));
    // Attempt 2 of 5 must leave 3. The first two tests also guard the subtraction: once they pass,
    // both numbers are positive and the difference cannot overflow.
    if (p.attempt < 1 || p.total < p.attempt || p.remaining != p.total - p.attempt)
        throw ApiParseException(
            QStringLiteral("inconsistent progress %1/%2 (%3 left)").arg(p.attempt).arg(p.total).arg(p.remaining),
            r.path());
    return p;
}

std::optional<NextServerAnswer> NextServerAnswer::read(const InnerResponse &response)
{
    // Must come before the decoding: a 204 carries no body, and empty text is not valid JSON.
    if (response.status == 204)
        return std::nullopt;
    const JsonReader r = decodeJsonAnswer(response);
    NextServerAnswer a;
    a.profile = r.string(QStringLiteral("profile"));
    if (!a.profile.contains(QStringLiteral("remote ")))
        r.fail(QStringLiteral("profile"), QStringLiteral("profile is not an OpenVPN profile"));
    checkSessionId(r.string(QStringLiteral("session")));
    a.country = CountryInfo::fromJson(r.object(QStringLiteral("country")));
    a.server = ServerFacts::fromJson(r.object(QStringLiteral("server")));
    a.progress = ServerProgress::fromJson(r.object(QStringLiteral("progress")));
    return a;
}

TicketReceipt TicketReceipt::read(const InnerResponse &response)
{
    const JsonReader r = decodeJsonAnswer(response);
    // The alphabet leaves out 0, 1, I, L, O and U: "LU-7KQ2M9XA" passes, "LU-70Q2M9XA" does not.
    static const QRegularExpression refPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("LU-[23456789ABCDEFGHJKMNPQRSTVWXYZ]{8}")));
    TicketReceipt t;
    t.ticket = r.string(QStringLiteral("ticket"));
    if (!refPattern.match(t.ticket).hasMatch())
        r.fail(QStringLiteral("ticket"), QStringLiteral("unexpected ticket reference"));
    t.createdAt = r.time(QStringLiteral("created_at"));
    return t;
}

MetricsAnswer MetricsAnswer::read(const InnerResponse &response)
{
    if (response.status == 204)
        return {};
    const JsonReader r = decodeJsonAnswer(response);
    return MetricsAnswer{r.integer(QStringLiteral("accepted")), r.integer(QStringLiteral("rejected"))};
}

QString MetricsAnswer::toString() const
{
    return QStringLiteral("%1/%2").arg(accepted).arg(rejected);
}

PingAnswer PingAnswer::fromJson(const JsonReader &r)
{
    PingAnswer p;
    p.ok = r.boolean(QStringLiteral("ok"));
    // An absent "skip" means false; the value is read only when the key is there.
    p.skip = r.has(QStringLiteral("skip")) && r.boolean(QStringLiteral("skip"));
    p.v = r.string(QStringLiteral("v"));
    const qint64 seconds = r.integer(QStringLiteral("t"));
    // A clock beyond what an instant holds is no clock reading; it must not
    // wrap into some time before 1970.
    if (seconds > kMaxWholeSeconds || seconds < -kMaxWholeSeconds)
        r.fail(QStringLiteral("t"), QStringLiteral("time out of range"));
    // The range check above keeps this product within 64 bits on both sides of zero.
    p.t = Instant::fromMicros(seconds * 1'000'000);
    // An absent "via" stays none, which is different from "direct".
    if (r.has(QStringLiteral("via")))
        p.via = r.oneOf(QStringLiteral("via"), {QStringLiteral("direct"), QStringLiteral("vpn")}) == QStringLiteral("vpn")
                    ? PingVia::vpn
                    : PingVia::direct;
    p.ip = r.ip(QStringLiteral("ip"));
    return p;
}

} // namespace lumaris::api
