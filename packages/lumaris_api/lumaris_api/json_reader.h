#pragma once
// Strict, typed reading of a JSON object. The reader never guesses: a missing
// key, a value of the wrong type or out of range raises ApiParseException with
// the dotted path of the value ("countries[3].code").

#include "api_errors.h"

#include <lumaris_base/json.h>
#include <lumaris_base/time.h>

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace lumaris::api {

class JsonReader {
public:
    // A reader over `value`, which must be an object, else "expected object"
    // at `path`. The reader takes the document over (nothing is copied), so
    // readers and nested readers may outlive the variable it came from; a
    // caller that keeps its own value hands in a copy, Json(value).
    static JsonReader from(Json &&value, const QString &path = {});
    // A reader over `value`, which lies inside this reader's document (an
    // element of one of its arrays), sharing that document: "expected object"
    // at `path` when it is no object.
    JsonReader nested(const Json &value, const QString &path) const;

    const QString &path() const { return m_path; }
    // The object itself.
    const Json &json() const { return *m_node; }

    // The path of a key below this reader: "<path>.<key>", or the key alone at the top.
    QString pathOf(const QString &key) const;
    // The path of element `index` of an array at `arrayPath`: "<arrayPath>[<index>]".
    static QString elementPath(const QString &arrayPath, qsizetype index);

    // Present: the key exists and its value is not null.
    bool has(const QString &key) const;

    QString string(const QString &key) const;
    std::optional<QString> optString(const QString &key) const;
    // A real with no fractional part counts as that integer; anything outside
    // the signed 64-bit range is refused, never wrapped or rounded into it.
    qint64 integer(const QString &key) const;
    std::optional<qint64> optInteger(const QString &key) const;
    double number(const QString &key) const;
    bool boolean(const QString &key) const;
    // The array itself, inside this reader's document: valid while this
    // reader or one sharing its document lives.
    const Json &array(const QString &key) const;
    JsonReader object(const QString &key) const;
    // An ISO 8601 / RFC 3339 date-time (local time without a zone designator).
    Instant time(const QString &key) const;
    // A text that must be one of `allowed`.
    QString oneOf(const QString &key, const QStringList &allowed) const;
    // An IPv4 or IPv6 address text, or none when the key is not present.
    std::optional<QString> ip(const QString &key = QStringLiteral("ip")) const;

    [[noreturn]] void fail(const QString &key, const QString &message) const;

private:
    JsonReader(std::shared_ptr<const Json> root, const Json *node, QString path);
    const Json *find(const QString &key) const;

    std::shared_ptr<const Json> m_root; // keeps m_node alive
    const Json *m_node;
    QString m_path;
};

// Whether `value` is a JSON integer, or a real without fraction, inside the
// signed 64-bit range; gives that integer.
std::optional<qint64> jsonInteger(const Json &value);

// Whether `text` is an IPv4 address in dotted-quad form or an IPv6 address.
bool isIpAddress(const QString &text);

} // namespace lumaris::api
