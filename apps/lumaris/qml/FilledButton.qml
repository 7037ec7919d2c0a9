import QtQuick
import QtQuick.Controls
import Lumaris

// A filled button in two theme colours (the primary ones unless told
// otherwise), its drawn surface as tall as the button: the toolkit's own
// button keeps room around its surface and picks its text colour itself,
// which does not always read on the surface it draws.
Button {
    id: button
    required property Theme theme
    property string iconName
    // The icon's and the spinner's view keys, for tests.
    property string iconKey
    property string busyKey: "busy"
    property color fill: theme.primary
    property color ink: theme.onPrimary
    // A spinner in place of the icon.
    property bool busy: false
    property real radius: Math.min(height / 2, 20)
    readonly property color shownInk: enabled ? ink : theme.alpha(theme.onSurface, 0.38)
    topInset: 0
    bottomInset: 0
    leftInset: 0
    rightInset: 0
    implicitHeight: 40
    leftPadding: 20
    rightPadding: 20
    font.weight: Font.Medium
    font.pixelSize: 14
    Accessible.name: text

    background: Rectangle {
        radius: button.radius
        color: button.enabled ? button.fill : button.theme.alpha(button.theme.onSurface, 0.12)
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.ink
            opacity: !button.enabled ? 0 : button.down ? 0.16 : button.hovered ? 0.08 : 0
        }
    }
    // The size comes from the parts' own sizes; the label is cut only when
    // the button is given less room than that.
    contentItem: Item {
        implicitWidth: (button.iconName !== "" || button.busy ? 26 : 0) + label.implicitWidth
        implicitHeight: Math.max(20, row.implicitHeight)
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            Icon {
                objectName: button.iconKey
                visible: button.iconName !== "" && !button.busy
                anchors.verticalCenter: parent.verticalCenter
                name: button.iconName
                size: 18
                color: button.shownInk
            }
            BusyIndicator {
                objectName: button.busyKey
                visible: button.busy
                running: visible
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: 18
                implicitHeight: 18
                padding: 0
            }
            PlainLabel {
                id: label
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(0, Math.min(implicitWidth, button.availableWidth - (button.iconName !== "" || button.busy ? 26 : 0)))
                text: button.text
                font: button.font
                elide: Text.ElideRight
                color: button.shownInk
            }
        }
    }
}
