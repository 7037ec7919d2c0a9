#pragma once
// What every screen shares besides its services: the theme, the motion
// setting, the snack bar, the ticker, the fake-IP switch, the build's
// version label and features, translation from C++, and the opening of
// external links.

#include "screen_services.h"
#include "theme.h"
#include "ui_support.h"

#include "core/flavor.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace lumaris::app {

class UiKit : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the app root hands it out")
    Q_PROPERTY(lumaris::app::Theme *theme READ theme CONSTANT)
    Q_PROPERTY(lumaris::app::Motion *motion READ motion CONSTANT)
    Q_PROPERTY(lumaris::app::SnackBar *snack READ snack CONSTANT)
    Q_PROPERTY(lumaris::app::Ticker *ticker READ ticker CONSTANT)
    Q_PROPERTY(lumaris::app::FrameClock *frames READ frames CONSTANT)
    Q_PROPERTY(bool fakeIp READ fakeIp NOTIFY fakeIpChanged)
    Q_PROPERTY(QString versionLabel READ versionLabel CONSTANT)
    Q_PROPERTY(bool serverDetails READ serverDetails CONSTANT)
    Q_PROPERTY(bool devActions READ devActions CONSTANT)
    Q_PROPERTY(bool debugLogs READ debugLogs CONSTANT)
    Q_PROPERTY(QString iconFamily READ iconFamily CONSTANT)
public:
    UiKit(const AppFlavor &flavor, Clock &clock, LinkOpener &links, QObject *translator, QObject *parent = nullptr);

    Theme *theme() { return &m_theme; }
    Motion *motion() { return &m_motion; }
    SnackBar *snack() { return &m_snack; }
    Ticker *ticker() { return &m_ticker; }
    FrameClock *frames() { return &m_frames; }
    Clock &clock() const { return *m_clock; }
    const AppFlavor &flavor() const { return m_flavor; }
    bool fakeIp() const;
    QString versionLabel() const { return app::versionLabel(m_flavor.mode()); }
    bool serverDetails() const { return m_flavor.has(Feature::serverDetails); }
    bool devActions() const { return m_flavor.has(Feature::devActions); }
    bool debugLogs() const { return m_flavor.has(Feature::debugLogs); }
    QString iconFamily() const { return QStringLiteral("Material Icons"); }

    // The translator the screens use (its tr(key, args) is called from C++ too).
    void setTranslator(QObject *translator);
    Q_INVOKABLE QString tr(const QString &key, const QVariantMap &args = {}) const;
    // A plural entry for a count (the count is also the argument "n" unless args has one).
    Q_INVOKABLE QString plural(const QString &key, double count, const QVariantMap &args = {}) const;
    Translate translate() const;
    // Shows the translated key in the snack bar.
    Q_INVOKABLE void showSnack(const QString &key, const QVariantMap &args = {});
    // Opens a link; when no application opened it and `view` still exists,
    // shows `failKey` in the snack bar.
    Q_INVOKABLE void openLink(const QUrl &url, const QString &failKey, QObject *view);
    Q_INVOKABLE void copyText(const QString &text);
    Q_INVOKABLE QString glyph(const QString &name) const { return Icons::glyph(name); }
    Q_INVOKABLE QString argb(const QColor &color) const { return QString::number(color.rgba(), 16); }
    Q_INVOKABLE QString formatDistanceKm(double km) const;
    // formatRate of a figure rounded half away from zero (an animated rate).
    Q_INVOKABLE QString formatRate(double bytesPerSecond) const;

signals:
    void fakeIpChanged();
    void localeChanged();

private slots:
    void onLocaleChanged();

private:
    void followLocale();
    AppFlavor m_flavor;
    Clock *m_clock;
    LinkOpener *m_links;
    QPointer<QObject> m_translator;
    Theme m_theme;
    Motion m_motion;
    SnackBar m_snack;
    Ticker m_ticker;
    FrameClock m_frames;
};

} // namespace lumaris::app
