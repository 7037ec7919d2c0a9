#pragma once
// Small pieces the screens share: the reduce-motion value, the 4 s snack
// bar, the one-second ticker of the connection timer (all on the app's
// Clock, not QML timers), icon glyphs, and the home screen's two slots for
// the automation server.

#include "formatters.h"

#include <lumaris_api/server_catalog.h>
#include <lumaris_base/clock.h>

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QTimer>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace lumaris::app {

// Points a view model's `member` at `source` and follows the source's
// `signal` with `slot`, dropping the old source's connections. Answers false
// when the member already pointed there (nothing to rebuild).
template <class Owner, class Member, class Source, class Signal, class Slot>
bool followSource(Owner *owner, Member &member, Source *source, Signal signal, Slot slot)
{
    if (source == member)
        return false;
    if (member)
        QObject::disconnect(member, nullptr, owner, nullptr);
    member = source;
    if (source)
        QObject::connect(source, signal, owner, slot);
    return true;
}

enum class MotionPart { aurora, orb };

// `reduceMotionSetting` ("off", "on", "aurora", "orb") and the platform's
// request to disable animations.
class Motion : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the app root hands it out")
    Q_PROPERTY(QString setting READ setting WRITE setSetting NOTIFY changed)
    Q_PROPERTY(bool reduced READ reduced NOTIFY changed)
    Q_PROPERTY(bool orbReduced READ orbReduced NOTIFY changed)
    Q_PROPERTY(bool auroraReduced READ auroraReduced NOTIFY changed)
public:
    using QObject::QObject;
    QString setting() const { return m_setting; }
    void setSetting(const QString &value);
    void setPlatformDisablesAnimations(bool on);
    bool isReduced(std::optional<MotionPart> part = std::nullopt) const;
    bool reduced() const { return isReduced(); }
    bool orbReduced() const { return isReduced(MotionPart::orb); }
    bool auroraReduced() const { return isReduced(MotionPart::aurora); }
signals:
    void changed();

private:
    QString m_setting = QStringLiteral("off");
    bool m_platform = false;
};

// One snack bar at a time, 4 s, replacing the one on screen.
class SnackBar : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the app root hands it out")
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
public:
    static constexpr Duration kShownFor = std::chrono::seconds(4);
    explicit SnackBar(Clock &clock, QObject *parent = nullptr) : QObject(parent), m_clock(&clock) {}
    QString text() const { return m_text; }
    bool shown() const { return m_shown; }
    Q_INVOKABLE void show(const QString &text);
    Q_INVOKABLE void hide();
signals:
    void changed();

private:
    Clock *m_clock;
    QString m_text;
    bool m_shown = false;
    TimerHandle m_timer;
};

// The present time, renewed every second while at least one view holds it.
class Ticker : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the app root hands it out")
    Q_PROPERTY(double nowMs READ nowMs NOTIFY ticked)
public:
    static constexpr Duration kPeriod = std::chrono::seconds(1);
    explicit Ticker(Clock &clock, QObject *parent = nullptr) : QObject(parent), m_clock(&clock) {}
    double nowMs() const { return double(m_clock->now().millis()); }
    Q_INVOKABLE void hold();
    Q_INVOKABLE void release();
    Q_INVOKABLE QString elapsedSince(double startMs) const;
    int holders() const { return m_holders; }
signals:
    void ticked();

private:
    Clock *m_clock;
    int m_holders = 0;
    TimerHandle m_timer;
};

// How the frames of the screens' motion are paced.
enum class FramePace {
    // On every frame the window draws: where a GPU draws, at the display's rate.
    display,
    // On a timer of the clock's own: the software renderer draws a frame only
    // when something changed, and only where it changed, all on the CPU.
    timer,
};

// The pace for the renderer that draws the windows.
FramePace framePaceOfScene();

// The frames of the screens' continuous motion (the orb's pulse and spinner,
// the glow's drift, the counting rate figures): one tick per frame while at
// least one part holds it, with the seconds since the previous tick; with
// no holder nothing ticks.
//
// Where the software renderer draws, a tick comes kTimerInterval apart: a
// small part that moves (the orb, a rate figure) repaints only its own
// rectangle, at a pace that reads as motion. The glow fills the window, so
// each of its steps repaints all of it: it steps at driftStep, which grows
// with the window's area so that a large window costs what the default one
// does. Where a GPU draws, every part moves on every frame.
class FrameClock : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the app root hands it out")
public:
    // 30 ticks a second: well above the 24 at which the orb's pulse reads as
    // motion, and a late tick on a busy machine still leaves it there.
    static constexpr int kTimerInterval = 33;
    // The glow's steps at the default window's area, without a GPU: a drift
    // of 24 s moves little in a quarter of a second.
    static constexpr double kDriftStep = 0.25;
    static constexpr double kDefaultArea = 1180.0 * 860.0;
    // The pace is asked when the clock first starts (the renderer is chosen
    // just before the first window is made, after the screens' objects).
    explicit FrameClock(std::function<FramePace()> pace = framePaceOfScene, QObject *parent = nullptr);
    ~FrameClock() override;
    Q_INVOKABLE void hold();
    Q_INVOKABLE void release();
    int holders() const { return m_holders; }
    FramePace pace();
    // The seconds between two steps of the glow on a view of `area` logical
    // pixels: 0 (every tick) where a GPU draws.
    Q_INVOKABLE double driftStep(double area);
signals:
    void ticked(double seconds);

private:
    class DisplayFrames;
    void tick(double seconds);
    std::function<FramePace()> m_askPace;
    std::optional<FramePace> m_pace;
    QTimer m_timer;
    QElapsedTimer m_since;
    std::unique_ptr<DisplayFrames> m_display;
    int m_holders = 0;
};

// Glyphs of the icon font by icon name; empty for an unknown name.
class Icons : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString family READ family CONSTANT)
public:
    using QObject::QObject;
    static constexpr auto kFontFile = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";
    // Registers the icon font with the application; false when it is missing.
    static bool loadFont();
    QString family() const;
    Q_INVOKABLE static QString glyph(const QString &name);
};

// The mounted home screen's tap-country and quick-connect handlers; each
// slot holds its owner so that a screen clears only its own.
class ScreenHandles : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the app")
public:
    using TapCountry = std::function<QCoro::Task<>(api::CountryInfo)>;
    using QuickConnect = std::function<QCoro::Task<>()>;
    using QObject::QObject;

    void set(const QObject *owner, TapCountry tap, QuickConnect quick);
    void clear(const QObject *owner);
    const TapCountry &tapCountry() const { return m_tap; }
    const QuickConnect &quickConnect() const { return m_quick; }

private:
    const QObject *m_tapOwner = nullptr;
    const QObject *m_quickOwner = nullptr;
    TapCountry m_tap;
    QuickConnect m_quick;
};

} // namespace lumaris::app

namespace lumaris::app {

// The screens' geometry, for QML bindings.
class ScreenGeometry : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // Whether the windows are drawn by the software renderer (chosen once,
    // before the first window; see scene_renderer.h).
    Q_PROPERTY(bool softwareScene READ softwareScene CONSTANT)
public:
    using QObject::QObject;
    static bool softwareScene();
    Q_INVOKABLE static int countryColumns(double width);
    Q_INVOKABLE static double detailTileWidth(double width);
    Q_INVOKABLE static double wideOrbSize(double columnHeight);
    // The entrance curve cubic(0.16, 1, 0.3, 1).
    Q_INVOKABLE static double ease(double x);
    // The rate figures' curve cubic(0.215, 0.61, 0.355, 1).
    Q_INVOKABLE static double rateEase(double x);
};

} // namespace lumaris::app
