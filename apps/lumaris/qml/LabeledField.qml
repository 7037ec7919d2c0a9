import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumaris

// A text field with its label above it: the label stays when the field
// holds text (the toolkit's placeholder would go away).
ColumnLayout {
    id: labeled
    required property Theme theme
    property string label
    property alias field: field
    property alias text: field.text
    spacing: 2

    PlainLabel {
        text: labeled.label
        font.pixelSize: 12
        color: field.activeFocus ? labeled.theme.primary : labeled.theme.onSurfaceVariant
        Accessible.ignored: true
    }
    AppTextField {
        id: field
        theme: labeled.theme
        Layout.fillWidth: true
        Accessible.name: labeled.label
    }
}
