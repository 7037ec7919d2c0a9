// The translation loader: the shipped English and German files, the fallback
// to English, plural forms and named arguments.

#include "core/translations.h"

#include <lumaris_base/errors.h>
#include <test_support.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::testing::runTask;

namespace {

// WriteOnly truncates, so writing a path again replaces the whole file; the broken German files
// rely on that to take the place of the good one.
void writeTranslationFile(const QString &path, const QByteArray &text)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
}

// The top-level keys in sorted order, so two files compare equal whatever order they list them in.
// A plural entry counts as one key; its forms are not looked at. A file that cannot be opened
// gives an empty list.
QStringList keysOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList keys;
    const Json doc = parseJson(f.readAll());
    for (const auto &[key, value] : doc.items())
        keys << QString::fromStdString(key);
    keys.sort();
    return keys;
}

} // namespace

// The tests work on two small translation files in a temporary directory, which init() writes anew
// before each test function and each data row; a test may therefore damage or delete them. Three
// tests use the shipped files instead, two through LUMARIS_SOURCE_DIR and one through the app's
// resources.
class TestTranslations : public QObject {
    Q_OBJECT

private slots:
    void init();
    void resolvesLocalesByLanguage_data();
    void resolvesLocalesByLanguage();
    void shippedFilesHaveTheSameKeys();
    void germanAddressesTheUserOneWay();
    void translatesWithTheShippedFiles();
    void fallsBackToEnglish();
    void pluralForms_data();
    void pluralForms();
    void namedArguments();
    void brokenFileRaises_data();
    void brokenFileRaises();

private:
    std::unique_ptr<Translations> loaded(const QString &locale);
    QTemporaryDir m_dir;
};

void TestTranslations::init()
{
    QVERIFY(m_dir.isValid());
    // English has three things that German lacks: the key "only.english", the "zero" form of
    // "countries.count" and the whole entry "stats.runs". The fallback tests depend on these gaps,
    // so filling them in the German text below would break those tests.
    writeTranslationFile(m_dir.filePath("en.json"), R"({
        "app.title": "Lumaris",
        "only.english": "Only in English",
        "countries.count": {"zero": "No countries", "one": "{n} country", "other": "{n} countries"},
        "panel.attempt": "Server {current} of {total}",
        "stats.runs": {"one": "one run", "other": "{n} runs"}
    })");
    writeTranslationFile(m_dir.filePath("de.json"), R"({
        "app.title": "Lumaris",
        "countries.count": {"one": "{n} Land", "other": "{n} Länder"},
        "panel.attempt": "Server {current} von {total}"
    })");
}

// Loads the temporary files for a platform locale such as "de_DE" and waits until that is done, so
// the caller can translate at once. Console logging goes off first, so that loading is already
// quiet.
std::unique_ptr<Translations> TestTranslations::loaded(const QString &locale)
{
    auto t = std::make_unique<Translations>(m_dir.path());
    t->setConsoleLogging(false);
    runTask(t->initialise(QLocale(locale)));
    return t;
}

void TestTranslations::resolvesLocalesByLanguage_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("locale");
    // Only the language decides: the German of Austria and Switzerland gives "de" as well. A
    // language without a file, and the "C" locale, give "en".
    QTest::newRow("en_US") << "en_US" << "en";
    QTest::newRow("de_DE") << "de_DE" << "de";
    QTest::newRow("de_AT") << "de_AT" << "de";
    QTest::newRow("de_CH") << "de_CH" << "de";
    QTest::newRow("fr_FR") << "fr_FR" << "en";
    QTest::newRow("C") << "C" << "en";
}

void TestTranslations::resolvesLocalesByLanguage()
{
    QFETCH(QString, platform);
    QFETCH(QString, locale);
    QCOMPARE(Translations::resolveLocale(QLocale(platform)), locale);
    QCOMPARE(Translations::fileOf(QStringLiteral("assets/i18n"), locale), QStringLiteral("assets/i18n/") + locale + ".json");
}

void TestTranslations::shippedFilesHaveTheSameKeys()
{
    // A key only one language has shows English inside German screens.
    const QString dir = qEnvironmentVariable("LUMARIS_SOURCE_DIR") + QStringLiteral("/assets/i18n");
    const QStringList en = keysOf(dir + "/en.json");
    // Two files that cannot be opened would both give an empty list and compare equal, for
    // instance when LUMARIS_SOURCE_DIR is not set. This check makes that case fail.
    QVERIFY(!en.isEmpty());
    QCOMPARE(keysOf(dir + "/de.json"), en);
}

void TestTranslations::germanAddressesTheUserOneWay()
{
    // The German screens say "Sie"; a text that says "du" reads as a
    // different, careless program.
    QFile f(qEnvironmentVariable("LUMARIS_SOURCE_DIR") + QStringLiteral("/assets/i18n/de.json"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The word boundaries keep "du" from matching inside "durch", and dein\w* also takes endings
    // such as "deine" or "deinem". With Unicode properties an umlaut counts as a letter, so no
    // word edge is seen beside it.
    const QRegularExpression informal(QStringLiteral("\\b(du|dich|dir|dein\\w*)\\b"),
                                      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    QStringList found;
    // Collects each key with an informal text instead of stopping at the first, so one failing run
    // names them all.
    const auto check = [&](const std::string &key, const Json &text) {
        if (text.is_string() && informal.match(QString::fromStdString(text.get<std::string>())).hasMatch())
            found << QString::fromStdString(key);
    };
    const Json doc = parseJson(f.readAll());
    for (const auto &[key, value] : doc.items()) {
        if (value.is_object()) {
            // A plural entry is an object of forms; each is checked by itself and reported as, for
            // example, "countries.count.other".
            for (const auto &[form, text] : value.items())
                check(key + "." + form, text);
        } else {
            check(key, value);
        }
    }
    QVERIFY2(found.isEmpty(), qPrintable(found.join(QStringLiteral(", "))));
}

void TestTranslations::translatesWithTheShippedFiles()
{
    Translations t; // the files in the app's resources
    t.setConsoleLogging(false);
    runTask(t.initialise(QLocale(QStringLiteral("de_DE"))));
    QCOMPARE(t.locale(), QStringLiteral("de"));
    QCOMPARE(t.tr(QStringLiteral("app.title")), QStringLiteral("Lumaris"));
    const QString german = t.tr(QStringLiteral("app.tagline"));
    t.setLocale(QStringLiteral("en"));
    // Only the difference between the languages is checked, not the wording, so the tagline can be
    // edited without touching this test.
    QVERIFY(t.tr(QStringLiteral("app.tagline")) != german);
}

void TestTranslations::fallsBackToEnglish()
{
    // A text is looked up in German, then in English, and a key that neither has comes back as
    // itself, so a screen shows the key rather than nothing.
    auto de = loaded(QStringLiteral("de_DE"));
    QCOMPARE(de->tr(QStringLiteral("panel.attempt"), {{"current", 2}, {"total", 5}}), QStringLiteral("Server 2 von 5"));
    // A key German lacks, then one no language has.
    QCOMPARE(de->tr(QStringLiteral("only.english")), QStringLiteral("Only in English"));
    QCOMPARE(de->tr(QStringLiteral("no.such.key")), QStringLiteral("no.such.key"));
    // German lacks the "zero" form: its own "other" form, not English.
    QCOMPARE(de->plural(QStringLiteral("countries.count"), 0), QStringLiteral("0 Länder"));
    // A plural entry only English has.
    QCOMPARE(de->plural(QStringLiteral("stats.runs"), 3), QStringLiteral("3 runs"));

    // There is no French file, so the locale becomes "en" from the start and not merely the single
    // texts.
    auto fr = loaded(QStringLiteral("fr_FR"));
    QCOMPARE(fr->locale(), QStringLiteral("en"));
    QCOMPARE(fr->tr(QStringLiteral("panel.attempt"), {{"current", 1}, {"total", 3}}), QStringLiteral("Server 1 of 3"));
    QSignalSpy changed(fr.get(), &Translations::localeChanged);
    // A language without a file is also resolved to English when set later. The locale was "en"
    // already, so no change is signalled.
    fr->setLocale(QStringLiteral("it"));
    QCOMPARE(fr->locale(), QStringLiteral("en"));
    QCOMPARE(changed.size(), 0);
}

void TestTranslations::pluralForms_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<double>("count");
    QTest::addColumn<QString>("text");
    // English has an explicit "zero" form, which goes before "other" when the count is 0.
    QTest::newRow("en 0 explicit zero") << "en" << 0.0 << "No countries";
    QTest::newRow("en 1") << "en" << 1.0 << "1 country";
    QTest::newRow("en 2") << "en" << 2.0 << "2 countries";
    // The singular is for exactly 1: 1.5 takes "other", and so does 21 although it ends in 1. The
    // count is written without needless decimals, 2 and not 2.0.
    QTest::newRow("en 1.5") << "en" << 1.5 << "1.5 countries";
    QTest::newRow("en 21") << "en" << 21.0 << "21 countries";
    QTest::newRow("de 1") << "de" << 1.0 << "1 Land";
    QTest::newRow("de 7") << "de" << 7.0 << "7 Länder";
    // Counts beyond any 64-bit integer are written as the reals they are.
    QTest::newRow("en 1e300") << "en" << 1e300 << "1e+300 countries";
    QTest::newRow("en -1e19") << "en" << -1e19 << "-1e+19 countries";
    QTest::newRow("en infinity") << "en" << std::numeric_limits<double>::infinity() << "inf countries";
    // 2^53 is large but still fits a 64-bit integer, so it is written with all its digits and not
    // with an exponent.
    QTest::newRow("en 2^53") << "en" << 9007199254740992.0 << "9007199254740992 countries";
}

void TestTranslations::pluralForms()
{
    QFETCH(QString, locale);
    QFETCH(double, count);
    QFETCH(QString, text);
    auto t = loaded(locale);
    QCOMPARE(t->plural(QStringLiteral("countries.count"), count), text);
    // The same through tr with the count as the argument "n", as QML passes it.
    QCOMPARE(t->tr(QStringLiteral("countries.count"), {{"n", count}}), text);
}

void TestTranslations::namedArguments()
{
    auto t = loaded(QStringLiteral("en"));
    // Missing arguments stay visible; values are not parsed again.
    QCOMPARE(t->tr(QStringLiteral("panel.attempt"), {{"current", "{total}"}}), QStringLiteral("Server {total} of {total}"));
    QCOMPARE(t->tr(QStringLiteral("panel.attempt")), QStringLiteral("Server {current} of {total}"));
    // A plural entry without a count gives its "other" form.
    QCOMPARE(t->tr(QStringLiteral("stats.runs")), QStringLiteral("{n} runs"));
}

void TestTranslations::brokenFileRaises_data()
{
    QTest::addColumn<QByteArray>("deText");
    // Four ways to be wrong: text that ends too early, an array at the top, a plural entry without
    // "other", and a value that is neither text nor plural forms. "other" has to exist because it
    // serves the counts that have no form of their own.
    QTest::newRow("not JSON") << QByteArray("{\"app.title\": ");
    QTest::newRow("not an object") << QByteArray("[\"app.title\"]");
    QTest::newRow("plural without other") << QByteArray(R"({"a.b": {"one": "x"}})");
    QTest::newRow("number") << QByteArray(R"({"a.b": 3})");
}

// The locale asked for is English, yet a bad German file makes initialise() fail: the files are
// checked for all languages at the start, so the fault does not wait until somebody switches.
void TestTranslations::brokenFileRaises()
{
    QFETCH(QByteArray, deText);
    writeTranslationFile(m_dir.filePath("de.json"), deText);
    Translations t(m_dir.path());
    QVERIFY_THROWS_EXCEPTION(FormatError, runTask(t.initialise(QLocale(QStringLiteral("en")))));
    // A missing file is told apart from a malformed one by the exception type. Deleting it does no
    // harm to later rows, since init() writes both files again.
    QFile::remove(m_dir.filePath("de.json"));
    QVERIFY_THROWS_EXCEPTION(FileSystemError, runTask(t.initialise(QLocale(QStringLiteral("en")))));
}

QTEST_GUILESS_MAIN(TestTranslations)
#include "tst_translations.moc"
