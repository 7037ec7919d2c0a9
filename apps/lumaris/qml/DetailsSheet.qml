import QtQuick
import QtQuick.Controls
import Lumaris

// The plain-text view of the current run, its attempts, the tunnel and the
// recent runs (development builds): a sheet from the bottom that may take
// the full height; Escape or a tap outside closes it.
Drawer {
    id: sheet
    required property VpnView vpn
    required property UiKit ui
    readonly property Theme theme: ui.theme
    objectName: "details-sheet"
    edge: Qt.BottomEdge
    width: parent ? parent.width : 800
    height: parent ? Math.min(parent.height, list.implicitHeight + 40) : 600
    interactive: ui.serverDetails
    modal: true
    focus: true
    background: Rectangle {
        color: sheet.theme.surfaceContainerLow
        radius: 16
        // Only the top corners are round.
        Rectangle { anchors { left: parent.left; right: parent.right; bottom: parent.bottom } height: 16; color: parent.color }
    }

    Flickable {
        id: scroll
        anchors { fill: parent; margins: 20 }
        contentHeight: list.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: list
            objectName: "details-sheet-list"
            width: scroll.width
            spacing: 4
            Repeater {
                model: sheet.visible ? sheet.vpn.sheetLines : []
                // A line of text, or "-" for a divider.
                Item {
                    id: entry
                    required property int index
                    required property string modelData
                    readonly property bool rule: modelData === "-"
                    width: list.width
                    height: rule ? 13 : line.implicitHeight
                    Rectangle {
                        visible: entry.rule
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width
                        height: 1
                        color: sheet.theme.outlineVariant
                    }
                    PlainLabel {
                        id: line
                        objectName: entry.rule ? "" : "details-line"
                        visible: !entry.rule
                        width: parent.width
                        text: entry.rule ? "" : entry.modelData
                        wrapMode: Text.WrapAnywhere
                        // Headings (the first line and the recent runs') in the body face.
                        readonly property bool heading: entry.index === 0 || entry.modelData === i18n.tr("details.recent")
                        font.family: heading ? sheet.font.family : "monospace"
                        font.pixelSize: heading ? 18 : 12
                        font.bold: heading
                        color: sheet.theme.onSurface
                    }
                }
            }
        }
    }
}
