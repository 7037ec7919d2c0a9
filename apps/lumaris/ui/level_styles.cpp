/*
 * Maps a diagnostics level to an icon and three colours, and offers the result to QML as property
 * maps. The icon comes from the level's style and the colours from the given theme, except for
 * warnings, which use a separate scheme at that theme's brightness. A change in the theme is
 * passed on as one signal, on which QML reads the maps again.
 */
#include "level_styles.h"

namespace lumaris::app {
namespace {

// Made once and kept: the warning scheme never changes with the app's theme
// beyond its brightness, and both brightnesses are made with it.
const Theme &warningScheme()
{
    static const Theme scheme{QColor::fromRgb(kWarningSeed)};
    return scheme;
}

} // namespace

LevelColours levelColours(const Theme &theme, DiagLevel level)
{
    const LevelStyle style = levelStyle(level);
    const bool dark = theme.isDark();
    switch (level) {
    case DiagLevel::ok:
        return {style.icon, theme.primary(), theme.primaryContainer(), theme.onPrimaryContainer()};
    case DiagLevel::info:
        return {style.icon, theme.secondary(), theme.secondaryContainer(), theme.onSecondaryContainer()};
    case DiagLevel::warn: {
        const Theme &w = warningScheme();
        return {style.icon, w.role_(Theme::Primary, dark), w.role_(Theme::PrimaryContainer, dark),
                w.role_(Theme::OnPrimaryContainer, dark)};
    }
    // Leaves the switch for the return below, which also gives a value outside the enum a result.
    case DiagLevel::error:
        break;
    }
    return {style.icon, theme.error(), theme.errorContainer(), theme.onErrorContainer()};
}

void LevelStyles::setTheme(Theme *theme)
{
    if (theme == m_theme)
        return;
    // Without this, the old theme's changes would still be passed on.
    if (m_theme)
        disconnect(m_theme, nullptr, this, nullptr);
    m_theme = theme;
    if (theme)
        connect(theme, &Theme::changed, this, &LevelStyles::changed);
    emit changed();
}

QVariantMap LevelStyles::of(DiagLevel level) const
{
    // Also the case after the theme is destroyed, since the QPointer then reads as null.
    if (!m_theme)
        return {};
    const LevelColours c = levelColours(*m_theme, level);
    return {{QStringLiteral("icon"), c.icon},
            {QStringLiteral("accent"), c.accent},
            {QStringLiteral("container"), c.container},
            {QStringLiteral("onContainer"), c.onContainer}};
}

} // namespace lumaris::app
