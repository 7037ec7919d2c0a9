#pragma once
// The usage report the app posts to "/v1/usage" and the usage answer the API
// gives back: the request with its own check and JSON body, and the lenient
// reading of the answer. The reporter that schedules them lives in the app.

#include <lumaris_base/json.h>
#include <lumaris_base/time.h>

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::api {

// One reported day.
struct UsageDay {
    static constexpr qint64 kMaxSeconds = 90'000;
    static constexpr qint64 kMaxBytes = 1'000'000'000'000;
    static constexpr qint64 kMaxConnects = 1000;

    QString day; // "YYYY-MM-DD"
    qint64 seconds = 0;
    qint64 bytes = 0;
    qint64 connects = 0;

    // {"day", "seconds", "bytes", "connects"}
    Json toJson() const;
    // "UsageDay(<day> <seconds>s <bytes>B <connects>x)"
    QString toString() const;
    bool operator==(const UsageDay &) const = default;
};

struct UsageReport {
    static constexpr int kMaxTzOffsetMin = 840;

    Instant installedAt;
    int tzOffsetMin = 0;
    QList<UsageDay> days; // oldest first

    // The first problem that keeps the report from being sent, or none.
    std::optional<QString> check() const;
    // {"installed_at", "tz_offset_min", "days"}
    Json toJson() const;
};

// "2026-10-01T00:00:00Z": whole seconds, no fraction.
QString usageTimeText(Instant t);

struct UsageGate {
    std::optional<qint64> days;
    std::optional<double> hours;
    std::optional<qint64> needDays;
    std::optional<double> needHours;
    bool operator==(const UsageGate &) const = default;
};

struct UsageLimits {
    std::optional<qint64> seconds;
    std::optional<qint64> bytes;
    std::optional<qint64> connects;
    bool operator==(const UsageLimits &) const = default;
};

// The API's metering answer, read leniently: only "mode" is required.
struct UsageAnswer {
    QString mode;
    std::optional<bool> metered;
    std::optional<bool> tracked;
    std::optional<UsageGate> gate;
    std::optional<UsageDay> today;
    std::optional<UsageLimits> limits;
    QStringList exhausted;

    // None unless the value is an object with a non-empty text "mode".
    static std::optional<UsageAnswer> fromJson(const Json &value);
    Json toJson() const;
    bool operator==(const UsageAnswer &) const = default;
};

} // namespace lumaris::api
