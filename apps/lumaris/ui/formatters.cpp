/*
 * Turns numbers, times and addresses into the short texts the screens show. Figures with decimals
 * go through formatDecimal and so through one process-wide locale, which setDisplayLanguage
 * replaces; elapsed times and grouped digits are put together by hand and do not depend on it.
 * Where words are needed, the functions return a translation key with its arguments or call the
 * translator they are given.
 */
#include "formatters.h"

#include "ui/fake_ip_switch.h"

#include <lumaris_build_settings.h>

#include <QLocale>

#include <array>
#include <cmath>
#include <cstdlib>

namespace lumaris::app {

namespace {

QLocale numberLocale(const QString &language)
{
    QLocale locale(language);
    // Without this option 1234.5 would read "1,234.5" in English.
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale;
}

QLocale &displayLocale()
{
    // Built at the first use, with the point as decimal mark until setDisplayLanguage is called.
    static QLocale locale = numberLocale(QStringLiteral("C"));
    return locale;
}

} // namespace

void setDisplayLanguage(const QString &language) { displayLocale() = numberLocale(language); }

QString formatDecimal(double value, int decimals) { return displayLocale().toString(value, 'f', decimals); }

QString decimalMark() { return displayLocale().decimalPoint(); }

qint64 roundHalfAway(double value) { return qint64(std::round(value)); }

QString formatBytes(qint64 bytes)
{
    static constexpr std::array<const char *, 5> kUnits{"B", "KB", "MB", "GB", "TB"};
    double v = bytes < 0 ? 0.0 : double(bytes);
    int unit = 0;
    // Stops at the last unit, so larger counts grow in front of it: 5,000 TB reads "5000 TB".
    while (v >= 1000 && unit < 4) {
        v /= 1000;
        ++unit;
    }
    if (unit == 0)
        return QString::number(qint64(v)) + QStringLiteral(" B");
    // The decimals are chosen before rounding: 99,960 bytes read 100.0 KB.
    return formatDecimal(v, v < 100 ? 1 : 0) + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
}

QString formatRate(qint64 bytesPerSecond) { return formatBytes(bytesPerSecond) + QStringLiteral("/s"); }

QString formatElapsed(Duration elapsed)
{
    const qint64 micros = elapsed.count();
    const qint64 s = micros < 0 ? 0 : micros / 1'000'000;
    // 3,725 seconds split into 1, 2 and 5 and read "1:02:05".
    const qint64 h = s / 3600, m = (s % 3600) / 60, r = s % 60;
    const auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    if (h < 1)
        return two(m) + QLatin1Char(':') + two(r);
    return QString::number(h) + QLatin1Char(':') + two(m) + QLatin1Char(':') + two(r);
}

QString groupDigits(qint64 n, const QString &separator)
{
    // Negated after the conversion to unsigned, because the smallest qint64 has no positive
    // counterpart in the signed type.
    const QString digits = QString::number(n < 0 ? -static_cast<quint64>(n) : static_cast<quint64>(n));
    QString out;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        const qsizetype remaining = digits.size() - i;
        // For 1234567 the separator goes in where 6 and 3 digits remain, giving "1,234,567". The
        // test on i keeps 123 from starting with one.
        if (i > 0 && remaining % 3 == 0)
            out += separator;
        out += digits[i];
    }
    return n < 0 ? QLatin1Char('-') + out : out;
}

QString formatDistance(const Translate &tr, double km)
{
    constexpr double kNear = 10;
    constexpr double kHundreds = 1000;
    if (km < kNear)
        return tr(QStringLiteral("distance.near"), {});
    // 994 km gives 990, 996 km gives 1000, and 1,250 km gives 1300.
    const qint64 rounded = km >= kHundreds ? roundHalfAway(km / 100) * 100 : roundHalfAway(km / 10) * 10;
    const QString sep = tr(QStringLiteral("distance.sep"), {});
    return tr(QStringLiteral("distance.km"), {{QStringLiteral("n"), groupDigits(rounded, sep)}});
}

KeyText ageLabel(Instant time, Instant now)
{
    // A time later than now gives a negative number and reads as just now.
    const qint64 seconds = (now - time).count() / 1'000'000;
    if (seconds < 60)
        return {QStringLiteral("age.just_now"), {}};
    const qint64 minutes = seconds / 60;
    if (minutes < 60)
        return {QStringLiteral("age.minutes"), {{QStringLiteral("n"), minutes}}};
    const qint64 hours = seconds / 3600;
    // Days start at 48 hours, so "n" is at least 2 there; 47 hours still read as hours.
    if (hours > 47)
        return {QStringLiteral("age.days"), {{QStringLiteral("n"), seconds / 86'400}}};
    return {QStringLiteral("age.hours"), {{QStringLiteral("n"), hours}}};
}

QString versionLabel(AppMode mode)
{
    const QString base = QStringLiteral("v") + QStringLiteral(LUMARIS_APP_VERSION_TEXT);
    if (mode == AppMode::release)
        return base;
    return base + QStringLiteral(" · ") + appModeName(mode);
}

std::optional<QString> maskIp(const std::optional<QString> &ip, bool masked)
{
    // A missing address stays missing under the mask, so a screen can still tell that none is
    // known.
    if (!ip || !masked)
        return ip;
    return QString::fromLatin1(kMaskedIp);
}

std::optional<QString> maskIp(const std::optional<QString> &ip) { return maskIp(ip, fakeIpSwitch().isOn()); }

} // namespace lumaris::app
