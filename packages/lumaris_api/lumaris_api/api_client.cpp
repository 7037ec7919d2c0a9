/*
 * Carries a request to the API over the base servers, one host after another, until one gives a
 * usable answer or a final refusal. callAny drives this: it asks the hooks for a base server,
 * sends through send, hands the response to the reader and reports the outcome once. m_hosts is
 * the state that calls share; it is replaced after an answer, so that the next call starts with
 * the host that gave it. The metric functions turn the collected exceptions into tags.
 */
#include "api_client.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

namespace lumaris::api {
namespace {

const Logger kApiClientLog(QStringLiteral("lumaris_api.client"));

// Used for log lines, so that a name or password in a URL does not end up there.
QString hostText(const QUrl &host)
{
    return host.toString(QUrl::RemoveUserInfo);
}

// A request that changes something at the server (a ticket, a usage report,
// a metrics batch) must be filed once. Once it may have reached a server, no
// other host gets it.
bool mayHaveReachedServer(const ApiRequest &request, const std::exception &error)
{
    // Reading twice changes nothing, so a GET may go on to the next host after any error.
    if (request.method == QStringLiteral("GET"))
        return false;
    if (dynamic_cast<const ApiParseException *>(&error) || dynamic_cast<const ApiStatusException *>(&error))
        return true; // an answer came back (a front's error status too): the request was out
    // Only the transport knows how far it got. A POST whose connection failed before sending may
    // still go to another host.
    if (const auto *t = dynamic_cast<const ApiTransportException *>(&error))
        return t->requestSent();
    return false;
}

} // namespace

// --- BaseServerList ---------------------------------------------------------

QUrl BaseServerList::reduce(const QUrl &url)
{
    if (url.scheme().isEmpty() || url.host().isEmpty())
        throw ArgumentError(QStringLiteral("host"), QStringLiteral("needs scheme and authority"),
                            url.toString(QUrl::RemoveUserInfo));
    // The envelopes are posted over HTTP(S) and nothing else; any other
    // scheme would leave it to the HTTP library what the address does.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        throw ArgumentError(QStringLiteral("host"), QStringLiteral("needs an http or https address"),
                            url.toString(QUrl::RemoveUserInfo));
    // Built from three parts only, so path, query, fragment and user information fall away. Two
    // addresses that differ only in those become equal, which the comparisons in ordered() rely
    // on.
    QUrl out;
    out.setScheme(scheme);
    out.setHost(url.host());
    // A port of -1 means none was written. Nothing is filled in, so an address with an explicit
    // 443 and one without a port remain different hosts.
    if (url.port() != -1)
        out.setPort(url.port());
    return out;
}

BaseServerList::BaseServerList(const QList<QUrl> &hosts, std::optional<QUrl> preferred)
{
    if (hosts.isEmpty())
        throw ArgumentError(QStringLiteral("hosts"), QStringLiteral("must not be empty"));
    for (const QUrl &h : hosts)
        m_hosts << reduce(h);
    if (preferred)
        m_preferred = reduce(*preferred);
}

QList<QUrl> BaseServerList::ordered() const
{
    if (!m_preferred || !m_hosts.contains(*m_preferred))
        return m_hosts;
    // With hosts A, B, C and B preferred the order is B, A, C. The loop skips every copy of the
    // preferred host, so it is tried once even if listed twice.
    QList<QUrl> out{*m_preferred};
    for (const QUrl &h : m_hosts)
        if (h != *m_preferred)
            out << h;
    return out;
}

BaseServerList BaseServerList::withPreferred(const QUrl &host) const
{
    return BaseServerList(m_hosts, host);
}

BaseServerList BaseServerList::withHosts(const QList<QUrl> &hosts) const
{
    return BaseServerList(hosts, m_preferred);
}

// --- metrics -----------------------------------------------------------------

std::optional<QString> envelopeErrorReason(const std::exception &error)
{
    const auto *p = dynamic_cast<const ApiParseException *>(&error);
    if (!p)
        return std::nullopt;
    // The lookup is by the exact message text. If a message is reworded where it is thrown, its
    // error loses the reason here and apiErrorKind files it as "parse" instead of "envelope".
    static const QMap<QString, QString> reasons = {
        {QStringLiteral("response envelope failed authentication"), QStringLiteral("auth_failed")},
        {QStringLiteral("response envelope too short"), QStringLiteral("too_short")},
        {QStringLiteral("response too large"), QStringLiteral("too_large")},
        {QStringLiteral("frame version"), QStringLiteral("frame")},
        {QStringLiteral("malformed response frame"), QStringLiteral("frame")},
        {QStringLiteral("truncated frame"), QStringLiteral("frame")},
    };
    auto it = reasons.find(p->message());
    if (it == reasons.end())
        return std::nullopt;
    return *it;
}

QString apiErrorKind(const std::exception &error)
{
    // Timeouts are told from other transport errors only by how the message begins, so that
    // beginning is part of the contract with the transport.
    if (const auto *t = dynamic_cast<const ApiTransportException *>(&error))
        return t->message().startsWith(QStringLiteral("timeout")) ? QStringLiteral("timeout") : QStringLiteral("transport");
    if (const auto *s = dynamic_cast<const ApiStatusException *>(&error))
        return s->message() == QStringLiteral("envelope rejected") ? QStringLiteral("envelope") : QStringLiteral("http_5xx");
    if (dynamic_cast<const ApiParseException *>(&error))
        return envelopeErrorReason(error) ? QStringLiteral("envelope") : QStringLiteral("parse");
    return QStringLiteral("transport");
}

QString httpErrorKind(const ApiHttpException &error)
{
    // These statuses keep a tag of their own; the rest share one, so a 404 gives "http_4xx" and
    // the set of tag values stays small.
    switch (error.status()) {
    case 403:
    case 410:
    case 429:
    case 451:
        return QStringLiteral("http_%1").arg(error.status());
    default:
        return QStringLiteral("http_4xx");
    }
}

// Failed hosts are counted under the same name as the call's own result. A call that timed out at
// one host and succeeded at the next after 1,534 ms counts "api_call" once as "ok" and once as
// "timeout", "host_failover" by 1, and records 1.534 seconds.
void reportApiCall(const ApiCallReport &report, TelemetrySink &sink)
{
    sink.count(QStringLiteral("api_call"), {{QStringLiteral("endpoint"), report.endpoint}, {QStringLiteral("result"), report.result}});
    for (const QString &kind : report.failedHostKinds)
        sink.count(QStringLiteral("api_call"), {{QStringLiteral("endpoint"), report.endpoint}, {QStringLiteral("result"), kind}});
    for (const QString &reason : report.envelopeReasons)
        sink.count(QStringLiteral("envelope_error"), {{QStringLiteral("reason"), reason}});
    if (report.result == QStringLiteral("ok")) {
        if (!report.failedHostKinds.isEmpty())
            sink.count(QStringLiteral("host_failover"), {}, int(report.failedHostKinds.size()));
        sink.record(QStringLiteral("api_duration"), {{QStringLiteral("endpoint"), report.endpoint}},
                    double(wholeMillis(report.elapsed)) / 1000.0);
    }
}

// --- ApiClient ---------------------------------------------------------------

ApiClient::ApiClient(BaseServerList hosts, std::shared_ptr<const HpkeTransport> transport, CallObserver observer,
                     BaseHook ensureBase, BaseFailedHook baseFailed, Clock &clock)
    : m_hosts(std::move(hosts)), m_transport(std::move(transport)), m_observer(std::move(observer)),
      m_ensureBase(std::move(ensureBase)), m_baseFailed(std::move(baseFailed)), m_clock(&clock)
{
}

void ApiClient::setBaseHooks(BaseHook ensureBase, BaseFailedHook baseFailed)
{
    m_ensureBase = std::move(ensureBase);
    m_baseFailed = std::move(baseFailed);
}

BaseServerList ApiClient::setBaseServers(const QList<QUrl> &hosts)
{
    // The preferred host is carried over, so it comes first again if the new list holds it.
    m_hosts = m_hosts.withHosts(hosts);
    return m_hosts;
}

QCoro::Task<InnerResponse> ApiClient::send(QUrl host, ApiRequest request)
{
    InnerResponse response = co_await m_transport->send(host, std::move(request));
    if (response.status >= 200 && response.status <= 299)
        co_return response;
    std::optional<Json> object;
    // The fallback text, such as "HTTP 503", stands unless the body is an object with a string
    // under "error".
    QString message = QStringLiteral("HTTP %1").arg(response.status);
    try {
        Json body = parseJson(response.body);
        if (body.is_object()) {
            if (auto it = body.find("error"); it != body.end() && it->is_string())
                message = jsonString(*it);
            // Moved only after the message has been taken, because the iterator points into body.
            object = std::move(body);
        }
    } catch (const FormatError &) {
        // not JSON: the status alone tells what happened
    }
    // The split decides what callAny does: a 4xx is the API's final word and ends the call, while
    // any other status counts as a failure of this host.
    if (response.status >= 400 && response.status <= 499)
        throw ApiHttpException(response.status, message, std::move(object));
    throw ApiStatusException(response.status, message);
}

void ApiClient::report(const std::optional<QString> &label, const QString &result, MonotonicTime started,
                       const std::vector<std::exception_ptr> &errors)
{
    if (!m_observer || !label)
        return;
    ApiCallReport r{*label, result, m_clock->monotonicNow() - started, {}, {}};
    for (const auto &e : errors) {
        try {
            // Rethrowing is how the exception inside the pointer becomes visible to the functions
            // that sort it by type.
            std::rethrow_exception(e);
        } catch (const std::exception &ex) {
            r.failedHostKinds << apiErrorKind(ex);
            if (auto reason = envelopeErrorReason(ex))
                r.envelopeReasons << *reason;
        }
    }
    // An observer's exception must stop here. callAny reports success from inside its try block,
    // where an ApiException would be taken for a host failure and the finished request could be
    // sent again.
    try {
        m_observer(r);
    } catch (const std::exception &e) {
        kApiClientLog.warning(QStringLiteral("call observer failed: %1").arg(describeError(e)));
    }
}

QCoro::Task<> ApiClient::callAny(std::optional<QString> label, ApiRequest request,
                                 std::function<void(const InnerResponse &)> reader)
{
    const MonotonicTime started = m_clock->monotonicNow();
    const QString what = request.method + QLatin1Char(' ') + request.path;
    std::vector<std::exception_ptr> errors;

    // Without a base server no host is tried, so the report and the exception carry no host
    // errors.
    if (m_ensureBase && !co_await m_ensureBase()) {
        kApiClientLog.info(QStringLiteral("%1: no base server").arg(what));
        report(label, QStringLiteral("all_hosts_failed"), started, {});
        throw ApiAllHostsFailedException();
    }

    bool delivered = false; // a POST may have reached a server: never send it again
    QList<QUrl> failedHosts;
    // The second pass runs only if the hook finds a new base server. Both passes add to errors, so
    // two hosts that fail in each give four entries.
    for (int pass = 1; pass <= 2 && !delivered; ++pass) {
        if (pass == 2) {
            if (!m_baseFailed)
                break;
            auto asking = m_baseFailed(failedHosts);
            const bool found = co_await std::move(asking);
            if (!found)
                break;
            kApiClientLog.info(QStringLiteral("%1: new base server, trying again").arg(what));
        }
        // A copy taken for this pass. While a send is awaited, another call or setBaseServers may
        // replace m_hosts, and the loop must not walk a list that changes under it.
        const QList<QUrl> order = m_hosts.ordered();
        for (const QUrl &host : order) {
            const MonotonicTime hostStarted = m_clock->monotonicNow();
            try {
                // The request is copied, not moved, because the next host may need it.
                InnerResponse response = co_await send(host, request);
                // Runs before the host becomes preferred, so a host whose answer cannot be read
                // does not move to the front.
                reader(response);
                m_hosts = m_hosts.withPreferred(host);
                kApiClientLog.fine(QStringLiteral("%1 via %2 -> %3 (%4 bytes, %5 ms)")
                              .arg(what, hostText(host))
                              .arg(response.status)
                              .arg(response.body.size())
                              .arg(wholeMillis(m_clock->monotonicNow() - hostStarted)));
                report(label, QStringLiteral("ok"), started, errors);
                co_return;
            } catch (const ApiHttpException &e) {
                // A refusal still shows that the host works, so it is preferred for the next call.
                m_hosts = m_hosts.withPreferred(host);
                kApiClientLog.info(QStringLiteral("%1 via %2 rejected: %3").arg(what, hostText(host), e.toString()));
                report(label, httpErrorKind(e), started, errors);
                throw;
            } catch (const ApiException &e) {
                kApiClientLog.warning(QStringLiteral("%1 via %2 failed after %3 ms: %4")
                                 .arg(what, hostText(host))
                                 .arg(wholeMillis(m_clock->monotonicNow() - hostStarted))
                                 .arg(e.toString()));
                errors.push_back(std::current_exception());
                failedHosts << host;
                if (mayHaveReachedServer(request, e)) {
                    kApiClientLog.warning(QStringLiteral("%1 via %2 may have reached the server; not sent to another host")
                                     .arg(what, hostText(host)));
                    // The break leaves only the loop over the hosts; this flag also prevents the
                    // second pass.
                    delivered = true;
                    break;
                }
            }
        }
    }

    kApiClientLog.severe(QStringLiteral("%1: all %2 hosts failed").arg(what).arg(errors.size()));
    // Must precede the throw, which moves errors away.
    report(label, QStringLiteral("all_hosts_failed"), started, errors);
    throw ApiAllHostsFailedException(std::move(errors));
}

} // namespace lumaris::api
