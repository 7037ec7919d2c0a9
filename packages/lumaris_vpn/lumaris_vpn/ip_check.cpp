/*
 * Finds the machine's current public IP by asking echo endpoints one after another until one
 * returns an IPv4 address. runIpCheck picks the URLs for the mode, gives each a share of the
 * budget, sends the request through the injected sender or a fresh client, and hands the body to
 * parseEchoIp. Failed endpoints leave a text in the result's errors, which exit verification later
 * searches for DNS trouble. A check without an address is therefore a normal result, while a
 * cancelled one throws.
 */
#include "ip_check.h"

#include <lumaris_base/log.h>

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringDecoder>

namespace lumaris::vpn {

namespace {

const Logger kIpCheckLog(QStringLiteral("lumaris_vpn.ip"));

constexpr Duration kMinEndpointTimeout = 3s;
// An echo answer is a line or a few; anything far bigger is not one.
constexpr qint64 kMaxAnswerBytes = 64 * 1024;

QCoro::Task<HttpResponse> sendWithFreshClient(HttpRequest request, std::optional<CancelToken> cancel)
{
    HttpClient client;
    // Awaiting here keeps the local client alive in the coroutine frame until the answer is in;
    // returning the inner task directly would destroy the client first.
    co_return co_await client.send(std::move(request), std::move(cancel));
}

// The "(dns)" mark is more than wording: exitCheckLoop searches the errors for it, and a mark in
// the hostname loop can turn the verdict into dnsFailed. Changing the mark here means changing it
// there too.
QString failureText(const QString &url, const HttpError &e)
{
    switch (e.kind()) {
    case HttpFailure::timeout:
        return url + QStringLiteral(": timeout");
    case HttpFailure::dnsFailed:
        return url + QStringLiteral(": ") + e.detail() + QStringLiteral(" (dns)");
    case HttpFailure::connectFailed:
    case HttpFailure::sendFailed:
    case HttpFailure::receiveFailed:
        // A failed name lookup can also arrive as a connect, send or receive failure, so the
        // detail text decides whether the mark is added.
        return url + QStringLiteral(": ") + e.detail()
               + (e.detail().contains(QLatin1String("lookup")) ? QStringLiteral(" (dns)") : QString());
    case HttpFailure::tlsFailed:
    case HttpFailure::certificateRejected:
        return url + QStringLiteral(": tls ") + e.detail();
    default:
        return url + QStringLiteral(": ") + e.toString();
    }
}

} // namespace

QStringList IpCheckEndpoints::urls(IpCheckMode mode) const
{
    switch (mode) {
    case IpCheckMode::literal:
        return literal;
    case IpCheckMode::hostname:
        return hostname;
    case IpCheckMode::any:
        break;
    }
    // Literal endpoints come first, so in mode any the check can succeed before a name has to be
    // resolved.
    return literal + hostname;
}

IpCheckEndpoints IpCheckEndpoints::standard()
{
    IpCheckEndpoints e;
    e.literal = {QStringLiteral("https://1.1.1.1/cdn-cgi/trace"), QStringLiteral("https://1.0.0.1/cdn-cgi/trace")};
    e.hostname = {QStringLiteral("https://api.ipify.org/"), QStringLiteral("https://icanhazip.com/")};
    return e;
}

Json IpCheckResult::toJson() const
{
    Json j = Json::object();
    // The qualified name is needed because the member toJson hides the free function of that name.
    j["ip"] = ip ? lumaris::toJson(*ip) : Json(nullptr);
    if (via)
        j["via"] = lumaris::toJson(*via);
    j["ms"] = ms;
    if (!errors.isEmpty()) {
        Json list = Json::array();
        for (const auto &e : errors)
            list.push_back(lumaris::toJson(e));
        j["errors"] = list;
    }
    return j;
}

QString IpCheckResult::toString() const
{
    if (ip)
        return QStringLiteral("%1 via %2 (%3ms)").arg(*ip, via.value_or(QString())).arg(ms);
    // The error texts are inserted last, so a percent sign in them is not taken for a placeholder.
    return QStringLiteral("none (%1ms: %2)").arg(ms).arg(errors.join(QStringLiteral("; ")));
}

// Splits the budget evenly but not below three seconds, unless the budget itself is shorter. For
// example, 20 s over four endpoints gives 5 s each, 8 s over four gives 3 s instead of 2 s, and a
// budget of 2 s stays 2 s. With no endpoints the whole budget counts as one share, which avoids a
// division by zero.
Duration perEndpointTimeout(Duration budget, int endpoints)
{
    const qint64 share = endpoints > 0 ? wholeMillis(budget) / endpoints : wholeMillis(budget);
    const Duration each = std::chrono::milliseconds(share);
    if (each <= kMinEndpointTimeout)
        return budget < kMinEndpointTimeout ? budget : kMinEndpointTimeout;
    return each;
}

std::optional<QString> parseEchoIp(const QString &body)
{
    // A group with a leading zero reads as octal to address parsers
    // ("010.0.0.1" is 8.0.0.1): such a text names no one address.
    static const QRegularExpression ipv4(QRegularExpression::anchoredPattern(
        QStringLiteral("(0|[1-9]\\d{0,2})\\.(0|[1-9]\\d{0,2})\\.(0|[1-9]\\d{0,2})\\.(0|[1-9]\\d{0,2})")));
    for (const auto &raw : body.split(QLatin1Char('\n'))) {
        QString line = raw.trimmed();
        // Trace answers hold key=value lines, with the address after "ip="; plain echo services
        // send the bare address. Other lines fail the match and are skipped, and so is an IPv6
        // address.
        if (line.startsWith(QLatin1String("ip=")))
            line = line.mid(3);
        const auto m = ipv4.match(line);
        if (!m.hasMatch())
            continue;
        // An address with a group above 255 is no address: it must not pass
        // as an exit IP.
        bool valid = true;
        for (int g = 1; g <= 4; ++g)
            valid = valid && m.captured(g).toInt() <= 255;
        if (valid)
            return line;
    }
    return std::nullopt;
}

QCoro::Task<IpCheckResult> runIpCheck(IpCheckEndpoints endpoints, Duration budget, IpCheckMode mode,
                                      std::optional<CancelToken> cancel, Clock &clock)
{
    const MonotonicTime started = clock.monotonicNow();
    const QStringList urls = endpoints.urls(mode);
    const Duration each = perEndpointTimeout(budget, int(urls.size()));
    const IpCheckSender send = endpoints.sender ? endpoints.sender : IpCheckSender(sendWithFreshClient);
    IpCheckResult result;
    auto elapsedMs = [&]() { return wholeMillis(clock.monotonicNow() - started); };

    for (const auto &url : urls) {
        // The three-second floor can make the shares exceed the budget. With 8 s and four slow
        // endpoints, two use 3 s each, the third is cut to the remaining 2 s and the fourth is not
        // asked.
        const Duration rest = budget - (clock.monotonicNow() - started);
        if (rest < 1us)
            break;
        if (cancel)
            cancel->throwIfCancelled();
        HttpRequest request;
        request.url = QUrl(url);
        request.timeout = std::min(each, rest);
        request.connectTimeout = request.timeout;
        request.maxResponseBytes = kMaxAnswerBytes;
        request.caFile = endpoints.caFile;
        request.pinnedAddresses = endpoints.pinnedAddresses;
        try {
            const HttpResponse response = co_await send(request, cancel);
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            // The decoder does its work when its result is converted to QString, so hasError()
            // below is meaningful only after this line.
            const QString body = utf8.decode(response.body);
            // A body that is not UTF-8 holds no address; it is counted like any
            // other answer without one.
            const auto ip = (response.status == 200 && !utf8.hasError()) ? parseEchoIp(body) : std::nullopt;
            if (ip) {
                result.ip = ip;
                result.via = url;
                result.ms = elapsedMs();
                kIpCheckLog.fine(QStringLiteral("ip check ") + result.toString());
                co_return result;
            }
            // Also reached by a status 200 without a usable address, so "status 200" among the
            // errors means the body was rejected.
            result.errors << QStringLiteral("%1: status %2").arg(url).arg(response.status);
        } catch (const HttpError &e) {
            // A cancelled request must leave the loop as an exception; listed as an error, it
            // would look like a failed endpoint and the next one would be tried.
            if (e.kind() == HttpFailure::cancelled)
                throw CancelledException(cancel ? cancel->reason() : QStringLiteral("cancelled"));
            result.errors << failureText(url, e);
        }
    }
    result.ms = elapsedMs();
    kIpCheckLog.fine(QStringLiteral("ip check ") + result.toString());
    co_return result;
}

} // namespace lumaris::vpn
