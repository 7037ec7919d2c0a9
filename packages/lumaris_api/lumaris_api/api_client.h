#pragma once
// The app's single gate to the API: host failover over the base servers, the
// mapping of inner statuses to answers and errors, call metrics, and the
// endpoint operations.

#include "api_answers.h"
#include "api_errors.h"
#include "hpke_transport.h"
#include "support_ticket.h"
#include "usage_report.h"

#include <lumaris_base/clock.h>

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace lumaris::api {

// The base servers, immutable: a change makes a new list. Every URL is kept
// as scheme, host and port only; user information is never kept.
class BaseServerList {
public:
    // Raises ArgumentError "must not be empty" (hosts) or "needs scheme and authority" (host).
    explicit BaseServerList(const QList<QUrl> &hosts, std::optional<QUrl> preferred = std::nullopt);

    const QList<QUrl> &hosts() const { return m_hosts; }
    const std::optional<QUrl> &preferred() const { return m_preferred; }
    // The preferred host first when it is one of the hosts, then the others.
    QList<QUrl> ordered() const;
    BaseServerList withPreferred(const QUrl &host) const;
    // A new list that keeps the preferred host (it counts only while listed).
    BaseServerList withHosts(const QList<QUrl> &hosts) const;

    // The reduced form of a base URL (raises as the constructor does).
    static QUrl reduce(const QUrl &url);

private:
    QList<QUrl> m_hosts;
    std::optional<QUrl> m_preferred;
};

// What the call observer hears about one finished call.
struct ApiCallReport {
    QString endpoint;
    QString result;
    Duration elapsed{0};
    QStringList failedHostKinds;
    QStringList envelopeReasons;
};

// Where call metrics go (the app's telemetry queue).
class TelemetrySink {
public:
    virtual ~TelemetrySink() = default;
    virtual void count(const QString &name, const QMap<QString, QString> &tags, int amount = 1) = 0;
    virtual void record(const QString &name, const QMap<QString, QString> &tags, double value) = 0;
};

// Writes one call report as "api_call", "envelope_error", "host_failover" and "api_duration".
void reportApiCall(const ApiCallReport &report, TelemetrySink &sink);

// The metric kind of one collected host error.
QString apiErrorKind(const std::exception &error);
// The result of a call ended by a 4xx answer: "http_403", "http_410", "http_429", "http_451" or "http_4xx".
QString httpErrorKind(const ApiHttpException &error);
// The metric reason of an envelope or frame error, or none.
std::optional<QString> envelopeErrorReason(const std::exception &error);

class ApiClient {
public:
    using CallObserver = std::function<void(const ApiCallReport &)>;
    // Base discovery's hooks: ensureBase gives true when a base server is
    // known; baseFailed, given the hosts that failed in the pass, gives true
    // when a new one was found (at once when the base in use is not among
    // them: it was replaced while the pass ran).
    using BaseHook = std::function<QCoro::Task<bool>()>;
    using BaseFailedHook = std::function<QCoro::Task<bool>(QList<QUrl> failedHosts)>;
    template <class T> using Reader = std::function<T(const InnerResponse &)>;

    ApiClient(BaseServerList hosts, std::shared_ptr<const HpkeTransport> transport, CallObserver observer = {},
              BaseHook ensureBase = {}, BaseFailedHook baseFailed = {}, Clock &clock = systemClock());

    // Binds base discovery's hooks, which is built after the client.
    void setBaseHooks(BaseHook ensureBase, BaseFailedHook baseFailed);

    const BaseServerList &hosts() const { return m_hosts; }
    BaseServerList setBaseServers(const QList<QUrl> &hosts);

    // One call with failover over the hosts; the reader turns a 2xx answer
    // into the answer (its ApiParseException counts as that host's failure).
    template <class T> QCoro::Task<T> call(std::optional<QString> label, ApiRequest request, Reader<T> reader)
    {
        std::optional<T> answer;
        co_await callAny(std::move(label), std::move(request),
                         [&answer, &reader](const InnerResponse &r) { answer.emplace(reader(r)); });
        co_return std::move(*answer);
    }

    // One host, no failover, no metrics, no hooks: the 2xx answer or an API error.
    QCoro::Task<InnerResponse> send(QUrl host, ApiRequest request);

    // The endpoints.
    QCoro::Task<ServerCatalog> fetchConfig();
    QCoro::Task<VersionVerdict> checkVersion();
    QCoro::Task<std::optional<NextServerAnswer>> nextServer(QString sessionId, QString countryCode, bool restart = false);
    QCoro::Task<TicketReceipt> sendTicket(SupportTicket ticket);
    QCoro::Task<UsageAnswer> sendUsage(UsageReport report);
    QCoro::Task<MetricsAnswer> sendMetrics(Json events);
    QCoro::Task<PingAnswer> ping(QUrl host);

private:
    QCoro::Task<> callAny(std::optional<QString> label, ApiRequest request,
                          std::function<void(const InnerResponse &)> reader);
    void report(const std::optional<QString> &label, const QString &result, MonotonicTime started,
                const std::vector<std::exception_ptr> &errors);

    BaseServerList m_hosts;
    std::shared_ptr<const HpkeTransport> m_transport;
    CallObserver m_observer;
    BaseHook m_ensureBase;
    BaseFailedHook m_baseFailed;
    Clock *m_clock;
};

} // namespace lumaris::api
