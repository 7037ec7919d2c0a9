import QtQuick
import QtQuick.Controls
import Lumaris

// A text button: the label (and an optional icon) in the primary colour on
// whatever it stands on, a tint while pressed or hovered.
Button {
    id: button
    required property Theme theme
    property string iconName
    property color ink: theme.primary
    readonly property color shownInk: enabled ? ink : theme.alpha(theme.onSurface, 0.38)
    flat: true
    topInset: 0
    bottomInset: 0
    leftInset: 0
    rightInset: 0
    implicitHeight: 40
    leftPadding: 12
    rightPadding: 12
    font.weight: Font.Medium
    font.pixelSize: 14
    Accessible.name: text

    background: Rectangle {
        radius: height / 2
        color: button.ink
        opacity: !button.enabled ? 0 : button.down ? 0.14 : button.hovered ? 0.08 : 0
    }
    // The size comes from the parts' own sizes; the label is cut only when
    // the button is given less room than that.
    contentItem: Item {
        implicitWidth: (button.iconName !== "" ? 26 : 0) + label.implicitWidth
        implicitHeight: Math.max(20, row.implicitHeight)
        Row {
            id: row
            anchors.verticalCenter: parent.verticalCenter
            x: Math.max(0, (parent.width - width) / 2)
            spacing: 8
            Icon {
                visible: button.iconName !== ""
                anchors.verticalCenter: parent.verticalCenter
                name: button.iconName
                size: 18
                color: button.shownInk
            }
            PlainLabel {
                id: label
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(0, Math.min(implicitWidth, button.availableWidth - (button.iconName !== "" ? 26 : 0)))
                text: button.text
                font: button.font
                elide: Text.ElideRight
                color: button.shownInk
            }
        }
    }
}
