import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lumaris

// A dialog of the app: a raised surface with an outline above a dimmed
// page, a plain-text heading, the scheme's own colours for its fields and
// check boxes; it takes the keyboard focus and Escape or a tap outside
// closes it (unless the dialog says otherwise).
Dialog {
    id: dialog
    required property Theme theme
    // The title: it may hold a name from outside, so plain text.
    property string heading
    parent: Overlay.overlay
    modal: true
    focus: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 440, 440)
    padding: 24
    topPadding: heading !== "" ? 8 : 24
    bottomPadding: 8

    Material.theme: theme.dark ? Material.Dark : Material.Light
    Material.primary: theme.primary
    Material.accent: theme.primary
    Material.background: theme.surfaceContainerHigh
    Material.foreground: theme.onSurface

    Overlay.modal: Rectangle { color: dialog.theme.alpha(dialog.theme.scrim, dialog.theme.dark ? 0.6 : 0.45) }
    background: Rectangle {
        color: dialog.theme.surfaceContainerHigh
        radius: 24
        border.color: dialog.theme.outlineVariant
        border.width: 1
    }
    // The heading takes the dialog's width and gives back only its height:
    // an elided label's own width would feed back into the dialog's size.
    header: Item {
        visible: dialog.heading !== ""
        implicitHeight: title.implicitHeight
        PlainLabel {
            id: title
            width: parent.width
            text: dialog.heading
            elide: Text.ElideRight
            padding: 24
            bottomPadding: 8
            font.pixelSize: 20
            color: dialog.theme.onSurface
            Accessible.role: Accessible.Heading
        }
    }
}
