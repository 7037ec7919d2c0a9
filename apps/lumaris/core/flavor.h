#pragma once
// What a build of the app is: its mode and the features the mode enables, and
// the API base servers it talks to. All of it is fixed when the app is built;
// a bad value stops the start.

#include <lumaris_api/json_reader.h>

#include <QList>
#include <QString>
#include <QUrl>

#include <initializer_list>

namespace lumaris::app {

enum class AppMode { dev, release };

// Development builds enable all of these, in this order; release builds none.
enum class Feature { automation, debugLogs, serverDetails, localApi, devActions, debugTools };

// "dev"
QString appModeName(AppMode mode);
// "AppMode.dev" (not named toString: QTest would pick that up for QCOMPARE)
QString appModeText(AppMode mode);
// "automation"
QString featureName(Feature feature);
// "Feature.automation"
QString featureText(Feature feature);

// Reads a mode setting: trimmed, case ignored; "dev" or "release", and an
// empty text means release. Anything else raises ArgumentError
// ("LUMARIS_MODE", "must be dev or release", the text).
AppMode parseAppMode(const QString &text);
// The mode this app was built with (the build setting LUMARIS_MODE).
AppMode appModeFromEnvironment();

class AppFlavor {
public:
    // The flavour of `mode`: all features in development, none in release.
    static AppFlavor forMode(AppMode mode);
    // The build's flavour, made at its first use.
    static const AppFlavor &current();

    AppMode mode() const { return m_mode; }
    const QList<Feature> &features() const { return m_features; }
    bool has(Feature feature) const { return m_features.contains(feature); }

    // "dev[automation,debugLogs,...]", "release[]"
    QString toString() const;

private:
    AppFlavor(AppMode mode, QList<Feature> features) : m_mode(mode), m_features(std::move(features)) {}

    AppMode m_mode;
    QList<Feature> m_features;
};

// The parsed configuration asset "assets/baseconfig.json": 1 to 50 distinct
// base URLs in file order.
class BaseConfig {
public:
    static constexpr qint64 kVersion = 1;
    static constexpr qsizetype kMaxBaseServers = 50;

    // A JSON syntax error passes out as FormatError; everything else as
    // ApiParseException with its path ("v", "baseservers", "baseservers[<i>]").
    static BaseConfig parse(const QByteArray &utf8);
    static BaseConfig parse(const QString &text) { return parse(text.toUtf8()); }

    const QList<QUrl> &baseServers() const { return m_baseServers; }

private:
    explicit BaseConfig(QList<QUrl> baseServers) : m_baseServers(std::move(baseServers)) {}

    QList<QUrl> m_baseServers;
};

// The local stand-in API of development builds.
inline constexpr auto kLocalApiBase = "http://localhost:18080";

// The base servers in force: the override list when it has entries, else the
// local API when the flavour has `localApi`, else the configuration's list.
QList<QUrl> chooseBaseServers(const BaseConfig &config, const AppFlavor &flavor, const QString &overrideList);
// The same with this build's flavour and override setting (LUMARIS_BASE_OVERRIDE).
QList<QUrl> chooseBaseServers(const BaseConfig &config);

} // namespace lumaris::app
