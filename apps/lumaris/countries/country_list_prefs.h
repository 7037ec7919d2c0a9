#pragma once
// The country list's remembered settings: favourite countries, sort order,
// grouping and which list the home screen shows. One instance for the app,
// kept in the preferences; the in-memory value is authoritative while the
// app runs (writes are started, not awaited).

#include <QCoro/QCoroTask>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::app {

class Preferences;

enum class CountrySort { servers, name, uptime, latency, distance };
enum class CountryGroup { none, continent, protocol, quality };
enum class ListSource { ours, theirs };

// Value names as stored in the settings and JSON; text forms such as
// "CountrySort.servers"; a name that is no value gives none.
QString valueName(CountrySort v);
QString valueName(CountryGroup v);
QString valueName(ListSource v);
QString textForm(CountrySort v);
QString textForm(CountryGroup v);
QString textForm(ListSource v);
std::optional<CountrySort> countrySortNamed(const QString &name);
std::optional<CountryGroup> countryGroupNamed(const QString &name);
std::optional<ListSource> listSourceNamed(const QString &name);

class CountryListPrefs : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the app")
    Q_PROPERTY(QStringList favorites READ favoriteList NOTIFY changed)
    Q_PROPERTY(QString sort READ sortName NOTIFY changed)
    Q_PROPERTY(QString group READ groupName NOTIFY changed)
    Q_PROPERTY(QString source READ sourceName NOTIFY changed)

public:
    static constexpr auto kFavoritesKey = "countries.favorites";
    static constexpr auto kSortKey = "countries.sort";
    static constexpr auto kGroupKey = "countries.group";
    static constexpr auto kSourceKey = "home.source";

    // Reads the four settings at once; nothing is written back.
    explicit CountryListPrefs(Preferences &preferences, QObject *parent = nullptr);

    // Every change replaces the set, so a copy taken by a view stays consistent.
    const QSet<QString> &favorites() const { return m_favorites; }
    CountrySort sort() const { return m_sort; }
    CountryGroup group() const { return m_group; }
    ListSource source() const { return m_source; }

    Q_INVOKABLE void toggleFavorite(const QString &code);
    void setSort(CountrySort value);
    void setGroup(CountryGroup value);
    void setSource(ListSource value);
    // Back to all defaults; the four keys are removed one after the other.
    QCoro::Task<> reset();
    // {"favorites": [...sorted], "sort": name, "group": name, "source": name}
    QVariantMap toJson() const;

    // The favourites sorted ascending, as stored.
    QStringList favoriteList() const;
    QString sortName() const { return valueName(m_sort); }
    QString groupName() const { return valueName(m_group); }
    QString sourceName() const { return valueName(m_source); }

signals:
    void changed();

private:
    Preferences &m_preferences;
    QSet<QString> m_favorites;
    CountrySort m_sort = CountrySort::servers;
    CountryGroup m_group = CountryGroup::none;
    ListSource m_source = ListSource::ours;
};

} // namespace lumaris::app
