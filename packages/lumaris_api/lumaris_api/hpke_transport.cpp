/*
 * Carries one API request to one base server as a sealed envelope and gives back the opened
 * answer. HpkeTransport::send builds and seals the inner request, hands the envelope to the poster
 * under an outer time limit, then opens the answer with the same sealed state that made the
 * request. The poster defined here only wraps the envelope in an HTTP request and passes status
 * and body back. Failures of the exchange, cancellation aside, become API exceptions, and those
 * for transport failures also tell whether the envelope may have been sent.
 */
#include "hpke_transport.h"

#include "api_errors.h"

#include <lumaris_base/async.h>
#include <lumaris_base/log.h>

namespace lumaris::api {
namespace {

const Logger kHpkeTransportLog(QStringLiteral("lumaris_api.transport.hpke"));

// The text ends up in log lines, so a user name or password in the URL is left out.
QString baseText(const QUrl &base)
{
    return base.toString(QUrl::RemoveUserInfo | QUrl::FullyEncoded);
}

// Whole seconds only, cut off rather than rounded: 1500 ms reads as "timeout after 1s".
QString timeoutText(Duration timeout)
{
    return QStringLiteral("timeout after %1s").arg(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

} // namespace

HttpRequest envelopeRequest(QUrl url, QByteArray envelope, Duration timeout, qint64 maxResponseBytes, bool repeatable)
{
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/octet-stream"}, {"Accept", "application/octet-stream"}};
    request.body = std::move(envelope);
    // The client knows one limit for the whole exchange; the head and the body
    // each get `timeout`, so the whole is bounded by twice that.
    request.connectTimeout = timeout;
    // The default of 8 s allows 16 s in total, below the 17 s outer limit in HpkeTransport::send,
    // so the client's own timeout normally comes first.
    request.timeout = timeout * 2;
    request.maxResponseBytes = maxResponseBytes;
    request.bodyOnlyForStatus = 200;
    request.freshConnection = !repeatable;
    return request;
}

QCoro::Task<PostResult> HttpEnvelopePoster::post(QUrl url, QByteArray envelope, Duration timeout,
                                                 qint64 maxResponseBytes, bool repeatable)
{
    HttpRequest request = envelopeRequest(std::move(url), std::move(envelope), timeout, maxResponseBytes, repeatable);
    HttpResponse response = co_await m_client->send(std::move(request));
    co_return PostResult{response.status, std::move(response.body)};
}

HpkeTransport::HpkeTransport(std::shared_ptr<EnvelopePoster> poster, FleetKey fleetKey, ClientIdentity identity,
                             DeviceIdProvider deviceId, Clock &clock, Duration timeout)
    : m_poster(std::move(poster)), m_fleetKey(std::move(fleetKey)), m_identity(std::move(identity)),
      m_deviceId(std::move(deviceId)), m_clock(&clock), m_timeout(timeout)
{
}

// Scheme, host and port stay, so a base with path "/" and one without a path give the same URL.
QUrl envelopeUrl(const QUrl &base)
{
    QUrl url = base;
    url.setUserInfo({});
    url.setPath(QStringLiteral("/1/x"));
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

// The parameters are taken by value so that they live in the coroutine across the co_await. The
// transport itself is reached through this, also in the handlers, and must outlive the task.
QCoro::Task<InnerResponse> HpkeTransport::send(QUrl base, ApiRequest request) const
{
    const QString innerPath = innerPathOf(request);
    // Asked anew for each send, so a changed device id counts from the next request on.
    std::optional<QString> deviceId = m_deviceId ? m_deviceId() : std::nullopt;
    const InnerRequest inner(request.method, innerPath, request.body.value_or(QByteArray()), std::move(deviceId));
    // Its secrets are overwritten when it goes, whichever way this ends.
    SealedRequest sealed = sealRequest(m_fleetKey, m_identity, inner);
    // Read now because the envelope is moved into the post below.
    const qsizetype outLength = sealed.envelope.size();
    const QString where = baseText(base);
    // A request that files something (anything but a GET) must not reach the
    // server twice.
    const bool repeatable = request.method == QStringLiteral("GET");

    PostResult answer;
    try {
        // The poster bounds the exchange itself; this outer limit only guards
        // against a poster that never finishes.
        answer = co_await withTimeout(
            SharedFuture<PostResult>::fromTask(
                m_poster->post(envelopeUrl(base), std::move(sealed.envelope), m_timeout, kMaxAnswerBytes, repeatable)),
            m_timeout * 2 + std::chrono::seconds(1), *m_clock);
    } catch (const HttpError &e) {
        // The message names the limit of one phase, not the time that passed.
        if (e.kind() == HttpFailure::timeout) {
            kHpkeTransportLog.warning(QStringLiteral("envelope to %1: %2").arg(where, timeoutText(m_timeout)));
            throw ApiTransportException(timeoutText(m_timeout), std::current_exception(), e.requestSent());
        }
        if (e.kind() == HttpFailure::tooLarge) {
            kHpkeTransportLog.warning(QStringLiteral("envelope to %1: answer passed %2 bytes").arg(where).arg(kMaxAnswerBytes));
            throw ApiParseException(QStringLiteral("response too large"));
        }
        kHpkeTransportLog.warning(QStringLiteral("envelope to %1: %2").arg(where, e.toString()));
        throw ApiTransportException(e.toString(), std::current_exception(), e.requestSent());
    } catch (const TimeoutError &) {
        // The outer limit does not show how far the poster got, so the envelope is reported as
        // possibly sent.
        kHpkeTransportLog.warning(QStringLiteral("envelope to %1: %2").arg(where, timeoutText(m_timeout)));
        throw ApiTransportException(timeoutText(m_timeout), std::current_exception(), true);
    } catch (const CancelledException &) {
        // Caught ahead of the general handler so that a cancellation is not reported as a
        // transport failure.
        throw;
    } catch (const std::exception &e) {
        // Whatever else failed, nobody can tell whether the envelope arrived.
        kHpkeTransportLog.warning(QStringLiteral("envelope to %1: %2").arg(where, describeError(e)));
        throw ApiTransportException(describeError(e), std::current_exception(), true);
    }

    if (answer.status != 200) {
        kHpkeTransportLog.warning(QStringLiteral("envelope to %1 rejected with outer status %2").arg(where).arg(answer.status));
        throw ApiStatusException(answer.status, QStringLiteral("envelope rejected"));
    }
    kHpkeTransportLog.fine(QStringLiteral("envelope to %1: %2 bytes out, %3 bytes in").arg(where).arg(outLength).arg(answer.body.size()));
    // Only the envelope was moved out of sealed; the rest is still needed here. This stands
    // outside the try block, so errors from opening reach the caller unchanged. The status
    // returned is the inner one.
    ResponseFrame frame = openResponse(sealed, answer.body);
    co_return InnerResponse{frame.status, std::move(frame.body)};
}

} // namespace lumaris::api
