#pragma once
// The errors of the API client. Every failure of a call, of its envelope or of
// reading its answer is one of these; anything else that escapes the client is
// a programming error.

#include <lumaris_base/errors.h>

#include <QString>

#include <lumaris_base/json.h>

#include <exception>
#include <optional>
#include <vector>

namespace lumaris::api {

// Base of the API errors: a message, and a text form that starts with the
// concrete type's name ("ApiHttpException: blocked"). Derived types that add
// to the text form (a path, per-host errors) rewrite it with `setText`.
class ApiException : public lumaris::Error {
public:
    const QString &message() const { return m_message; }
    // The name the text form starts with ("ApiParseException").
    QString typeName() const override { return m_typeName; }

protected:
    ApiException(QString typeName, QString message);

private:
    QString m_typeName;
    QString m_message;
};

// An answer, envelope, stored record or configuration could not be read.
// `path` is the dotted JSON path of the offending value, empty when the error
// concerns the whole document.
class ApiParseException : public ApiException {
public:
    explicit ApiParseException(QString message, QString path = {});
    const QString &path() const { return m_path; }

private:
    QString m_path;
};

// An inner answer with a status of 400..499; `body` is the answer's JSON
// object when it is one.
class ApiHttpException : public ApiException {
public:
    ApiHttpException(int status, QString message, std::optional<Json> body = std::nullopt);
    int status() const { return m_status; }
    const std::optional<Json> &body() const { return m_body; }

private:
    int m_status;
    std::optional<Json> m_body;
};

// Any other status that is no answer: an inner status outside 2xx and 4xx, or
// an outer status other than 200 ("envelope rejected").
class ApiStatusException : public ApiException {
public:
    ApiStatusException(int status, QString message);
    int status() const { return m_status; }

private:
    int m_status;
};

// A time-out or network failure of one exchange. `requestSent` tells whether
// the envelope may have reached the server, so that a POST is not filed twice.
class ApiTransportException : public ApiException {
public:
    explicit ApiTransportException(QString message, std::exception_ptr cause = nullptr, bool requestSent = false);
    const std::exception_ptr &cause() const { return m_cause; }
    bool requestSent() const { return m_requestSent; }

private:
    std::exception_ptr m_cause;
    bool m_requestSent;
};

// No host gave an answer; the per-host errors in the order they happened.
class ApiAllHostsFailedException : public ApiException {
public:
    explicit ApiAllHostsFailedException(std::vector<std::exception_ptr> errors = {});
    const std::vector<std::exception_ptr> &errors() const { return m_errors; }

private:
    std::vector<std::exception_ptr> m_errors;
};

// The scope of a server-side block.
enum class ApiBlockScope { device, region, network };

// "device", "region", "network"
QString apiBlockScopeName(ApiBlockScope scope);

// The one-line text of any API error (its text form); other errors give
// their own text form.
QString describeApiError(const std::exception &error);
QString describeApiError(std::exception_ptr error);

// True for an ApiHttpException with status 403 or 451 whose body's "error" is "blocked".
bool isBlockedAnswer(const std::exception &error);
bool isBlockedAnswer(std::exception_ptr error);

// The scope of a blocked answer, or none when it is no block.
std::optional<ApiBlockScope> blockScopeOf(const ApiHttpException &error);

} // namespace lumaris::api
