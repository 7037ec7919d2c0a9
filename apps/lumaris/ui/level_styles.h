#pragma once
// The icon and colours of each diagnostics level in the current scheme, for
// the diagnostics screen and the DNS-policy dialog: ok in the primary
// colours, info in the secondary ones, warn in the primary colours of a
// warning scheme made from its own seed colour, error in the error colours.

#include "theme.h"

#include "diagnostics/diagnostics.h"

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace lumaris::app {

struct LevelColours {
    QString icon;
    QColor accent;
    QColor container;
    QColor onContainer;
};

// The level's icon and colours in the scheme of `theme`.
LevelColours levelColours(const Theme &theme, DiagLevel level);

class LevelStyles : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumaris::app::Theme *theme READ theme WRITE setTheme NOTIFY changed)
    // {icon, accent, container, onContainer} of each level.
    Q_PROPERTY(QVariantMap ok READ ok NOTIFY changed)
    Q_PROPERTY(QVariantMap info READ info NOTIFY changed)
    Q_PROPERTY(QVariantMap warn READ warn NOTIFY changed)
    Q_PROPERTY(QVariantMap error READ error NOTIFY changed)
public:
    using QObject::QObject;
    Theme *theme() const { return m_theme; }
    void setTheme(Theme *theme);
    QVariantMap ok() const { return of(DiagLevel::ok); }
    QVariantMap info() const { return of(DiagLevel::info); }
    QVariantMap warn() const { return of(DiagLevel::warn); }
    QVariantMap error() const { return of(DiagLevel::error); }
    QVariantMap of(DiagLevel level) const;

signals:
    void changed();

private:
    QPointer<Theme> m_theme;
};

} // namespace lumaris::app
