import QtQuick
import QtQuick.Controls
import Lumaris

// The plain-text view of the current run, its attempts, the tunnel and the
// recent runs (development builds).
Drawer {
    id: sheet
    required property VpnView vpn
    required property UiKit ui
    objectName: "details-sheet"
    edge: Qt.BottomEdge
    width: parent ? parent.width : 800
    height: parent ? parent.height * 0.8 : 600
    interactive: ui.serverDetails

    ScrollView {
        anchors { fill: parent; margins: 16 }
        Column {
            spacing: 4
            Repeater {
                model: sheet.opened ? sheet.vpn.sheetLines : []
                Item {
                    required property int index
                    required property string modelData
                    width: parent.width
                    implicitWidth: line.implicitWidth
                    implicitHeight: modelData === "-" ? 9 : line.implicitHeight
                    Rectangle { visible: modelData === "-"; anchors.verticalCenter: parent.verticalCenter; width: sheet.width - 32; height: 1; color: sheet.ui.theme.outlineVariant }
                    PlainLabel {
                        id: line
                        visible: modelData !== "-"
                        text: modelData
                        font.family: index === 0 ? "" : "monospace"
                        font.pixelSize: index === 0 ? 18 : 12
                        font.bold: index === 0
                        color: sheet.ui.theme.onSurface
                    }
                }
            }
        }
    }
}
