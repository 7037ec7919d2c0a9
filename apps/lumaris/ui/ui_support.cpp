/*
 * Implements the shared state behind the screens' motion, messages, timers, icons and geometry.
 * Ticker and FrameClock count their holders: the first hold starts the timer or animation and the
 * last release stops it, so each hold needs one matching release. FrameClock picks its source of
 * ticks from the renderer, either a precise timer or Qt's animation driver, and both end in the
 * same signal carrying the elapsed seconds. The snack bar and the ticker run on the app's Clock
 * instead.
 */
#include "ui_support.h"

#include "scene_renderer.h"

#include <algorithm>
#include <cmath>

#include <QAbstractAnimation>
#include <QFontDatabase>
#include <QHash>

namespace lumaris::app {

void Motion::setSetting(const QString &value)
{
    if (value == m_setting)
        return;
    m_setting = value;
    emit changed();
}

void Motion::setPlatformDisablesAnimations(bool on)
{
    if (on == m_platform)
        return;
    m_platform = on;
    emit changed();
}

// The "on" setting or the platform's request reduces everything. A setting that names one part
// reduces that part alone: with "orb", orbReduced() is true while reduced(), which passes no part,
// is false.
bool Motion::isReduced(std::optional<MotionPart> part) const
{
    if (m_setting == QLatin1String("on") || m_platform)
        return true;
    if (part == MotionPart::aurora)
        return m_setting == QLatin1String("aurora");
    if (part == MotionPart::orb)
        return m_setting == QLatin1String("orb");
    return false;
}

void SnackBar::show(const QString &text)
{
    // The earlier countdown is cancelled so that it cannot hide the new text. With one message
    // shown at 0 s and another at 3 s, the second stays until 7 s instead of vanishing at 4 s.
    m_timer.cancel();
    m_text = text;
    m_shown = true;
    emit changed();
    m_timer = m_clock->schedule(kShownFor, [this]() { hide(); });
}

void SnackBar::hide()
{
    m_timer.cancel();
    // Hiding a bar that is already hidden emits nothing. The text is kept when the bar hides; only
    // the shown flag changes.
    if (!m_shown)
        return;
    m_shown = false;
    emit changed();
}

void Ticker::hold()
{
    if (m_holders++ == 0)
        m_timer = m_clock->schedulePeriodic(kPeriod, [this]() { emit ticked(); });
}

void Ticker::release()
{
    // A surplus release is ignored. If the count fell to -1, the next hold() would not see 0 and
    // would start no timer.
    if (m_holders == 0)
        return;
    if (--m_holders == 0)
        m_timer.cancel();
}

QString Ticker::elapsedSince(double startMs) const
{
    return formatElapsed(m_clock->now() - Instant::fromMillis(qint64(startMs)));
}

// Ticks on every advance of the animation driver: where a GPU draws, the
// render loop advances it once per frame, at the display's rate.
class FrameClock::DisplayFrames final : public QAbstractAnimation {
public:
    explicit DisplayFrames(FrameClock &clock) : m_clock(&clock) {}
    // A duration of -1 tells Qt that the length is undefined, so the animation runs until it is
    // stopped.
    int duration() const override { return -1; }

protected:
    void updateCurrentTime(int ms) override
    {
        // Time that has not advanced gives no tick, so listeners never receive a zero or negative
        // step. Going from 16 ms to 33 ms sends 0.017 s.
        if (ms <= m_last)
            return;
        const int since = ms - m_last;
        m_last = ms;
        m_clock->tick(double(since) / 1000.0);
    }
    void updateState(State now, State) override
    {
        // A new run counts from 0 again, so the last time must as well. Left at 5000, it would
        // swallow every tick in the first five seconds of the next run.
        if (now == Stopped)
            m_last = 0;
    }

private:
    FrameClock *m_clock;
    int m_last = 0;
};

FramePace framePaceOfScene() { return isSoftwareScene() ? FramePace::timer : FramePace::display; }

FrameClock::FrameClock(std::function<FramePace()> pace, QObject *parent) : QObject(parent), m_askPace(std::move(pace))
{
    m_timer.setInterval(kTimerInterval);
    m_timer.setTimerType(Qt::PreciseTimer);
    // restart() returns the milliseconds since the previous tick and begins the next measurement,
    // so a late tick reports its real length: 50 ms gives 0.05 s, not the nominal 0.033 s.
    connect(&m_timer, &QTimer::timeout, this, [this] { tick(double(m_since.restart()) / 1000.0); });
}

// Defined here because destroying the unique_ptr needs the complete DisplayFrames type, which the
// header only declares.
FrameClock::~FrameClock() = default;

FramePace FrameClock::pace()
{
    // The answer is kept for the clock's lifetime, so hold() and release() work on the same
    // source. driftStep() may also be the first to ask, and must therefore not be called before
    // the renderer is chosen.
    if (!m_pace)
        m_pace = m_askPace();
    return *m_pace;
}

void FrameClock::hold()
{
    if (m_holders++ > 0)
        return;
    if (pace() == FramePace::timer) {
        // The measurement starts afresh with the timer, so the time spent without holders is not
        // counted in the first tick.
        m_since.start();
        m_timer.start();
        return;
    }
    if (!m_display)
        m_display = std::make_unique<DisplayFrames>(*this);
    m_display->start();
}

void FrameClock::release()
{
    if (m_holders == 0)
        return;
    if (--m_holders > 0)
        return;
    // Stopping a timer that is not running has no effect, so the pace need not be asked here.
    m_timer.stop();
    if (m_display)
        m_display->stop();
}

double FrameClock::driftStep(double area)
{
    if (pace() == FramePace::display)
        return 0;
    // The default area is 1180 x 860 = 1,014,800. A view of twice that area steps every 0.5 s,
    // while a smaller one stays at 0.25 s.
    return kDriftStep * std::max(1.0, area / kDefaultArea);
}

void FrameClock::tick(double seconds) { emit ticked(seconds); }

bool Icons::loadFont()
{
    // The static makes the registration happen once; later calls repeat the first result,
    // including a failure, which Qt reports as -1.
    static const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kFontFile));
    return id >= 0;
}

QString Icons::family() const { return QStringLiteral("Material Icons"); }

QString Icons::glyph(const QString &name)
{
    // The icon font's code points of the icons the screens use.
    static const QHash<QString, char16_t> kGlyphs{
        {"vpn_key", 0xe0da}, {"insights", 0xf092}, {"health_and_safety", 0xe1d5}, {"support_agent", 0xf0e2},
        {"devices", 0xe1b1}, {"timelapse", 0xe422}, {"visibility_off", 0xe8f5}, {"lock", 0xe897},
        {"remove_moderator", 0xe9d4}, {"bolt", 0xea0b}, {"verified_user", 0xe8e8}, {"travel_explore", 0xe2db},
        {"wifi_off", 0xe648}, {"lightbulb", 0xe0f0}, {"refresh", 0xe5d5}, {"close", 0xe5cd}, {"block", 0xe14b},
        {"system_update", 0xe62a}, {"content_copy", 0xe14d}, {"open_in_new", 0xe89e},
        {"power_settings_new", 0xe8ac}, {"cloud_off", 0xe2c1}, {"search_off", 0xea76}, {"star", 0xe838},
        {"star_border", 0xe83a}, {"sort", 0xe164}, {"view_agenda", 0xe8e9}, {"check", 0xe5ca}, {"menu", 0xe5d2},
        {"bug_report", 0xe868}, {"article", 0xef42}, {"arrow_downward", 0xe5db}, {"arrow_upward", 0xe5d8},
        {"swap_vert", 0xe8d5}, {"dns", 0xe875}, {"place", 0xe55f}, {"router", 0xe328},
        {"format_list_numbered", 0xe242}, {"gpp_good", 0xf013}, {"gpp_maybe", 0xf014}, {"gpp_bad", 0xf012},
        {"lan", 0xeb2f}, {"device_hub", 0xe335}, {"sync", 0xe627}, {"error_outline", 0xe001},
        {"verified", 0xef76}, {"key", 0xe73c}, {"shield", 0xe9e0}, {"search", 0xe8b6}, {"public", 0xe80b},
        {"check_box", 0xe834}, {"check_box_outline_blank", 0xe835}, {"info", 0xe88e},
        {"delete_sweep", 0xe16c}, {"filter_alt_off", 0xeb32}, {"bar_chart", 0xe26b},
        {"add", 0xe145}, {"more_vert", 0xe5d4}, {"file_open", 0xeaf3}, {"content_paste", 0xe14f},
        {"password", 0xf042}, {"save", 0xe161}, {"arrow_back", 0xe5c4},
        {"send", 0xe163}, {"delete", 0xe872}, {"attach_file", 0xe226},
        {"expand_less", 0xe5ce}, {"expand_more", 0xe5cf}, {"confirmation_number", 0xe638},
        {"check_circle", 0xe86c}, {"build", 0xe869}, {"notifications", 0xe7f4}, {"warning", 0xe002},
        {"error", 0xe000},
        {"assignment_late", 0xe85f}, {"star_outline", 0xf06f}, {"autorenew", 0xe863}, {"fingerprint", 0xe90d},
        {"cleaning_services", 0xf0ff}, {"data_usage", 0xe1af}, {"key_off", 0xeb84},
        {"delete_outline", 0xe92e}, {"receipt_long", 0xef6e}, {"play_arrow", 0xe037}, {"copy_all", 0xe2ec}};
    const auto it = kGlyphs.constFind(name);
    return it == kGlyphs.cend() ? QString() : QString(QChar(*it));
}

void ScreenHandles::set(const QObject *owner, TapCountry tap, QuickConnect quick)
{
    // The newest caller takes both slots, whoever held them before.
    m_tapOwner = m_quickOwner = owner;
    m_tap = std::move(tap);
    m_quick = std::move(quick);
}

void ScreenHandles::clear(const QObject *owner)
{
    // The owner is only compared, never dereferenced. If a new screen has called set() before the
    // old one calls clear(), the old owner no longer matches and the new handlers stay.
    if (m_tapOwner == owner) {
        m_tap = nullptr;
        m_tapOwner = nullptr;
    }
    if (m_quickOwner == owner) {
        m_quick = nullptr;
        m_quickOwner = nullptr;
    }
}

} // namespace lumaris::app

#include "countries/country_sections.h"
#include "ui/painters.h"
#include "ui/vpn_screen.h"

namespace lumaris::app {

int ScreenGeometry::countryColumns(double width) { return countryGridColumns(width); }
// The app:: qualifier is needed: without it the name would find this member itself and recurse
// without end.
double ScreenGeometry::detailTileWidth(double width) { return app::detailTileWidth(width); }
double ScreenGeometry::wideOrbSize(double columnHeight) { return app::wideOrbSize(columnHeight); }
bool ScreenGeometry::softwareScene() { return isSoftwareScene(); }

double ScreenGeometry::ease(double x) { return cubicEase(0.16, 1, 0.3, 1, x); }
double ScreenGeometry::rateEase(double x) { return cubicEase(0.215, 0.61, 0.355, 1, x); }

} // namespace lumaris::app
