#pragma once
// The app's colours: every colour role of the light and the dark scheme is
// derived from one seed colour with perceptual tones (CIE LCh, D65): a role
// keeps its palette's hue and chroma and takes the lightness its tone names,
// so text on a container stays readable in both schemes. QML binds to the
// properties; a change of scheme notifies once.

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace lumaris::app {

// A colour in CIE LCh (lightness 0..100, chroma, hue in degrees).
struct Lch {
    double l = 0;
    double c = 0;
    double h = 0;
};

Lch lchOf(const QColor &srgb);
// The sRGB colour of (hue, chroma) at lightness `tone`; chroma is reduced
// until the colour fits the sRGB gamut, the hue is kept.
QColor toneColor(double hue, double chroma, double tone);
// WCAG contrast ratio of two colours (1 to 21).
double contrastRatio(const QColor &a, const QColor &b);

class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the app root hands out its theme")
    Q_PROPERTY(bool dark READ isDark WRITE setDark NOTIFY changed)
    Q_PROPERTY(QColor seed READ seed CONSTANT)
#define LUMARIS_THEME_ROLE(name) Q_PROPERTY(QColor name READ name NOTIFY changed)
    LUMARIS_THEME_ROLE(primary)
    LUMARIS_THEME_ROLE(onPrimary)
    LUMARIS_THEME_ROLE(primaryContainer)
    LUMARIS_THEME_ROLE(onPrimaryContainer)
    LUMARIS_THEME_ROLE(secondary)
    LUMARIS_THEME_ROLE(onSecondary)
    LUMARIS_THEME_ROLE(secondaryContainer)
    LUMARIS_THEME_ROLE(onSecondaryContainer)
    LUMARIS_THEME_ROLE(tertiary)
    LUMARIS_THEME_ROLE(onTertiary)
    LUMARIS_THEME_ROLE(tertiaryContainer)
    LUMARIS_THEME_ROLE(onTertiaryContainer)
    LUMARIS_THEME_ROLE(error)
    LUMARIS_THEME_ROLE(onError)
    LUMARIS_THEME_ROLE(errorContainer)
    LUMARIS_THEME_ROLE(onErrorContainer)
    LUMARIS_THEME_ROLE(surface)
    LUMARIS_THEME_ROLE(onSurface)
    LUMARIS_THEME_ROLE(onSurfaceVariant)
    LUMARIS_THEME_ROLE(surfaceContainerLow)
    LUMARIS_THEME_ROLE(surfaceContainer)
    LUMARIS_THEME_ROLE(surfaceContainerHigh)
    LUMARIS_THEME_ROLE(surfaceContainerHighest)
    LUMARIS_THEME_ROLE(outline)
    LUMARIS_THEME_ROLE(outlineVariant)
    LUMARIS_THEME_ROLE(scrim)
#undef LUMARIS_THEME_ROLE

public:
    // The one seed colour, sRGB (47, 179, 154).
    static constexpr QRgb kSeed = qRgb(47, 179, 154);

    enum Role {
        Primary, OnPrimary, PrimaryContainer, OnPrimaryContainer,
        Secondary, OnSecondary, SecondaryContainer, OnSecondaryContainer,
        Tertiary, OnTertiary, TertiaryContainer, OnTertiaryContainer,
        ErrorRole, OnError, ErrorContainer, OnErrorContainer,
        Surface, OnSurface, OnSurfaceVariant,
        SurfaceContainerLow, SurfaceContainer, SurfaceContainerHigh, SurfaceContainerHighest,
        Outline, OutlineVariant, Scrim,
        RoleCount
    };
    Q_ENUM(Role)

    explicit Theme(QColor seed = QColor(kSeed), QObject *parent = nullptr);

    bool isDark() const { return m_dark; }
    void setDark(bool dark);
    QColor seed() const { return m_seed; }
    // A role of the current scheme, or of the given one.
    QColor role(Role role) const { return role_(role, m_dark); }
    QColor role_(Role role, bool dark) const;

    QColor primary() const { return role(Primary); }
    QColor onPrimary() const { return role(OnPrimary); }
    QColor primaryContainer() const { return role(PrimaryContainer); }
    QColor onPrimaryContainer() const { return role(OnPrimaryContainer); }
    QColor secondary() const { return role(Secondary); }
    QColor onSecondary() const { return role(OnSecondary); }
    QColor secondaryContainer() const { return role(SecondaryContainer); }
    QColor onSecondaryContainer() const { return role(OnSecondaryContainer); }
    QColor tertiary() const { return role(Tertiary); }
    QColor onTertiary() const { return role(OnTertiary); }
    QColor tertiaryContainer() const { return role(TertiaryContainer); }
    QColor onTertiaryContainer() const { return role(OnTertiaryContainer); }
    QColor error() const { return role(ErrorRole); }
    QColor onError() const { return role(OnError); }
    QColor errorContainer() const { return role(ErrorContainer); }
    QColor onErrorContainer() const { return role(OnErrorContainer); }
    QColor surface() const { return role(Surface); }
    QColor onSurface() const { return role(OnSurface); }
    QColor onSurfaceVariant() const { return role(OnSurfaceVariant); }
    QColor surfaceContainerLow() const { return role(SurfaceContainerLow); }
    QColor surfaceContainer() const { return role(SurfaceContainer); }
    QColor surfaceContainerHigh() const { return role(SurfaceContainerHigh); }
    QColor surfaceContainerHighest() const { return role(SurfaceContainerHighest); }
    QColor outline() const { return role(Outline); }
    QColor outlineVariant() const { return role(OutlineVariant); }
    QColor scrim() const { return role(Scrim); }

    // The colour with another alpha (0..1), for QML.
    Q_INVOKABLE QColor alpha(const QColor &color, double opacity) const;

signals:
    void changed();

private:
    QColor m_seed;
    bool m_dark = false;
    QColor m_roles[2][RoleCount];
};

// One pairing of a text (or a control's outline) with the colour it is drawn
// on, as the screens draw it; `alpha` is the text's opacity over the
// background. Body text must reach 4.5:1, large text (18 px, or 14 px bold)
// and the outlines of controls 3:1.
struct ReadingPair {
    const char *use;
    Theme::Role text;
    Theme::Role background;
    double alpha = 1.0;
    bool large = false;
};
// Every pairing the screens use, in both schemes.
const QList<ReadingPair> &readingPairs();
// The colour a text of `alpha` shows on `background`.
QColor blend(const QColor &text, double alpha, const QColor &background);
// The contrast a pairing reaches in one scheme, and the least it needs.
double pairContrast(const Theme &theme, const ReadingPair &pair, bool dark);
double pairMinimum(const ReadingPair &pair);

// Follows the desktop's colour-scheme setting (the freedesktop settings
// portal's "org.freedesktop.appearance" "color-scheme": 1 means dark) and
// sets the theme's scheme; light when the portal is not there.
void followDesktopColorScheme(Theme &theme);

} // namespace lumaris::app
