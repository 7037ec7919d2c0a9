import QtQuick
import QtQuick.Controls
import Lumaris

// A text field drawn in the scheme's colours: a filled surface with an
// outline that turns to the primary colour while the field has the focus
// (the toolkit's own field in a dialog is drawn white in the dark scheme).
TextField {
    id: field
    required property Theme theme
    color: theme.onSurface
    placeholderTextColor: theme.onSurfaceVariant
    selectionColor: theme.primary
    selectedTextColor: theme.onPrimary
    leftPadding: 12
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
    background: Rectangle {
        implicitHeight: 44
        radius: 6
        color: field.theme.surfaceContainerHighest
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? field.theme.primary : field.theme.outline
    }
}
