#pragma once
// One request line from the app. Every key but "op" may be missing and then
// reads as its empty value; the user name and password in it are secrets and
// never appear in a log line or an event.

#include <QByteArray>
#include <QString>

#include <optional>

namespace lumaris::helper::proto {

// The request line's limit: the line together with its "\n" must fit.
constexpr qsizetype kMaxRequestLine = 524288;
// The read buffer starts at this size and grows up to kMaxRequestLine.
constexpr qsizetype kInitialRequestBuffer = 65536;

struct Request {
    QString op;
    QString profile;
    QString name;
    QString username;
    QString password;
    bool noKillSwitch = false;   // "no_kill_switch"
    bool keepKillSwitch = false; // "keep_kill_switch"
    bool allowLan = false;       // "allow_lan"
};

// The "op" values the helper serves; compared byte for byte.
namespace op {
inline constexpr char hello[] = "hello";
inline constexpr char status[] = "status";
inline constexpr char start[] = "start";
inline constexpr char stop[] = "stop";
inline constexpr char release[] = "release";
inline constexpr char settings[] = "settings";
inline constexpr char diagnose[] = "diagnose";
// The kill switch on without a tunnel, with "allow_lan": what an app asks
// first when it finds the helper again after the helper ended.
inline constexpr char block[] = "block";
} // namespace op

// The one error text of a line that is no valid request (the decoder's own
// message is never reported).
inline constexpr char kNotJson[] = "request is not JSON";

// Decodes one line (without its line end) into a fresh Request. Keys are
// matched exactly and, failing that, without regard to case; unknown keys are
// ignored; null values keep the empty value; the literal null gives an empty
// Request. Anything else that is not a JSON object with values of the right
// types (empty line, array, a bool given as text, broken JSON) gives nullopt.
std::optional<Request> decodeRequest(const QByteArray &line);

// The request as the app writes it (the app's side of the wire; tests and
// tools use it): "op" always, the other keys only when they hold something.
QByteArray encodeRequest(const Request &request);

} // namespace lumaris::helper::proto
