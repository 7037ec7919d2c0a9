import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The page of "/". For now it shows the app's name; the consent, blocked and
// home screens take its place as they arrive.
Page {
    objectName: "rootGate"

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 8

        Label {
            objectName: "appTitle"
            Layout.alignment: Qt.AlignHCenter
            text: i18n.tr("app.title")
            font.pixelSize: 40
            font.weight: Font.DemiBold
            color: Material.primary
        }
        Label {
            objectName: "appTagline"
            Layout.alignment: Qt.AlignHCenter
            text: i18n.tr("app.tagline")
            font.pixelSize: 16
            opacity: 0.7
        }
    }
}
