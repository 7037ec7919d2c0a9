import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumaris

// A centred column: a large icon, a title, an optional subtitle and action.
ColumnLayout {
    id: panel
    required property Theme theme
    property string icon
    property string title
    property string subtitle
    default property alias action: actionSlot.data
    spacing: 8

    Icon { Layout.alignment: Qt.AlignHCenter; name: panel.icon; size: 48; color: panel.theme.onSurfaceVariant }
    // The texts take the panel's width (at most 520) and wrap inside it.
    PlainLabel {
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.maximumWidth: 520
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: panel.title
        font.pixelSize: 20
        color: panel.theme.onSurface
    }
    PlainLabel {
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.maximumWidth: 520
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        objectName: panel.objectName !== "" ? panel.objectName + "-message" : ""
        visible: panel.subtitle !== ""
        text: panel.subtitle
        color: panel.theme.onSurfaceVariant
    }
    Item { id: actionSlot; Layout.alignment: Qt.AlignHCenter; implicitWidth: childrenRect.width; implicitHeight: childrenRect.height }
}
