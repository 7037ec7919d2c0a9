#include "api_errors.h"

#include <QStringList>

namespace lumaris::api {

ApiException::ApiException(QString typeName, QString message)
    : Error(typeName + QStringLiteral(": ") + message), m_typeName(std::move(typeName)),
      m_message(std::move(message))
{
}

ApiParseException::ApiParseException(QString message, QString path)
    : ApiException(QStringLiteral("ApiParseException"), std::move(message)), m_path(std::move(path))
{
    if (!m_path.isEmpty())
        setText(toString() + QStringLiteral(" (at ") + m_path + QLatin1Char(')'));
}

ApiHttpException::ApiHttpException(int status, QString message, std::optional<Json> body)
    : ApiException(QStringLiteral("ApiHttpException"), std::move(message)), m_status(status), m_body(std::move(body))
{
}

ApiStatusException::ApiStatusException(int status, QString message)
    : ApiException(QStringLiteral("ApiStatusException"), std::move(message)), m_status(status)
{
}

ApiTransportException::ApiTransportException(QString message, std::exception_ptr cause, bool requestSent)
    : ApiException(QStringLiteral("ApiTransportException"), std::move(message)), m_cause(std::move(cause)),
      m_requestSent(requestSent)
{
}

ApiAllHostsFailedException::ApiAllHostsFailedException(std::vector<std::exception_ptr> errors)
    : ApiException(QStringLiteral("ApiAllHostsFailedException"), QStringLiteral("all API hosts failed")),
      m_errors(std::move(errors))
{
    QStringList parts;
    for (const auto &e : m_errors)
        parts << describeApiError(e);
    setText(typeName() + QStringLiteral(": ") + parts.join(QStringLiteral("; ")));
}

QString apiBlockScopeName(ApiBlockScope scope)
{
    switch (scope) {
    case ApiBlockScope::device:
        return QStringLiteral("device");
    case ApiBlockScope::region:
        return QStringLiteral("region");
    case ApiBlockScope::network:
        return QStringLiteral("network");
    }
    return {};
}

QString describeApiError(const std::exception &error)
{
    return describeError(error);
}

QString describeApiError(std::exception_ptr error)
{
    return describeError(std::move(error));
}

bool isBlockedAnswer(const std::exception &error)
{
    const auto *http = dynamic_cast<const ApiHttpException *>(&error);
    if (!http || (http->status() != 403 && http->status() != 451) || !http->body())
        return false;
    const Json &body = *http->body();
    if (!body.is_object())
        return false;
    auto it = body.find("error");
    return it != body.end() && it->is_string() && it->get<std::string>() == "blocked";
}

bool isBlockedAnswer(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return isBlockedAnswer(e);
    } catch (...) {
    }
    return false;
}

std::optional<ApiBlockScope> blockScopeOf(const ApiHttpException &error)
{
    if (!isBlockedAnswer(error))
        return std::nullopt;
    const Json &body = *error.body();
    auto it = body.find("scope");
    if (it != body.end() && it->is_string()) {
        const std::string scope = it->get<std::string>();
        if (scope == "device")
            return ApiBlockScope::device;
        if (scope == "region")
            return ApiBlockScope::region;
        if (scope == "ip")
            return ApiBlockScope::network;
    }
    return error.status() == 451 ? ApiBlockScope::region : ApiBlockScope::device;
}

} // namespace lumaris::api
