// The endpoint operations of ApiClient: each builds its request, checks its
// arguments before anything is sent, and reads its answer strictly.

#include "api_client.h"

#include <lumaris_base/errors.h>

#include <QRegularExpression>

namespace lumaris::api {
namespace {

ApiRequest get(QString path)
{
    return ApiRequest{QStringLiteral("GET"), std::move(path), {}, std::nullopt};
}

// The body is turned into bytes once, so each host that callAny tries gets the same ones.
ApiRequest post(QString path, const Json &body)
{
    return ApiRequest{QStringLiteral("POST"), std::move(path), {}, toJsonBytes(body)};
}

} // namespace

QCoro::Task<ServerCatalog> ApiClient::fetchConfig()
{
    co_return co_await call<ServerCatalog>(QStringLiteral("config"), get(QStringLiteral("/v1/config")),
                                           [](const InnerResponse &r) { return ServerCatalog::fromJson(decodeJsonAnswer(r)); });
}

QCoro::Task<VersionVerdict> ApiClient::checkVersion()
{
    co_return co_await call<VersionVerdict>(QStringLiteral("client_version"), get(QStringLiteral("/v1/client/version")),
                                            [](const InnerResponse &r) { return VersionVerdict::fromJson(decodeJsonAnswer(r)); });
}

QCoro::Task<std::optional<NextServerAnswer>> ApiClient::nextServer(QString sessionId, QString countryCode, bool restart)
{
    // These checks run before the first request. As this is a coroutine, their exceptions reach
    // the caller when it awaits the task.
    checkSessionId(sessionId);
    static const QRegularExpression codePattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z]{2}")));
    if (!codePattern.match(countryCode).hasMatch())
        throw ArgumentError(QStringLiteral("countryCode"), QStringLiteral("must be a 2-letter code"), countryCode);
    // The pattern above lets only two letters into the path, and "de" is sent as "DE". Giving both
    // values to one arg() call fills them in together, so a "%2" inside the first would not be
    // replaced.
    ApiRequest request = get(QStringLiteral("/v1/c/%1/%2").arg(sessionId, countryCode.toUpper()));
    if (restart)
        request.query.insert(QStringLiteral("restart"), QStringLiteral("1"));
    // A country without a further server is a successful call whose answer is none; it does not
    // lead to another host.
    co_return co_await call<std::optional<NextServerAnswer>>(QStringLiteral("next_server"), std::move(request),
                                                             &NextServerAnswer::read);
}

QCoro::Task<TicketReceipt> ApiClient::sendTicket(SupportTicket ticket)
{
    // validate() gives the field at fault, or none if the ticket may go out; the error names that
    // field.
    if (auto field = ticket.validate())
        throw ArgumentError(QStringLiteral("ticket"), QStringLiteral("invalid field"), ticketFieldName(*field));
    co_return co_await call<TicketReceipt>(QStringLiteral("tickets"), post(QStringLiteral("/v1/tickets"), ticket.toJson()),
                                           &TicketReceipt::read);
}

QCoro::Task<UsageAnswer> ApiClient::sendUsage(UsageReport report)
{
    if (auto problem = report.check())
        throw ArgumentError(QStringLiteral("report"), QStringLiteral("invalid usage report"), *problem);
    co_return co_await call<UsageAnswer>(QStringLiteral("usage"), post(QStringLiteral("/v1/usage"), report.toJson()),
                                         [](const InnerResponse &r) {
                                             // fromJson answers none instead of throwing, so the
                                             // exception is raised here. To callAny it shows that
                                             // the report reached a server: no other host gets it,
                                             // and the caller sees ApiAllHostsFailedException.
                                             auto answer = UsageAnswer::fromJson(decodeJsonBody(r.body));
                                             if (!answer)
                                                 throw ApiParseException(QStringLiteral("expected a usage answer with a mode"));
                                             return *answer;
                                         });
}

QCoro::Task<MetricsAnswer> ApiClient::sendMetrics(Json events)
{
    Json body = Json::object();
    body["v"] = 1;
    body["events"] = std::move(events);
    // No label: uploading metrics never makes metrics about itself.
    co_return co_await call<MetricsAnswer>(std::nullopt, post(QStringLiteral("/v1/metrics"), body), &MetricsAnswer::read);
}

QCoro::Task<PingAnswer> ApiClient::ping(QUrl host)
{
    // Uses send directly, so m_hosts keeps its preferred host, and an error reaches the caller as
    // it is, not wrapped in ApiAllHostsFailedException.
    const InnerResponse r = co_await send(host, get(QStringLiteral("/v1/ping")));
    co_return PingAnswer::fromJson(decodeJsonAnswer(r));
}

} // namespace lumaris::api
