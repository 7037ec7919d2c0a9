/*
 * Sorts countries into the sections of the country list and works out how many card columns fit a
 * width. Favourites are taken out first, the remaining countries are spread over the buckets of
 * the chosen grouping, empty buckets are dropped, and each section is sorted at the end. Sorting
 * compares the chosen value first and settles ties by name and code.
 */
#include "country_sections.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace lumaris::app {
namespace {

// The order here is the order of the sections on screen; a continent code that is not listed lands
// in "other".
constexpr std::array<const char *, 7> kContinentOrder{"EU", "AS", "NA", "SA", "AF", "OC", "AN"};
// Both limits are inclusive: an uptime of 90 is excellent, 89.9 and 80 are good, 79.9 is fair.
constexpr double kExcellentUptime = 90;
constexpr double kGoodUptime = 80;

int compareText(const QString &a, const QString &b)
{
    // By character code, no locale collation.
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Gives 0 only when name and code are equal apart from case; the stable sort then keeps the input
// order.
int tieBreak(const CountryEntry &a, const CountryEntry &b)
{
    if (const int byName = compareText(a.country.name.toLower(), b.country.name.toLower()))
        return byName;
    return compareText(a.country.code.toLower(), b.country.code.toLower());
}

int comparePrimary(const CountryEntry &a, const CountryEntry &b, CountrySort sort)
{
    switch (sort) {
    case CountrySort::servers:
        // More servers and higher uptime come first, lower latency and shorter distance come
        // first. The count is a plain qint64, from which the optional's type cannot be deduced, so
        // it is spelled out.
        return compareOptional<qint64>(a.servers, b.servers, true);
    case CountrySort::name:
        // Sorting by name has no value of its own: 0 sends each pair to the tie-break, which
        // compares names.
        return 0;
    case CountrySort::uptime:
        return compareOptional(a.country.uptime, b.country.uptime, true);
    case CountrySort::latency:
        return compareOptional(a.country.bestRttMs, b.country.bestRttMs, false);
    case CountrySort::distance:
        return compareOptional(a.distanceKm, b.distanceKm, false);
    }
    return 0;
}

CountryEntry entryOf(const api::CountryInfo &country, qint64 servers, bool favorite,
                     const std::optional<api::GeoPoint> &clientPoint)
{
    return {country, servers, favorite, api::distanceBetween(clientPoint, country.coordinates())};
}

void addSection(QList<CountrySection> &out, std::optional<QString> title, QList<CountryEntry> entries)
{
    // Dropping empty sections here lets the callers add each bucket without checking it.
    if (!entries.isEmpty())
        out.append({std::move(title), std::move(entries)});
}

} // namespace

QList<CountryEntry> sortCountryEntries(QList<CountryEntry> entries, CountrySort sort)
{
    std::stable_sort(entries.begin(), entries.end(), [sort](const CountryEntry &a, const CountryEntry &b) {
        if (const int primary = comparePrimary(a, b, sort))
            return primary < 0;
        return tieBreak(a, b) < 0;
    });
    return entries;
}

QList<CountrySection> buildCountrySections(const QList<api::CountryInfo> &countries, const QSet<QString> &favorites,
                                           CountryGroup group, const std::optional<api::GeoPoint> &clientPoint,
                                           CountrySort sort)
{
    QList<CountryEntry> favoriteEntries;
    QList<api::CountryInfo> rest;
    for (const auto &c : countries) {
        // A favourite leaves the grouping altogether, so it is listed once even where the protocol
        // grouping would list it twice.
        if (favorites.contains(c.code))
            favoriteEntries << entryOf(c, c.servers, true, clientPoint);
        else
            rest << c;
    }
    QList<CountrySection> sections;
    addSection(sections, QStringLiteral("favorites"), favoriteEntries);
    // Must be read before the grouping adds its sections. The ungrouped rest gets the title "all"
    // only when favourites stand above it.
    const bool hasFavorites = !sections.isEmpty();

    switch (group) {
    case CountryGroup::none: {
        QList<CountryEntry> all;
        for (const auto &c : rest)
            all << entryOf(c, c.servers, false, clientPoint);
        addSection(sections, hasFavorites ? std::optional<QString>(QStringLiteral("all")) : std::nullopt, all);
        break;
    }
    case CountryGroup::continent: {
        for (const char *code : kContinentOrder) {
            QList<CountryEntry> bucket;
            for (const auto &c : rest)
                if (c.continent == QLatin1String(code))
                    bucket << entryOf(c, c.servers, false, clientPoint);
            addSection(sections, QStringLiteral("continent.") + QLatin1String(code), bucket);
        }
        QList<CountryEntry> other;
        for (const auto &c : rest) {
            // A country without a continent counts as unknown too, so none is lost from the list.
            const bool known = c.continent && std::any_of(kContinentOrder.begin(), kContinentOrder.end(),
                                                          [&](const char *k) { return *c.continent == QLatin1String(k); });
            if (!known)
                other << entryOf(c, c.servers, false, clientPoint);
        }
        addSection(sections, QStringLiteral("other"), other);
        break;
    }
    case CountryGroup::protocol: {
        QList<CountryEntry> udp, tcp, other;
        for (const auto &c : rest) {
            // A country with both protocols appears twice, each time with that protocol's count:
            // udp 5 and tcp 3 give an entry of 5 under UDP and one of 3 under TCP.
            if (c.udp > 0)
                udp << entryOf(c, c.udp, false, clientPoint);
            if (c.tcp > 0)
                tcp << entryOf(c, c.tcp, false, clientPoint);
            if (c.tcp + c.udp == 0)
                other << entryOf(c, c.servers, false, clientPoint);
        }
        addSection(sections, QStringLiteral("protocol.udp"), udp);
        addSection(sections, QStringLiteral("protocol.tcp"), tcp);
        addSection(sections, QStringLiteral("other"), other);
        break;
    }
    case CountryGroup::quality: {
        QList<CountryEntry> excellent, good, fair, other;
        for (const auto &c : rest) {
            const CountryEntry e = entryOf(c, c.servers, false, clientPoint);
            // A missing uptime is kept apart from a low one: it goes to "other", not to "fair".
            if (!c.uptime)
                other << e;
            else if (*c.uptime >= kExcellentUptime)
                excellent << e;
            else if (*c.uptime >= kGoodUptime)
                good << e;
            else
                fair << e;
        }
        addSection(sections, QStringLiteral("quality.excellent"), excellent);
        addSection(sections, QStringLiteral("quality.good"), good);
        addSection(sections, QStringLiteral("quality.fair"), fair);
        addSection(sections, QStringLiteral("other"), other);
        break;
    }
    }
    // Sorting the finished entries makes the server order use the count shown in each section,
    // such as the UDP count under UDP.
    for (auto &s : sections)
        s.entries = sortCountryEntries(std::move(s.entries), sort);
    return sections;
}

int countryGridColumns(double width)
{
    constexpr double kMargins = 32, kGap = 12, kCell = 250;
    // n columns need n * 250 + (n - 1) * 12 + 32 px; adding one gap lets the width be divided by
    // 262. A width of 805 gives 785 / 262, so 2 columns, and 806 gives exactly 3. The lower bound
    // wins on narrow widths: 300 px still gives 2, with narrower cards.
    return std::clamp(int(std::floor((width - kMargins + kGap) / (kCell + kGap))), 2, 4);
}

} // namespace lumaris::app
