/*
 * Derives a light and a dark colour table from one seed colour, and measures how readable the
 * resulting pairs are. The seed is converted to lightness, chroma and hue, each palette fixes a
 * hue and a chroma, and toneColor() turns a tone into an sRGB colour for each role. Both tables
 * are filled in the constructor, so switching the scheme only flips a flag and emits a signal. The
 * pair functions look up roles in either table, blend faded text onto its background and compute
 * the contrast. followDesktopColorScheme() feeds the flag from the desktop portal, first by a
 * query and then by its change signal.
 */
#include "theme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lumaris::app {
namespace {

// D65 white.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;
// The point where the cube root curve of Lab passes into a straight line. labF() compares with its
// cube, about 0.008856, because it works on the input side; labFInv() compares with kEps itself.
// Both branches meet at 6/29, since 2/29 + 4/29 gives the same value.
constexpr double kEps = 6.0 / 29.0;

// Removes the sRGB transfer curve from a channel in 0..1; gammaOf() puts it back. Matrices and
// luminance need the linear values.
double linearOf(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double gammaOf(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }
double labF(double t) { return t > kEps * kEps * kEps ? std::cbrt(t) : t / (3 * kEps * kEps) + 4.0 / 29.0; }
double labFInv(double t) { return t > kEps ? t * t * t : 3 * kEps * kEps * (t - 4.0 / 29.0); }

struct Rgb {
    double r, g, b;
    bool inGamut() const
    {
        // Allows for rounding, so that a colour on the very edge does not count as outside.
        // toneColor() clamps the tiny excess away.
        constexpr double tol = 1e-9;
        return r >= -tol && r <= 1 + tol && g >= -tol && g <= 1 + tol && b >= -tol && b <= 1 + tol;
    }
};

// Linear-light sRGB of an LCh colour (may be out of gamut).
Rgb linearRgbOf(double l, double c, double hDeg)
{
    // Runs lchOf() backwards: hue and chroma to a and b, then to XYZ, then to linear RGB. For l =
    // 40, fy is 56/116 and y about 0.1125. The matrix is the inverse of the one in lchOf(), so the
    // two must be changed together.
    const double h = hDeg * std::numbers::pi / 180;
    const double a = c * std::cos(h), b = c * std::sin(h);
    const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
    const double x = kXn * labFInv(fx), y = kYn * labFInv(fy), z = kZn * labFInv(fz);
    return {3.2404542 * x - 1.5371385 * y - 0.4985314 * z, -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
            0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
}

// Relative luminance as the contrast formula wants it. The weights add up to 1, so black gives 0
// and white 1. The colour's alpha is ignored.
double luminance(const QColor &c)
{
    return 0.2126 * linearOf(c.redF()) + 0.7152 * linearOf(c.greenF()) + 0.0722 * linearOf(c.blueF());
}

// A palette: one hue and chroma, any tone.
struct Palette {
    double hue;
    double chroma;
    // The chroma is an upper limit: toneColor() lowers it at tones where sRGB cannot show that
    // much.
    QColor at(double tone) const { return toneColor(hue, chroma, tone); }
};

} // namespace

Lch lchOf(const QColor &srgb)
{
    const double r = linearOf(srgb.redF()), g = linearOf(srgb.greenF()), b = linearOf(srgb.blueF());
    const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
    const double fx = labF(x / kXn), fy = labF(y / kYn), fz = labF(z / kZn);
    const double l = 116 * fy - 16, a = 500 * (fx - fy), bb = 200 * (fy - fz);
    // atan2 answers from -180 to 180 degrees; negative angles are moved up, so -90 becomes 270.
    // For a grey, a and b are close to zero and the hue carries no meaning.
    double h = std::atan2(bb, a) * 180 / std::numbers::pi;
    if (h < 0)
        h += 360;
    return {l, std::hypot(a, bb), h};
}

// Keeps hue and tone, and gives up chroma when the colour does not fit into sRGB. Because the tone
// survives, the lightness steps between roles, and with them the contrast, hold for any seed.
QColor toneColor(double hue, double chroma, double tone)
{
    tone = std::clamp(tone, 0.0, 100.0);
    Rgb rgb = linearRgbOf(tone, chroma, hue);
    if (!rgb.inGamut()) {
        // Bisection for the largest chroma that fits. lo starts at 0, the grey of this tone, and
        // moves only to values that passed the test, so the final colour is built from lo and not
        // from the last mid. Thirty halvings shrink a range of 70 to less than a millionth.
        double lo = 0, hi = chroma;
        for (int i = 0; i < 30; ++i) {
            const double mid = (lo + hi) / 2;
            if (linearRgbOf(tone, mid, hue).inGamut())
                lo = mid;
            else
                hi = mid;
        }
        rgb = linearRgbOf(tone, lo, hue);
    }
    const auto channel = [](double v) { return std::clamp(gammaOf(std::clamp(v, 0.0, 1.0)), 0.0, 1.0); };
    return QColor::fromRgbF(float(channel(rgb.r)), float(channel(rgb.g)), float(channel(rgb.b)));
}

double contrastRatio(const QColor &a, const QColor &b)
{
    // The lighter colour goes on top, so the order of the arguments does not matter. The result
    // runs from 1 for equal colours to 1.05 / 0.05 = 21 for black and white.
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Theme::Theme(QColor seed, QObject *parent) : QObject(parent), m_seed(seed)
{
    const Lch s = lchOf(seed);
    // The seed's hue throughout; the accents keep enough chroma to read as
    // colour, the neutrals keep a hint of the hue.
    const Palette primary{s.h, std::max(s.c, 40.0)};
    // These chromas are fixed, so a vivid seed colours the secondary and neutral roles no more
    // than a dull one does.
    const Palette secondary{s.h, 16};
    // A sixth of the circle away from the seed, wrapped round: hue 330 gives 390 and then 30.
    const Palette tertiary{std::fmod(s.h + 60, 360), 28};
    // Independent of the seed, so errors stay red under any theme colour.
    const Palette error{30, 70};
    const Palette neutral{s.h, 3};
    const Palette neutralVariant{s.h, 8};

    // Tones per role: {light, dark}.
    struct Tone {
        Role role;
        const Palette *palette;
        double light, dark;
    };
    // A role and its "On" partner take tones far apart. Tone 40 under tone 100 gives about 1.05 /
    // 0.1625 = 6.5, and tone 80 under tone 20 about 7.7. A role without a row here gets no colour
    // from the loop below, so a new role needs its entry. The palette pointers refer to locals and
    // are used only inside this constructor.
    const Tone tones[] = {
        {Primary, &primary, 40, 80},           {OnPrimary, &primary, 100, 20},
        {PrimaryContainer, &primary, 90, 30},  {OnPrimaryContainer, &primary, 10, 90},
        {Secondary, &secondary, 40, 80},       {OnSecondary, &secondary, 100, 20},
        {SecondaryContainer, &secondary, 90, 30}, {OnSecondaryContainer, &secondary, 10, 90},
        {Tertiary, &tertiary, 40, 80},         {OnTertiary, &tertiary, 100, 20},
        {TertiaryContainer, &tertiary, 90, 30}, {OnTertiaryContainer, &tertiary, 10, 90},
        {ErrorRole, &error, 40, 80},           {OnError, &error, 100, 20},
        {ErrorContainer, &error, 90, 30},      {OnErrorContainer, &error, 10, 90},
        {Surface, &neutral, 98, 6},            {OnSurface, &neutral, 10, 90},
        {OnSurfaceVariant, &neutralVariant, 30, 80},
        {SurfaceContainerLow, &neutral, 96, 10}, {SurfaceContainer, &neutral, 94, 12},
        {SurfaceContainerHigh, &neutral, 92, 17}, {SurfaceContainerHighest, &neutral, 90, 22},
        {Outline, &neutralVariant, 45, 60},    {OutlineVariant, &neutralVariant, 80, 30},
        {Scrim, &neutral, 0, 0},
    };
    for (const Tone &t : tones) {
        // Index 0 is the light table and index 1 the dark one, as role_() reads them.
        m_roles[0][t.role] = t.palette->at(t.light);
        m_roles[1][t.role] = t.palette->at(t.dark);
    }
}

void Theme::setDark(bool dark)
{
    // Without a real change there is no signal, so repeated reports from the desktop cause no
    // repaint.
    if (dark == m_dark)
        return;
    m_dark = dark;
    emit changed();
}

QColor Theme::role_(Role role, bool dark) const { return m_roles[dark ? 1 : 0][role]; }

QColor Theme::alpha(const QColor &color, double opacity) const
{
    QColor c = color;
    // The opacity replaces the colour's own alpha and is not multiplied with it.
    c.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return c;
}

// Gives the opaque colour seen when text at this opacity lies on the background. It mixes the
// encoded channel values, not linear light: 0.1 over 0.9 at 0.78 gives 0.078 + 0.198 = 0.276.
QColor blend(const QColor &text, double alpha, const QColor &background)
{
    const auto mix = [alpha](double t, double b) { return t * alpha + b * (1 - alpha); };
    return QColor::fromRgbF(float(mix(text.redF(), background.redF())), float(mix(text.greenF(), background.greenF())),
                            float(mix(text.blueF(), background.blueF())));
}

const QList<ReadingPair> &readingPairs()
{
    // Muted texts are drawn at these opacities of their foreground.
    constexpr double kMuted = 0.78;
    // Lower opacity pulls the text towards its background and costs contrast, so raising these
    // values here without drawing the text that way would make the measured ratio too good.
    constexpr double kVersion = 0.72;
    // Built on the first call and kept, so the returned reference stays valid. The labels describe
    // a use and are not unique: "body text on a card" stands for two backgrounds. The last two
    // values are the text's opacity and whether the lower minimum applies.
    static const QList<ReadingPair> pairs = {
        {"body text", Theme::OnSurface, Theme::Surface},
        {"body text on a card", Theme::OnSurface, Theme::SurfaceContainerLow},
        {"body text on a card", Theme::OnSurface, Theme::SurfaceContainer},
        {"body text on a dialog", Theme::OnSurface, Theme::SurfaceContainerHigh},
        {"body text on a sheet", Theme::OnSurface, Theme::SurfaceContainerHighest},
        {"secondary text", Theme::OnSurfaceVariant, Theme::Surface},
        {"secondary text on a card", Theme::OnSurfaceVariant, Theme::SurfaceContainerLow},
        {"secondary text on a card", Theme::OnSurfaceVariant, Theme::SurfaceContainer},
        {"secondary text on a dialog", Theme::OnSurfaceVariant, Theme::SurfaceContainerHigh},
        {"secondary text on a sheet", Theme::OnSurfaceVariant, Theme::SurfaceContainerHighest},
        {"filled button", Theme::OnPrimary, Theme::Primary},
        {"tonal button, uptime badge, offer banner", Theme::OnSecondaryContainer, Theme::SecondaryContainer},
        {"text button, link, section title", Theme::Primary, Theme::Surface},
        {"text button on a card", Theme::Primary, Theme::SurfaceContainerLow},
        {"text button on a dialog", Theme::Primary, Theme::SurfaceContainerHigh},
        {"text button in the panel", Theme::Primary, Theme::SurfaceContainerHigh},
        {"favourites title, offline status", Theme::Tertiary, Theme::Surface},
        {"error text", Theme::ErrorRole, Theme::Surface},
        {"error text on a dialog", Theme::ErrorRole, Theme::SurfaceContainerHigh},
        {"disconnect button, mandatory banner", Theme::OnErrorContainer, Theme::ErrorContainer},
        {"protected panel, sent card, selected row", Theme::OnPrimaryContainer, Theme::PrimaryContainer},
        {"connecting panel, required banner", Theme::OnTertiaryContainer, Theme::TertiaryContainer},
        {"disconnecting panel", Theme::OnSurface, Theme::SurfaceContainerHighest},
        {"idle panel", Theme::OnSurface, Theme::SurfaceContainerHigh},
        {"idle panel, hint", Theme::OnSurface, Theme::SurfaceContainerHigh, kMuted},
        {"protected panel, hint", Theme::OnPrimaryContainer, Theme::PrimaryContainer, kMuted},
        {"connecting panel, hint", Theme::OnTertiaryContainer, Theme::TertiaryContainer, kMuted},
        {"disconnecting panel, hint", Theme::OnSurface, Theme::SurfaceContainerHighest, kMuted},
        {"idle panel, version", Theme::OnSurface, Theme::SurfaceContainerHigh, kVersion},
        {"protected panel, version", Theme::OnPrimaryContainer, Theme::PrimaryContainer, kVersion},
        {"connecting panel, version", Theme::OnTertiaryContainer, Theme::TertiaryContainer, kVersion},
        {"status chip, protected", Theme::OnPrimary, Theme::Primary},
        {"status chip, reconnecting", Theme::OnTertiary, Theme::Tertiary},
        {"status chip, stopping", Theme::Surface, Theme::Outline},
        {"error badge", Theme::OnError, Theme::ErrorRole},
        // Outlines of controls and the focus ring: 3:1 against what they sit on.
        {"focus ring", Theme::Primary, Theme::Surface, 1.0, true},
        {"focus ring on a card", Theme::Primary, Theme::SurfaceContainerLow, 1.0, true},
        {"focus ring on a dialog", Theme::Primary, Theme::SurfaceContainerHigh, 1.0, true},
        {"focus ring on a sheet", Theme::Primary, Theme::SurfaceContainerHighest, 1.0, true},
        {"focus ring in the protected panel", Theme::Primary, Theme::PrimaryContainer, 1.0, true},
        {"field and check box outline", Theme::Outline, Theme::Surface, 1.0, true},
        {"field outline on a dialog", Theme::Outline, Theme::SurfaceContainerHigh, 1.0, true},
    };
    return pairs;
}

// The scheme is a parameter, so both tables can be measured without switching the theme. The text
// is blended first, because a faded text has to be judged by the colour that is really seen.
double pairContrast(const Theme &theme, const ReadingPair &pair, bool dark)
{
    const QColor background = theme.role_(pair.background, dark);
    return contrastRatio(blend(theme.role_(pair.text, dark), pair.alpha, background), background);
}

// 4.5 applies to ordinary text. The flag selects 3, which the table uses for focus rings and
// outlines.
double pairMinimum(const ReadingPair &pair) { return pair.large ? 3.0 : 4.5; }

namespace {

constexpr auto kPortalService = "org.freedesktop.portal.Desktop";
constexpr auto kPortalPath = "/org/freedesktop/portal/desktop";
constexpr auto kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr auto kAppearance = "org.freedesktop.appearance";
constexpr auto kColorScheme = "color-scheme";
// Every other value means light here, including the 0 that toUInt() gives for something that is
// not a number.
constexpr uint kPreferDark = 1;

// Receives the portal's SettingChanged signal.
class ColorSchemeListener : public QObject {
    Q_OBJECT
public:
    // The theme is the parent and deletes the listener with itself, so m_theme cannot dangle.
    explicit ColorSchemeListener(Theme &theme) : QObject(&theme), m_theme(&theme) {}

public slots:
    void settingChanged(const QString &ns, const QString &key, const QDBusVariant &value)
    {
        // The signal reports changes of other settings too, so both namespace and key have to
        // match.
        if (ns == QLatin1String(kAppearance) && key == QLatin1String(kColorScheme))
            m_theme->setDark(value.variant().toUInt() == kPreferDark);
    }

private:
    Theme *m_theme;
};

uint unwrap(QVariant v)
{
    // Read answers a variant that may hold another variant.
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    return v.toUInt();
}

} // namespace

void followDesktopColorScheme(Theme &theme)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus the theme keeps the scheme it has.
    if (!bus.isConnected())
        return;
    QDBusMessage read = QDBusMessage::createMethodCall(QLatin1String(kPortalService), QLatin1String(kPortalPath),
                                                       QLatin1String(kSettingsInterface), QStringLiteral("Read"));
    read << QLatin1String(kAppearance) << QLatin1String(kColorScheme);
    // Blocks the calling thread for at most 500 ms. An error or a timeout leaves the scheme as it
    // is, and the change signal is still connected below.
    const QDBusMessage reply = bus.call(read, QDBus::Block, 500);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        theme.setDark(unwrap(reply.arguments().constFirst()) == kPreferDark);
    auto *listener = new ColorSchemeListener(theme);
    // The slot is matched by its text signature at run time, so it must be changed together with
    // settingChanged(). Q_OBJECT in a .cpp file is also why theme.moc is included at the end.
    bus.connect(QLatin1String(kPortalService), QLatin1String(kPortalPath), QLatin1String(kSettingsInterface),
                QStringLiteral("SettingChanged"), listener,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
}

} // namespace lumaris::app

#include "theme.moc"
