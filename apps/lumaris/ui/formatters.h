#pragma once
// The text forms the screens share: byte counts, rates, elapsed times,
// distances, ages, digit grouping, the version label and the masking of the
// user's own IP address. Pure functions (the mask reads the fake-IP switch).

#include "core/flavor.h"

#include <lumaris_base/time.h>

#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace lumaris::app {

// What a masked address reads while the fake-IP switch is on.
inline constexpr auto kMaskedIp = "203.0.113.7";

// Rounds halves away from zero (-2.5 gives -3), unlike JavaScript's Math.round.
qint64 roundHalfAway(double value);

// The language whose decimal mark figures shown to the user carry ("1.5" in
// English, "1,5" in German). Process-wide: the UI kit follows the wording's
// locale; an unknown language gives the point.
void setDisplayLanguage(const QString &language);
// A figure with a fixed number of decimals in the display language, without
// digit grouping.
QString formatDecimal(double value, int decimals);
// The display language's decimal mark.
QString decimalMark();

// "512 B", "1.5 KB", "230 MB"; decimal units, at most "TB".
QString formatBytes(qint64 bytes);
// formatBytes followed by "/s".
QString formatRate(qint64 bytesPerSecond);
// "MM:SS" below one hour, else "H:MM:SS"; a negative duration gives "00:00".
QString formatElapsed(Duration elapsed);
// The decimal digits of n grouped by three from the right.
QString groupDigits(qint64 n, const QString &separator = QStringLiteral(","));

// A translator: key and named arguments to text.
using Translate = std::function<QString(const QString &key, const QVariantMap &args)>;
// "distance.near" below 10 km; else "distance.km" with n rounded to tens
// (below 1000 km) or hundreds, grouped with the text of "distance.sep".
QString formatDistance(const Translate &tr, double km);

// A translation key with its arguments, translated by the caller.
struct KeyText {
    QString key;
    QVariantMap args;
    bool operator==(const KeyText &) const = default;
};
// The age of `time` at `now`: "age.just_now", "age.minutes", "age.hours" or
// "age.days" with "n".
KeyText ageLabel(Instant time, Instant now);

// "v0.1.12" in release builds, "v0.1.12 · dev" in any other mode.
QString versionLabel(AppMode mode);

// The address unchanged, or the documentation address while `masked`.
std::optional<QString> maskIp(const std::optional<QString> &ip, bool masked);
// The same with the process-wide fake-IP switch.
std::optional<QString> maskIp(const std::optional<QString> &ip);

} // namespace lumaris::app
