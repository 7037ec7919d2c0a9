import QtQuick
import QtQuick.Controls
import Lumaris

// The one snack bar at the bottom of the window; its 4 s run on the app clock.
Rectangle {
    id: bar
    required property SnackBar snack
    required property Theme theme
    objectName: "snack-bar"
    parent: Overlay.overlay
    z: 1000
    visible: snack.shown
    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.bottomMargin: 24
    width: Math.min(560, text.implicitWidth + 40)
    height: text.implicitHeight + 28
    radius: 6
    color: theme.dark ? "#E6E9E8" : "#2E3231"

    PlainLabel {
        id: text
        objectName: "snack-text"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, 520)
        wrapMode: Text.Wrap
        text: bar.snack.text
        color: bar.theme.dark ? "#1A1C1C" : "#F0F3F2"
    }
}
