/*
 * Settles the build's mode, its features and its list of base servers. The built-in mode text
 * passes through parseAppMode and AppFlavor::forMode into the flavour that current() keeps, while
 * BaseConfig::parse turns the configuration asset into a checked list of URLs. chooseBaseServers
 * then picks one source: the override setting, the local API or that list. An unknown mode or a
 * bad asset raises instead of falling back to a default.
 */
#include "flavor.h"

#include <lumaris_api/identity.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/json.h>

#include <lumaris_build_settings.h>

namespace lumaris::app {

using api::ApiParseException;
using api::JsonReader;

QString appModeName(AppMode mode)
{
    switch (mode) {
    case AppMode::dev: return QStringLiteral("dev");
    case AppMode::release: return QStringLiteral("release");
    }
    return {};
}

QString appModeText(AppMode mode)
{
    return QStringLiteral("AppMode.") + appModeName(mode);
}

QString featureName(Feature feature)
{
    switch (feature) {
    case Feature::automation: return QStringLiteral("automation");
    case Feature::debugLogs: return QStringLiteral("debugLogs");
    case Feature::serverDetails: return QStringLiteral("serverDetails");
    case Feature::localApi: return QStringLiteral("localApi");
    case Feature::devActions: return QStringLiteral("devActions");
    case Feature::debugTools: return QStringLiteral("debugTools");
    }
    return {};
}

QString featureText(Feature feature)
{
    return QStringLiteral("Feature.") + featureName(feature);
}

AppMode parseAppMode(const QString &text)
{
    // " Dev " gives dev, while "devel" raises with the text as it was passed in, before trimming.
    const QString mode = text.trimmed().toLower();
    if (mode == QLatin1String("dev"))
        return AppMode::dev;
    if (mode.isEmpty() || mode == QLatin1String("release"))
        return AppMode::release;
    throw ArgumentError(QStringLiteral("LUMARIS_MODE"), QStringLiteral("must be dev or release"), text);
}

AppMode appModeFromEnvironment()
{
    // The text is a string literal compiled into the program, so the environment of the running
    // process has no influence on the mode.
    return parseAppMode(QStringLiteral(LUMARIS_MODE_TEXT));
}

// ---- AppFlavor ---------------------------------------------------------------

AppFlavor AppFlavor::forMode(AppMode mode)
{
    switch (mode) {
    case AppMode::dev:
        // features() and toString() keep this order.
        return AppFlavor(mode, {Feature::automation, Feature::debugLogs, Feature::serverDetails, Feature::localApi,
                                Feature::devActions, Feature::debugTools});
    case AppMode::release:
        break;
    }
    // Release ends here, as would a value outside the enum, so a feature is on only where a case
    // above lists it.
    return AppFlavor(mode, {});
}

const AppFlavor &AppFlavor::current()
{
    // Initialised once, even with several threads calling. If parsing the mode raises, the static
    // stays unset and the next call tries again.
    static const AppFlavor flavor = forMode(appModeFromEnvironment());
    return flavor;
}

QString AppFlavor::toString() const
{
    QStringList names;
    for (Feature f : m_features)
        names.append(featureName(f));
    return appModeName(m_mode) + QLatin1Char('[') + names.join(QLatin1Char(',')) + QLatin1Char(']');
}

// ---- BaseConfig --------------------------------------------------------------

BaseConfig BaseConfig::parse(const QByteArray &utf8)
{
    const JsonReader r = JsonReader::from(parseJson(utf8));

    // Checked before the list, so a file of another version is reported as such and not as a
    // malformed list.
    const qint64 version = r.integer(QStringLiteral("v"));
    if (version != kVersion)
        r.fail(QStringLiteral("v"), QStringLiteral("unsupported version %1").arg(version));

    const QString listKey = QStringLiteral("baseservers");
    // Stands in for a missing key, which is thereby refused with the same message as an empty
    // list. It is static so that the reference below stays valid.
    static const Json kNone = Json::array();
    const Json &entries = r.has(listKey) ? r.array(listKey) : kNone;
    // The message spells out the limit, so it must be changed together with kMaxBaseServers.
    if (entries.empty() || entries.size() > static_cast<std::size_t>(kMaxBaseServers))
        r.fail(listKey, QStringLiteral("expected 1..50 base servers"));

    QList<QUrl> servers;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const QString path = JsonReader::elementPath(r.pathOf(listKey), static_cast<qsizetype>(i));
        const QUrl url = api::parseBaseUrl(entries[i], path);
        // Compares parsed URLs, not the raw text. The path names the later entry: if entries 0 and
        // 2 are equal, the error points at index 2.
        if (servers.contains(url))
            throw ApiParseException(QStringLiteral("duplicate ") + url.toString(), path);
        servers.append(url);
    }
    return BaseConfig(std::move(servers));
}

// ---- chooseBaseServers -------------------------------------------------------

QList<QUrl> chooseBaseServers(const BaseConfig &config, const AppFlavor &flavor, const QString &overrideList)
{
    const QStringList overrides = api::splitSettingList(overrideList);
    // An override wins over the flavour, even in a development build with localApi. Its entries
    // keep their order, and one that does not parse is not skipped in favour of the next source.
    if (!overrides.isEmpty()) {
        QList<QUrl> servers;
        for (const QString &text : overrides)
            servers.append(api::parseBaseUrl(text));
        return servers;
    }
    if (flavor.has(Feature::localApi))
        return {api::parseBaseUrl(QString::fromLatin1(kLocalApiBase))};
    return config.baseServers();
}

QList<QUrl> chooseBaseServers(const BaseConfig &config)
{
    // The caller needs a parsed BaseConfig to get here, so the asset has to be valid even in a
    // build whose override or local API replaces its list.
    return chooseBaseServers(config, AppFlavor::current(), QStringLiteral(LUMARIS_BASE_OVERRIDE_TEXT));
}

} // namespace lumaris::app
