/*
 * Holds the country list's favourites, sort order, grouping and source in memory and mirrors them
 * to the preferences. The constructor loads the stored values through the name tables, and the
 * same tables turn values back into text for storage, JSON and QML. The setters keep one order:
 * change the member, start the write, emit changed(), so a listener already reads the new value
 * while the write may still be running. reset() differs in that it waits for the stored keys to be
 * removed before it signals.
 */
#include "country_list_prefs.h"

#include "core/preferences.h"

#include <lumaris_base/async.h>
#include <lumaris_base/log.h>
#include <lumaris_base/value_names.h>

namespace lumaris::app {
namespace {

const Logger kCountryListPrefsLog(QStringLiteral("app.prefs.countries"));

// These strings are the stored format. If one is renamed, a value saved under the old name is no
// longer found and the setting starts with its default.
constexpr ValueNames<CountrySort, 5> kSortNames{{{CountrySort::servers, "servers"},
                                                 {CountrySort::name, "name"},
                                                 {CountrySort::uptime, "uptime"},
                                                 {CountrySort::latency, "latency"},
                                                 {CountrySort::distance, "distance"}}};
constexpr ValueNames<CountryGroup, 4> kGroupNames{{{CountryGroup::none, "none"},
                                                   {CountryGroup::continent, "continent"},
                                                   {CountryGroup::protocol, "protocol"},
                                                   {CountryGroup::quality, "quality"}}};
constexpr ValueNames<ListSource, 2> kListSourceNames{{{ListSource::ours, "ours"}, {ListSource::theirs, "theirs"}}};

// Reads an enum setting by its stored name. A missing key and a name the table lacks both give the
// fallback, so a stored sort order "speed" starts as servers instead of failing.
template <class E, size_t N>
E storedOr(const Preferences &prefs, const char *key, const ValueNames<E, N> &table, E fallback)
{
    const auto stored = prefs.getString(QString::fromLatin1(key));
    if (!stored)
        return fallback;
    return valueInTable(table, *stored).value_or(fallback);
}

} // namespace

QString valueName(CountrySort v) { return nameInTable(kSortNames, v); }
QString valueName(CountryGroup v) { return nameInTable(kGroupNames, v); }
QString valueName(ListSource v) { return nameInTable(kListSourceNames, v); }
QString textForm(CountrySort v) { return QStringLiteral("CountrySort.") + valueName(v); }
QString textForm(CountryGroup v) { return QStringLiteral("CountryGroup.") + valueName(v); }
QString textForm(ListSource v) { return QStringLiteral("ListSource.") + valueName(v); }
std::optional<CountrySort> countrySortNamed(const QString &name) { return valueInTable(kSortNames, name); }
std::optional<CountryGroup> countryGroupNamed(const QString &name) { return valueInTable(kGroupNames, name); }
std::optional<ListSource> listSourceNamed(const QString &name) { return valueInTable(kListSourceNames, name); }

CountryListPrefs::CountryListPrefs(Preferences &preferences, QObject *parent)
    : QObject(parent), m_preferences(preferences)
{
    // Without a stored list the set stays empty; repeated codes in a stored list collapse into
    // one.
    if (const auto stored = m_preferences.getStringList(QString::fromLatin1(kFavoritesKey)))
        m_favorites = QSet<QString>(stored->begin(), stored->end());
    m_sort = storedOr(m_preferences, kSortKey, kSortNames, CountrySort::servers);
    m_group = storedOr(m_preferences, kGroupKey, kGroupNames, CountryGroup::none);
    m_source = storedOr(m_preferences, kSourceKey, kListSourceNames, ListSource::ours);
}

QStringList CountryListPrefs::favoriteList() const
{
    // A QSet has no dependable iteration order; sorting gives the same list for the same
    // favourites on every call.
    QStringList list(m_favorites.begin(), m_favorites.end());
    list.sort();
    return list;
}

void CountryListPrefs::toggleFavorite(const QString &code)
{
    QSet<QString> next = m_favorites;
    // remove() tells whether the code was in the set, so its result picks the direction: a present
    // code is taken out, an absent one is added.
    if (!next.remove(code))
        next.insert(code);
    m_favorites = std::move(next);
    kCountryListPrefsLog.info(QStringLiteral("favorite %1 %2").arg(code, m_favorites.contains(code) ? QStringLiteral("added")
                                                                                     : QStringLiteral("removed")));
    // favoriteList() reads the member, so this has to come after the new set is assigned or the
    // old favourites would be saved.
    spawn(m_preferences.setStringList(QString::fromLatin1(kFavoritesKey), favoriteList()), kCountryListPrefsLog,
          QStringLiteral("saving favorites"));
    emit changed();
}

void CountryListPrefs::setSort(CountrySort value)
{
    // Setting the current value again neither writes nor signals, so a listener that sets the same
    // value in answer to changed() causes no loop.
    if (value == m_sort)
        return;
    m_sort = value;
    spawn(m_preferences.setString(QString::fromLatin1(kSortKey), valueName(value)), kCountryListPrefsLog,
          QStringLiteral("saving sort"));
    emit changed();
}

void CountryListPrefs::setGroup(CountryGroup value)
{
    if (value == m_group)
        return;
    m_group = value;
    spawn(m_preferences.setString(QString::fromLatin1(kGroupKey), valueName(value)), kCountryListPrefsLog,
          QStringLiteral("saving group"));
    emit changed();
}

void CountryListPrefs::setSource(ListSource value)
{
    if (value == m_source)
        return;
    m_source = value;
    kCountryListPrefsLog.info(QStringLiteral("list source ") + valueName(value));
    spawn(m_preferences.setString(QString::fromLatin1(kSourceKey), valueName(value)), kCountryListPrefsLog,
          QStringLiteral("saving list source"));
    emit changed();
}

QCoro::Task<> CountryListPrefs::reset()
{
    // The members return to their defaults before the first wait, so readers see the defaults
    // while the keys are still being removed; changed() follows the last removal.
    m_favorites = {};
    m_sort = CountrySort::servers;
    m_group = CountryGroup::none;
    m_source = ListSource::ours;
    for (const char *key : {kFavoritesKey, kSortKey, kGroupKey, kSourceKey})
        co_await m_preferences.remove(QString::fromLatin1(key));
    kCountryListPrefsLog.info(QStringLiteral("list preferences reset"));
    emit changed();
}

QVariantMap CountryListPrefs::toJson() const
{
    return {{QStringLiteral("favorites"), favoriteList()},
            {QStringLiteral("sort"), sortName()},
            {QStringLiteral("group"), groupName()},
            {QStringLiteral("source"), sourceName()}};
}

} // namespace lumaris::app
