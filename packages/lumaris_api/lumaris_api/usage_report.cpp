/*
 * Builds the usage report the app sends and reads the answer to it. UsageReport::check() holds the
 * limits and toJson() does not apply them, so the check has to come before sending. The answer is
 * read leniently, without JsonReader: UsageAnswer::fromJson() gives none only when the value is no
 * object or has no usable mode, and other malformed members count as absent or are skipped.
 * UsageAnswer::toJson() writes the same keys back.
 */
#include "usage_report.h"

#include "json_reader.h"

#include <QRegularExpression>
#include <QSet>

#include <cmath>

namespace lumaris::api {
namespace {

const QRegularExpression &dayPattern()
{
    // Tests the shape only and not the calendar, so "2024-02-31" matches.
    static const QRegularExpression p(QRegularExpression::anchoredPattern(QStringLiteral("\\d{4}-\\d{2}-\\d{2}")));
    return p;
}

std::optional<qint64> lenientInteger(const Json &obj, const char *key)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return std::nullopt;
    // Everything unsuitable becomes none and nothing is raised: 2.0 gives 2, while 2.5, "2" and
    // null give none.
    if (it->is_number_float() && !std::isfinite(it->get<double>()))
        return std::nullopt;
    return jsonInteger(*it);
}

std::optional<double> lenientNumber(const Json &obj, const char *key)
{
    auto it = obj.find(key);
    // Integers count as numbers too, so 3 is read as 3.0.
    if (it == obj.end() || !it->is_number())
        return std::nullopt;
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

std::optional<bool> lenientBool(const Json &obj, const char *key)
{
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

template <class T> void putOpt(Json &out, const char *key, const std::optional<T> &v)
{
    // An empty optional leaves the key out instead of writing null.
    if (v)
        out[key] = *v;
}

} // namespace

Json UsageDay::toJson() const
{
    Json out = Json::object();
    out["day"] = day.toStdString();
    out["seconds"] = seconds;
    out["bytes"] = bytes;
    out["connects"] = connects;
    return out;
}

QString UsageDay::toString() const
{
    // Reads like "UsageDay(2024-05-01 60s 1000B 2x)".
    return QStringLiteral("UsageDay(%1 %2s %3B %4x)").arg(day).arg(seconds).arg(bytes).arg(connects);
}

std::optional<QString> UsageReport::check() const
{
    if (days.isEmpty() || days.size() > 3)
        return QStringLiteral("days: 1..3 entries");
    // Days are compared as plain text before their form is checked, so two equal malformed days
    // are reported as a repeated day and not as a bad format.
    QSet<QString> seen;
    for (const auto &d : days) {
        if (seen.contains(d.day))
            return QStringLiteral("days: a day twice");
        seen.insert(d.day);
    }
    for (const auto &d : days) {
        if (!dayPattern().match(d.day).hasMatch())
            return QStringLiteral("day: YYYY-MM-DD");
        // Both ends of each range are allowed. Each total is tested against its own limit, and the
        // message names the day but not which total failed.
        if (d.seconds < 0 || d.seconds > UsageDay::kMaxSeconds || d.bytes < 0 || d.bytes > UsageDay::kMaxBytes
            || d.connects < 0 || d.connects > UsageDay::kMaxConnects)
            return QStringLiteral("day %1: a total out of range").arg(d.day);
    }
    // The limit applies alike east and west of UTC, with both ends included.
    if (tzOffsetMin < -kMaxTzOffsetMin || tzOffsetMin > kMaxTzOffsetMin)
        return QStringLiteral("tz_offset_min out of range");
    return std::nullopt;
}

QString usageTimeText(Instant t)
{
    // Converted to UTC first, which is what makes the appended "Z" true. Fractions of a second are
    // dropped.
    return t.toDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

Json UsageReport::toJson() const
{
    Json out = Json::object();
    out["installed_at"] = usageTimeText(installedAt).toStdString();
    out["tz_offset_min"] = tzOffsetMin;
    Json list = Json::array();
    for (const auto &d : days)
        list.push_back(d.toJson());
    out["days"] = std::move(list);
    return out;
}

std::optional<UsageAnswer> UsageAnswer::fromJson(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    auto mode = value.find("mode");
    // The mode is the one required member; an empty text counts as missing.
    if (mode == value.end() || !mode->is_string() || mode->get<std::string>().empty())
        return std::nullopt;
    UsageAnswer a;
    a.mode = QString::fromStdString(mode->get<std::string>());
    a.metered = lenientBool(value, "metered");
    a.tracked = lenientBool(value, "tracked");
    // A gate object is kept even if none of its members can be read; the struct then holds four
    // empty optionals, which differs from having no gate.
    if (auto g = value.find("gate"); g != value.end() && g->is_object())
        a.gate = UsageGate{lenientInteger(*g, "days"), lenientNumber(*g, "hours"), lenientInteger(*g, "need_days"),
                           lenientNumber(*g, "need_hours")};
    if (auto t = value.find("today"); t != value.end() && t->is_object()) {
        auto day = t->find("day");
        // Without a well-formed day the totals cannot be assigned to a date, so the whole entry is
        // left out. Unreadable totals become 0, and the ranges of UsageReport::check() are not
        // applied here.
        if (day != t->end() && day->is_string()
            && dayPattern().match(QString::fromStdString(day->get<std::string>())).hasMatch())
            a.today = UsageDay{QString::fromStdString(day->get<std::string>()), lenientInteger(*t, "seconds").value_or(0),
                               lenientInteger(*t, "bytes").value_or(0), lenientInteger(*t, "connects").value_or(0)};
    }
    // A limit that is missing stays empty and is not turned into 0, so "no limit given" and "limit
    // of zero" remain distinct.
    if (auto l = value.find("limits"); l != value.end() && l->is_object())
        a.limits = UsageLimits{lenientInteger(*l, "seconds"), lenientInteger(*l, "bytes"), lenientInteger(*l, "connects")};
    if (auto e = value.find("exhausted"); e != value.end() && e->is_array()) {
        // Entries that are not texts are skipped one by one; the rest keep their order.
        for (const auto &item : *e)
            if (item.is_string())
                a.exhausted << QString::fromStdString(item.get<std::string>());
    }
    return a;
}

Json UsageAnswer::toJson() const
{
    Json out = Json::object();
    out["mode"] = mode.toStdString();
    putOpt(out, "metered", metered);
    putOpt(out, "tracked", tracked);
    // Written whenever the gate is set, even as an empty object, so reading the result back gives
    // a gate again and not none.
    if (gate) {
        Json g = Json::object();
        putOpt(g, "days", gate->days);
        putOpt(g, "hours", gate->hours);
        putOpt(g, "need_days", gate->needDays);
        putOpt(g, "need_hours", gate->needHours);
        out["gate"] = std::move(g);
    }
    if (today)
        out["today"] = today->toJson();
    if (limits) {
        Json l = Json::object();
        putOpt(l, "seconds", limits->seconds);
        putOpt(l, "bytes", limits->bytes);
        putOpt(l, "connects", limits->connects);
        out["limits"] = std::move(l);
    }
    // Unlike the optional members, this list is written even when empty.
    Json ex = Json::array();
    for (const auto &e : exhausted)
        ex.push_back(e.toStdString());
    out["exhausted"] = std::move(ex);
    return out;
}

} // namespace lumaris::api
