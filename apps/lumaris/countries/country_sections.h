#pragma once
// Turns the countries that pass the search filter into the titled, ordered
// sections the country list draws: favourites first, then the rest grouped
// by continent, protocol or quality, each section sorted.

#include "country_list_prefs.h"

#include <lumaris_api/server_catalog.h>

#include <QList>
#include <QSet>

#include <optional>

namespace lumaris::app {

// One country as the list shows it.
struct CountryEntry {
    api::CountryInfo country;
    qint64 servers = 0; // the count shown for this entry (per protocol in the protocol grouping)
    bool favorite = false;
    std::optional<double> distanceKm;
    bool operator==(const CountryEntry &) const = default;
};

// Titles: "favorites", "all", "continent.<code>", "protocol.udp",
// "protocol.tcp", "quality.<level>", "other"; none for an untitled section.
struct CountrySection {
    std::optional<QString> title;
    QList<CountryEntry> entries;
};

QList<CountrySection> buildCountrySections(const QList<api::CountryInfo> &countries, const QSet<QString> &favorites,
                                           CountryGroup group, const std::optional<api::GeoPoint> &clientPoint,
                                           CountrySort sort);

// A sorted copy; every order ends with the lower-cased name, then the code.
QList<CountryEntry> sortCountryEntries(QList<CountryEntry> entries, CountrySort sort);

// Missing values sort last in both directions; negative: a first.
template <class T> int compareOptional(const std::optional<T> &a, const std::optional<T> &b, bool descending)
{
    if (!a && !b)
        return 0;
    if (!a)
        return 1;
    if (!b)
        return -1;
    const int natural = *a < *b ? -1 : (*b < *a ? 1 : 0);
    return descending ? -natural : natural;
}

// The number of card columns of a section `width` px wide: cards of at
// least 250 px with 12 px gaps inside 16 px margins, 2 to 4.
int countryGridColumns(double width);

} // namespace lumaris::app
