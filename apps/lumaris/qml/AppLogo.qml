import QtQuick
import Lumaris

// The logo at a given height; on a near-white plate in the dark theme.
Item {
    id: logo
    required property Theme theme
    property real logoHeight: 34
    property string label
    implicitHeight: logoHeight
    implicitWidth: image.paintedWidth > 0 ? image.paintedWidth + (theme.dark ? 12 : 0) : logoHeight * 4
    Accessible.name: label
    Accessible.role: Accessible.Graphic

    Rectangle {
        anchors.fill: parent
        anchors.margins: -4
        radius: 8
        color: "#F4F7F6"
        visible: logo.theme.dark
    }
    Image {
        id: image
        anchors.centerIn: parent
        height: logo.logoHeight
        fillMode: Image.PreserveAspectFit
        source: "qrc:/assets/brand/lumaris-logo.webp"
        sourceSize.height: logo.logoHeight * 2
        smooth: true
    }
}
