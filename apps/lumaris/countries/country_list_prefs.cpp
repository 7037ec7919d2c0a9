#include "country_list_prefs.h"

#include "core/preferences.h"

#include <lumaris_base/async.h>
#include <lumaris_base/log.h>

#include <array>
#include <utility>

namespace lumaris::app {
namespace {

const Logger kLog(QStringLiteral("app.prefs.countries"));

template <class E, size_t N> using NameTable = std::array<std::pair<E, const char *>, N>;

constexpr NameTable<CountrySort, 5> kSortNames{{{CountrySort::servers, "servers"},
                                                {CountrySort::name, "name"},
                                                {CountrySort::uptime, "uptime"},
                                                {CountrySort::latency, "latency"},
                                                {CountrySort::distance, "distance"}}};
constexpr NameTable<CountryGroup, 4> kGroupNames{{{CountryGroup::none, "none"},
                                                  {CountryGroup::continent, "continent"},
                                                  {CountryGroup::protocol, "protocol"},
                                                  {CountryGroup::quality, "quality"}}};
constexpr NameTable<ListSource, 2> kSourceNames{{{ListSource::ours, "ours"}, {ListSource::theirs, "theirs"}}};

template <class E, size_t N> QString nameIn(const NameTable<E, N> &table, E value)
{
    for (const auto &[v, name] : table)
        if (v == value)
            return QString::fromLatin1(name);
    return {};
}

template <class E, size_t N> std::optional<E> valueIn(const NameTable<E, N> &table, const QString &name)
{
    for (const auto &[v, n] : table)
        if (name == QLatin1String(n))
            return v;
    return std::nullopt;
}

template <class E, size_t N> E storedOr(const Preferences &prefs, const char *key, const NameTable<E, N> &table, E fallback)
{
    const auto stored = prefs.getString(QString::fromLatin1(key));
    if (!stored)
        return fallback;
    return valueIn(table, *stored).value_or(fallback);
}

} // namespace

QString valueName(CountrySort v) { return nameIn(kSortNames, v); }
QString valueName(CountryGroup v) { return nameIn(kGroupNames, v); }
QString valueName(ListSource v) { return nameIn(kSourceNames, v); }
QString textForm(CountrySort v) { return QStringLiteral("CountrySort.") + valueName(v); }
QString textForm(CountryGroup v) { return QStringLiteral("CountryGroup.") + valueName(v); }
QString textForm(ListSource v) { return QStringLiteral("ListSource.") + valueName(v); }
std::optional<CountrySort> countrySortNamed(const QString &name) { return valueIn(kSortNames, name); }
std::optional<CountryGroup> countryGroupNamed(const QString &name) { return valueIn(kGroupNames, name); }
std::optional<ListSource> listSourceNamed(const QString &name) { return valueIn(kSourceNames, name); }

CountryListPrefs::CountryListPrefs(Preferences &preferences, QObject *parent)
    : QObject(parent), m_preferences(preferences)
{
    if (const auto stored = m_preferences.getStringList(QString::fromLatin1(kFavoritesKey)))
        m_favorites = QSet<QString>(stored->begin(), stored->end());
    m_sort = storedOr(m_preferences, kSortKey, kSortNames, CountrySort::servers);
    m_group = storedOr(m_preferences, kGroupKey, kGroupNames, CountryGroup::none);
    m_source = storedOr(m_preferences, kSourceKey, kSourceNames, ListSource::ours);
}

QStringList CountryListPrefs::favoriteList() const
{
    QStringList list(m_favorites.begin(), m_favorites.end());
    list.sort();
    return list;
}

void CountryListPrefs::toggleFavorite(const QString &code)
{
    QSet<QString> next = m_favorites;
    if (!next.remove(code))
        next.insert(code);
    m_favorites = std::move(next);
    kLog.info(QStringLiteral("favorite %1 %2").arg(code, m_favorites.contains(code) ? QStringLiteral("added")
                                                                                     : QStringLiteral("removed")));
    spawn(m_preferences.setStringList(QString::fromLatin1(kFavoritesKey), favoriteList()), kLog,
          QStringLiteral("saving favorites"));
    emit changed();
}

void CountryListPrefs::setSort(CountrySort value)
{
    if (value == m_sort)
        return;
    m_sort = value;
    spawn(m_preferences.setString(QString::fromLatin1(kSortKey), valueName(value)), kLog,
          QStringLiteral("saving sort"));
    emit changed();
}

void CountryListPrefs::setGroup(CountryGroup value)
{
    if (value == m_group)
        return;
    m_group = value;
    spawn(m_preferences.setString(QString::fromLatin1(kGroupKey), valueName(value)), kLog,
          QStringLiteral("saving group"));
    emit changed();
}

void CountryListPrefs::setSource(ListSource value)
{
    if (value == m_source)
        return;
    m_source = value;
    kLog.info(QStringLiteral("list source ") + valueName(value));
    spawn(m_preferences.setString(QString::fromLatin1(kSourceKey), valueName(value)), kLog,
          QStringLiteral("saving list source"));
    emit changed();
}

QCoro::Task<> CountryListPrefs::reset()
{
    m_favorites = {};
    m_sort = CountrySort::servers;
    m_group = CountryGroup::none;
    m_source = ListSource::ours;
    for (const char *key : {kFavoritesKey, kSortKey, kGroupKey, kSourceKey})
        co_await m_preferences.remove(QString::fromLatin1(key));
    kLog.info(QStringLiteral("list preferences reset"));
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
