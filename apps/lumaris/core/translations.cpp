/*
 * Answers a text key with the wording of the current locale, its named arguments filled in.
 * initialise has to run first: it checks the JSON file of each supported locale and keeps it in
 * memory as a table; before that, lookups find nothing and tr gives the key itself back. tr and
 * plural both search through lookUp, current locale before fallback, and leave the plural form and
 * the filling in to render. Switching the locale loads nothing; it changes which table is searched
 * first and emits localeChanged.
 */
#include "translations.h"

#include <lumaris_base/errors.h>

#include <QFile>
#include <QRegularExpression>

#include <cmath>
#include <cstdio>

namespace lumaris::app {

// A locale added here needs its JSON file in the folder, or initialise throws, and its plural rule
// in pluralForm.
QStringList Translations::supportedLocales() { return {QStringLiteral("en"), QStringLiteral("de")}; }

QString Translations::resolveLocale(const QLocale &platform)
{
    // QLocale names read "de_AT"; the language part decides.
    const QString language = platform.name().section(QLatin1Char('_'), 0, 0).toLower();
    // "de_AT" gives "de"; "fr_FR" and the "C" locale are not in the list and give "en".
    return supportedLocales().contains(language) ? language : QString::fromLatin1(kFallbackLocale);
}

QString Translations::fileOf(const QString &folder, const QString &locale)
{
    QString name = locale;
    name.replace(QLatin1Char('_'), QLatin1Char('-'));
    return folder + QLatin1Char('/') + name + QStringLiteral(".json");
}

Translations::Translations(QString folder, QObject *parent) : QObject(parent), m_folder(std::move(folder)) {}

// One entry of the wrong shape throws, and no table comes out at all. The check for a text under
// "other" is what lets render fall back on that form without testing it again; the remaining forms
// are not checked here, so render tests them itself.
Translations::Table Translations::readTable(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("cannot read translations"), path, 0);
    const Json doc = parseJson(file.readAll());
    if (!doc.is_object())
        throw FormatError(QStringLiteral("translations must be a JSON object"), path);
    Table table;
    for (const auto &[key, value] : doc.items()) {
        const bool pluralEntry = value.is_object() && value.contains("other") && value.at("other").is_string();
        if (!value.is_string() && !pluralEntry)
            throw FormatError(QStringLiteral("translation %1 must be a text or plural forms with \"other\"")
                                  .arg(QString::fromStdString(key)),
                              path);
        table.emplace(QString::fromStdString(key), value);
    }
    return table;
}

QCoro::Task<> Translations::initialise(const QLocale &platform)
{
    const QString fallback = QString::fromLatin1(kFallbackLocale);
    m_tables[fallback] = readTable(fileOf(m_folder, fallback));
    // Reads every supported locale, not just the platform's, so that setLocale can switch later
    // without touching a file and a broken one shows at start-up.
    for (const QString &locale : supportedLocales()) {
        if (!m_tables.count(locale))
            m_tables[locale] = readTable(fileOf(m_folder, locale));
    }
    setLocale(resolveLocale(platform));
    co_return;
}

void Translations::setLocale(const QString &locale)
{
    const QString chosen = resolveLocale(QLocale(locale));
    // m_locale starts as the fallback, so initialise on an English platform emits no signal.
    if (chosen == m_locale)
        return;
    m_locale = chosen;
    emit localeChanged();
}

// The result points into m_tables and holds only until that table is replaced, as another
// initialise does with the fallback's. When the current locale is the fallback, the same table is
// simply searched twice.
const Json *Translations::lookUp(const QString &key) const
{
    for (const QString &locale : {m_locale, QString::fromLatin1(kFallbackLocale)}) {
        const auto table = m_tables.find(locale);
        if (table == m_tables.end())
            continue;
        const auto entry = table->second.find(key);
        if (entry != table->second.end())
            return &entry->second;
    }
    return nullptr;
}

QString Translations::tr(const QString &key, const QVariantMap &args) const
{
    const Json *entry = lookUp(key);
    if (!entry) {
        if (m_consoleLogging && !m_reportedMissing.contains(key)) {
            m_reportedMissing.insert(key);
            std::fprintf(stderr, "translations: no text for %s\n", qPrintable(key));
        }
        return key;
    }
    std::optional<double> count;
    const auto n = args.find(QStringLiteral("n"));
    if (n != args.end() && n->canConvert<double>())
        count = n->toDouble();
    return render(key, *entry, count, args);
}

QString Translations::plural(const QString &key, double count, const QVariantMap &args) const
{
    QVariantMap withCount = args;
    if (!withCount.contains(QStringLiteral("n")))
        withCount.insert(QStringLiteral("n"), count);
    const Json *entry = lookUp(key);
    // tr does the reporting of a missing key and returns the key, so both calls end alike.
    if (!entry)
        return tr(key, withCount);
    return render(key, *entry, count, withCount);
}

namespace {

// A real that a 64-bit count holds exactly: whole, and inside its range
// (1e300 or an infinity is written as the real it is).
bool isWholeCount(double value)
{
    // The largest qint64, 2^63 - 1, has no exact double and would round up to 2^63, so the bound
    // is 2^63 itself and excluded. This keeps the cast in render defined.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    return std::isfinite(value) && std::trunc(value) == value && value > -kTwoTo63 && value < kTwoTo63;
}

} // namespace

QString Translations::render(const QString &key, const Json &entry, std::optional<double> count,
                             const QVariantMap &args) const
{
    std::string text;
    if (entry.is_string()) {
        text = entry.get<std::string>();
    } else {
        // The form follows the current locale even when the entry came from the fallback table.
        const QString form = count ? pluralForm(m_locale, *count) : QStringLiteral("other");
        // An explicit "zero" text wins for 0 in every language.
        if (count && *count == 0 && entry.contains("zero") && entry.at("zero").is_string())
            text = entry.at("zero").get<std::string>();
        else if (entry.contains(form.toStdString()) && entry.at(form.toStdString()).is_string())
            text = entry.at(form.toStdString()).get<std::string>();
        else
            text = entry.at("other").get<std::string>();
    }
    QString result = QString::fromStdString(text);
    if (args.isEmpty())
        return result;
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z0-9_]+)\\}"));
    QString out;
    qsizetype last = 0;
    // Matches run over result while the output grows in out, so a value that itself contains "{n}"
    // is not expanded again. "{n} of {max}" with only n = 3.0 becomes "3 of {max}": an argument
    // nobody gave stays visible as its placeholder.
    for (auto it = placeholder.globalMatch(result); it.hasNext();) {
        const auto m = it.next();
        out += QStringView(result).mid(last, m.capturedStart() - last);
        const auto value = args.find(m.captured(1));
        if (value == args.end()) {
            out += m.captured(0);
        } else if (value->typeId() == QMetaType::Double && isWholeCount(value->toDouble())) {
            // QML hands every number over as a real; counts read as whole numbers.
            out += QString::number(static_cast<qint64>(value->toDouble()));
        } else {
            out += value->toString();
        }
        last = m.capturedEnd();
    }
    out += QStringView(result).mid(last);
    return out;
}

QString pluralForm(const QString &locale, double count)
{
    // English and German share the rule: exactly one is singular.
    Q_UNUSED(locale);
    // 0, 1.5 and -1 all take "other". "zero" never comes from here; render looks for it itself.
    return count == 1 ? QStringLiteral("one") : QStringLiteral("other");
}

} // namespace lumaris::app
