#pragma once
// A point on the globe in degrees, as the catalogue gives it for countries and
// for the client, with the great-circle distance the country list sorts by.

#include <QLocale>
#include <QString>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace lumaris::api {

// A real as the text forms print it: the shortest text that reads back as the
// same value, with ".0" kept on whole numbers so reals never look like integers.
inline QString formatReal(double value)
{
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

struct GeoPoint {
    double latitude = 0;
    double longitude = 0;

    // Mean Earth diameter in km; the haversine below works on a sphere.
    static constexpr double kEarthDiameterKm = 12742.0176;

    // Great-circle distance to `other` in km.
    double distanceKm(const GeoPoint &other) const
    {
        constexpr double toRad = std::numbers::pi / 180.0;
        const double dLat = (other.latitude - latitude) * toRad;
        const double dLon = (other.longitude - longitude) * toRad;
        const double sLat = std::sin(dLat / 2), sLon = std::sin(dLon / 2);
        const double h = sLat * sLat + std::cos(latitude * toRad) * std::cos(other.latitude * toRad) * sLon * sLon;
        return kEarthDiameterKm * std::asin(std::min(1.0, std::sqrt(h)));
    }

    // "(<lat>, <lon>)"
    QString toString() const
    {
        return QLatin1Char('(') + formatReal(latitude) + QStringLiteral(", ") + formatReal(longitude) + QLatin1Char(')');
    }

    bool operator==(const GeoPoint &) const = default;
};

// The distance in km between two points, or none when either is missing.
inline std::optional<double> distanceBetween(const std::optional<GeoPoint> &a, const std::optional<GeoPoint> &b)
{
    if (!a || !b)
        return std::nullopt;
    return a->distanceKm(*b);
}

} // namespace lumaris::api
