#pragma once
// The app's translation loader: one flat JSON file per supported locale
// (dotted keys; plural entries are objects of plural forms; "{name}" marks a
// named argument), read from the app's resources. Screens reach it as the
// QML context object "i18n" and call i18n.tr(key, args).

#include <lumaris_base/json.h>

#include <QCoro/QCoroTask>
#include <QLocale>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <map>

namespace lumaris::app {

class Translations : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString locale READ locale NOTIFY localeChanged)

public:
    // The folder of the translation files in the app's resources.
    static constexpr auto kFolder = ":/assets/i18n";
    static constexpr auto kFallbackLocale = "en";
    // Given by language only.
    static QStringList supportedLocales();
    // The supported locale for a platform locale: its language when
    // supported, else the fallback.
    static QString resolveLocale(const QLocale &platform);
    // The file of a locale: the folder, "/", the locale's parts joined by
    // "-", and ".json".
    static QString fileOf(const QString &folder, const QString &locale);

    explicit Translations(QString folder = QString::fromLatin1(kFolder), QObject *parent = nullptr);

    // The loader's own console messages (each missing key once). Start-up
    // turns them off before initialising: missing keys are a translator's
    // concern, not the app log's.
    void setConsoleLogging(bool on) { m_consoleLogging = on; }

    // Loads the fallback file and the platform locale's file. A missing or
    // broken file raises: the assets are part of the build.
    QCoro::Task<> initialise(const QLocale &platform = QLocale::system());
    // Switches to another supported locale (an unsupported one gives the
    // fallback); the files must have been initialised.
    void setLocale(const QString &locale);
    QString locale() const { return m_locale; }

    // The text of a key in the current locale, else in the fallback locale,
    // else the key itself. "{name}" is replaced by args[name]. A plural entry
    // takes its count from args["n"] (the "other" form without one).
    Q_INVOKABLE QString tr(const QString &key, const QVariantMap &args = {}) const;
    // A plural entry for a count; the count is also the argument "n" unless
    // args has one.
    Q_INVOKABLE QString plural(const QString &key, double count, const QVariantMap &args = {}) const;

signals:
    void localeChanged();

private:
    using Table = std::map<QString, Json>;
    static Table readTable(const QString &path);
    const Json *lookUp(const QString &key) const;
    QString render(const QString &key, const Json &entry, std::optional<double> count, const QVariantMap &args) const;

    QString m_folder;
    QString m_locale = QString::fromLatin1(kFallbackLocale);
    std::map<QString, Table> m_tables;
    bool m_consoleLogging = true;
    mutable QSet<QString> m_reportedMissing;
};

// The plural form name ("zero", "one", "other") that en and de use for a count.
QString pluralForm(const QString &locale, double count);

} // namespace lumaris::app
