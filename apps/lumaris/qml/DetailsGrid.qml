import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumaris

// The tiles of the connected view: rates, protocol, server, connect time,
// location, network, real IP, DNS, the kill-switch and local-network
// switches (with the helper engine) and the attempt.
Flow {
    id: grid
    required property VpnView vpn
    required property UiKit ui
    readonly property Theme theme: ui.theme
    readonly property real tileWidth: ScreenGeometry.detailTileWidth(width)
    // The tiles as one script array, made once per change of the controller:
    // every tile reads its entry from it.
    readonly property var tiles: vpn.tiles
    spacing: 10

    // By count, not by list: a new list of the same tiles keeps each tile
    // (and its rate animation) and only changes what it shows.
    Repeater {
        model: grid.tiles.length
        // The two switch tiles are buttons (tap, Space or Enter); the others
        // show a value and read as text. The toolkit's buttons always read as
        // buttons, so a value tile is no button at all.
        Loader {
            id: slot
            required property int index
            readonly property var modelData: grid.tiles[index] || ({})
            readonly property bool tappable: modelData.id === "kill_switch" || modelData.id === "local_network"
            width: grid.tileWidth
            height: item ? item.height : 0
            sourceComponent: tappable ? switchTile : valueTile

            Component {
                id: valueTile
                Item {
                    objectName: "tile-" + slot.modelData.id
                    height: valueFace.implicitHeight + 24
                    Accessible.role: Accessible.StaticText
                    Accessible.name: valueFace.spokenName
                    Accessible.description: slot.modelData.detail || ""
                    TileSurface { anchors.fill: parent; hovered: false }
                    TileFace { id: valueFace; tile: slot.modelData }
                }
            }
            Component {
                id: switchTile
                AbstractButton {
                    id: button
                    objectName: slot.modelData.id === "kill_switch" ? "kill-switch-tile" : "local-network-tile"
                    height: switchFace.implicitHeight + 24
                    focusPolicy: Qt.StrongFocus
                    hoverEnabled: true
                    Accessible.name: switchFace.spokenName
                    Accessible.description: slot.modelData.detail || ""
                    onClicked: slot.modelData.id === "kill_switch" ? grid.vpn.toggleKillSwitch() : grid.vpn.toggleLocalNetwork()
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                    background: TileSurface { hovered: button.hovered }
                    TileFace { id: switchFace; tile: slot.modelData }
                }
            }
        }
    }

    component TileSurface: Rectangle {
        property bool hovered
        radius: 14
        color: grid.theme.alpha(hovered ? grid.theme.surfaceContainerHigh : grid.theme.surfaceContainer, 0.82)
        border.color: grid.theme.alpha(grid.theme.outlineVariant, 0.6)
        Behavior on color { ColorAnimation { duration: 200 } }
    }

    // The icon and label, the value (a rate counts to its new figure) and
    // the detail below it.
    component TileFace: ColumnLayout {
        id: face
        property var tile: ({})
        readonly property string spokenName: (tile.label || "") + ": " + (tile.rate >= 0 ? grid.ui.formatRate(tile.rate) : (tile.value || ""))
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 12 }
        spacing: 4
        RowLayout {
            spacing: 6
            Icon { name: face.tile.icon; size: 18; color: face.tile.iconColor }
            PlainLabel { Layout.fillWidth: true; text: face.tile.label; font.pixelSize: 12; maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight; color: grid.theme.onSurfaceVariant; Accessible.ignored: true }
        }
        AnimatedRateText {
            objectName: visible ? "value" : ""
            visible: face.tile.rate >= 0
            Layout.fillWidth: true
            ui: grid.ui
            bytesPerSecond: Math.max(0, face.tile.rate || 0)
            font.bold: true
            color: grid.theme.onSurface
            Accessible.ignored: true
        }
        // The value in the app's face, or an address in the monospace one.
        PlainLabel {
            objectName: visible ? "value" : ""
            visible: !(face.tile.rate >= 0) && !face.tile.monospace
            Layout.fillWidth: true
            text: face.tile.value || ""
            font.bold: true
            maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight
            color: grid.theme.onSurface
            Accessible.ignored: true
        }
        PlainLabel {
            objectName: visible ? "value" : ""
            visible: !(face.tile.rate >= 0) && face.tile.monospace === true
            Layout.fillWidth: true
            text: face.tile.value || ""
            font.bold: true
            font.family: "monospace"
            maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight
            color: grid.theme.onSurface
            Accessible.ignored: true
        }
        PlainLabel {
            visible: text !== ""
            Layout.fillWidth: true
            text: face.tile.detail
            font.pixelSize: 11
            maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight
            color: grid.theme.onSurfaceVariant
            Accessible.ignored: true
        }
    }
}
