// The country list's settings over the preferences: defaults, unknown stored
// names, favourites and the change notifications.

#include "core/preferences.h"
#include "countries/country_list_prefs.h"

#include <test_support.h>

#include <QtTest>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

// CountryListPrefs takes its values from the preferences when it is built, so a test that needs
// stored values writes them first. Later checks compare both sides: what the object reports and
// what its setters left under the keys.
class TestCountryListPrefs : public QObject {
    Q_OBJECT

private slots:
    void defaultsWhenNothingIsStored();
    void storedNames_data();
    void storedNames();
    void favoritesToggleAndStaySorted();
    void settersNotifyOnlyOnChange();
    void resetRemovesTheKeys();
};

void TestCountryListPrefs::defaultsWhenNothingIsStored()
{
    MemoryPreferences prefs;
    CountryListPrefs list(prefs);
    QVERIFY(list.favorites().isEmpty());
    QCOMPARE(list.sort(), CountrySort::servers);
    QCOMPARE(list.group(), CountryGroup::none);
    QCOMPARE(list.source(), ListSource::ours);
    // The parentheses around the map are needed: the preprocessor does not treat braces as
    // grouping, so the commas inside would split the macro's arguments.
    QCOMPARE(list.toJson(), (QVariantMap{{"favorites", QStringList{}}, {"sort", "servers"}, {"group", "none"}, {"source", "ours"}}));
}

void TestCountryListPrefs::storedNames_data()
{
    QTest::addColumn<QString>("sort");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QVariantMap>("json");
    QTest::newRow("known") << "distance" << "quality" << "theirs"
                           << QVariantMap{{"favorites", QStringList{}}, {"sort", "distance"}, {"group", "quality"}, {"source", "theirs"}};
    // Names that are no value (or only a text form, or another case) read as the defaults.
    QTest::newRow("unknown") << "fastest" << "CountryGroup.continent" << "Theirs"
                             << QVariantMap{{"favorites", QStringList{}}, {"sort", "servers"}, {"group", "none"}, {"source", "ours"}};
    // An empty text is a stored value, unlike a missing key, but it leads to the same defaults.
    QTest::newRow("empty") << "" << "" << ""
                           << QVariantMap{{"favorites", QStringList{}}, {"sort", "servers"}, {"group", "none"}, {"source", "ours"}};
}

void TestCountryListPrefs::storedNames()
{
    QFETCH(QString, sort);
    QFETCH(QString, group);
    QFETCH(QString, source);
    QFETCH(QVariantMap, json);
    MemoryPreferences prefs;
    runTask(prefs.setString("countries.sort", sort));
    runTask(prefs.setString("countries.group", group));
    // The list source is kept under a "home." key, while the other settings use "countries.".
    runTask(prefs.setString("home.source", source));
    CountryListPrefs list(prefs);
    QCOMPARE(list.toJson(), json);
    // Loading writes nothing back.
    QCOMPARE(prefs.getString("countries.sort"), std::optional<QString>(sort));
}

void TestCountryListPrefs::favoritesToggleAndStaySorted()
{
    MemoryPreferences prefs;
    // The stored order is deliberately unsorted: US, AT has to come back as AT, US, so sorting
    // does not depend on an earlier toggle having written the list.
    runTask(prefs.setStringList("countries.favorites", {"US", "AT"}));
    CountryListPrefs list(prefs);
    QCOMPARE(list.favoriteList(), (QStringList{"AT", "US"}));

    LogCapture log;
    QSignalSpy changed(&list, &CountryListPrefs::changed);
    list.toggleFavorite("DE");
    // The write is already visible when toggleFavorite returns. DE lands between AT and US, so the
    // stored list is sorted too, not just the one in memory.
    QCOMPARE(prefs.getStringList("countries.favorites"), std::optional<QStringList>({"AT", "DE", "US"}));
    list.toggleFavorite("DE");
    QCOMPARE(prefs.getStringList("countries.favorites"), std::optional<QStringList>({"AT", "US"}));
    QCOMPARE(changed.size(), 2);
    QCOMPARE(log.messages("app.prefs.countries"), (QStringList{"favorite DE added", "favorite DE removed"}));
}

void TestCountryListPrefs::settersNotifyOnlyOnChange()
{
    MemoryPreferences prefs;
    CountryListPrefs list(prefs);
    QSignalSpy changed(&list, &CountryListPrefs::changed);
    LogCapture log;

    // These are the values the object already holds by default. Setting them again must neither
    // signal nor write, so the key stays absent instead of holding the default's name.
    list.setSort(CountrySort::servers);
    list.setGroup(CountryGroup::none);
    list.setSource(ListSource::ours);
    QCOMPARE(changed.size(), 0);
    QVERIFY(!prefs.getString("countries.sort"));

    list.setSort(CountrySort::latency);
    list.setGroup(CountryGroup::continent);
    list.setSource(ListSource::theirs);
    // Each real change gives its own signal, three setters making three; nothing is gathered up.
    QCOMPARE(changed.size(), 3);
    QCOMPARE(prefs.getString("countries.sort"), std::optional<QString>("latency"));
    QCOMPARE(prefs.getString("countries.group"), std::optional<QString>("continent"));
    QCOMPARE(prefs.getString("home.source"), std::optional<QString>("theirs"));
    // Of the three setters, the source is the one that logs under this name.
    QCOMPARE(log.messages("app.prefs.countries"), QStringList{"list source theirs"});
    // The text form carries the type name and is not what gets stored: the key holds "latency".
    // This is why "CountryGroup.continent" counts as unknown in the rows above.
    QCOMPARE(textForm(CountrySort::latency), QStringLiteral("CountrySort.latency"));
}

void TestCountryListPrefs::resetRemovesTheKeys()
{
    MemoryPreferences prefs;
    CountryListPrefs list(prefs);
    // All four settings are moved off their defaults so that each key exists before the reset, and
    // the later checks for missing keys mean something.
    list.toggleFavorite("CH");
    list.setSort(CountrySort::name);
    list.setGroup(CountryGroup::protocol);
    list.setSource(ListSource::theirs);

    QSignalSpy changed(&list, &CountryListPrefs::changed);
    LogCapture log;
    runTask(list.reset());
    // The reset clears four settings but announces them once.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(log.messages("app.prefs.countries"), QStringList{"list preferences reset"});
    for (const char *key : {"countries.sort", "countries.group", "home.source"})
        QVERIFY2(!prefs.getString(key), key);
    QVERIFY(!prefs.getStringList("countries.favorites"));
    // A fresh object reads the emptied preferences, so equality shows that the reset object's
    // memory agrees with the store. The line below pins an actual default, as two equal objects
    // could both be wrong.
    QCOMPARE(CountryListPrefs(prefs).toJson(), list.toJson());
    QCOMPARE(list.sort(), CountrySort::servers);
}

QTEST_GUILESS_MAIN(TestCountryListPrefs)
#include "tst_country_list_prefs.moc"
