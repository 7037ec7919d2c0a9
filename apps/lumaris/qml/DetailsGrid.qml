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
        // A tile; the two switch tiles are buttons (tap, Space or Enter).
        AbstractButton {
            id: tile
            required property int index
            readonly property var modelData: grid.tiles[index] || ({})
            readonly property bool tappable: modelData.id === "kill_switch" || modelData.id === "local_network"
            objectName: modelData.id === "kill_switch" ? "kill-switch-tile" : (modelData.id === "local_network" ? "local-network-tile" : "tile-" + modelData.id)
            width: grid.tileWidth
            height: column.implicitHeight + 24
            focusPolicy: tappable ? Qt.StrongFocus : Qt.NoFocus
            hoverEnabled: tappable
            Accessible.role: tappable ? Accessible.Button : Accessible.StaticText
            Accessible.name: (tile.modelData.label || "") + ": " + (tile.modelData.rate >= 0 ? grid.ui.formatRate(tile.modelData.rate) : (tile.modelData.value || ""))
            Accessible.description: tile.modelData.detail || ""
            onClicked: {
                if (!tappable)
                    return
                tile.modelData.id === "kill_switch" ? grid.vpn.toggleKillSwitch() : grid.vpn.toggleLocalNetwork()
            }
            HoverHandler { enabled: tile.tappable; cursorShape: Qt.PointingHandCursor }
            background: Rectangle {
                radius: 14
                color: grid.theme.alpha(tile.hovered ? grid.theme.surfaceContainerHigh : grid.theme.surfaceContainer, 0.82)
                border.color: grid.theme.alpha(grid.theme.outlineVariant, 0.6)
                Behavior on color { ColorAnimation { duration: 200 } }
            }
            ColumnLayout {
                id: column
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 12 }
                spacing: 4
                RowLayout {
                    spacing: 6
                    Icon { name: tile.modelData.icon; size: 18; color: tile.modelData.iconColor }
                    PlainLabel { Layout.fillWidth: true; text: tile.modelData.label; font.pixelSize: 12; maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight; color: grid.theme.onSurfaceVariant }
                }
                AnimatedRateText {
                    objectName: visible ? "value" : ""
                    visible: tile.modelData.rate >= 0
                    Layout.fillWidth: true
                    ui: grid.ui
                    bytesPerSecond: Math.max(0, tile.modelData.rate || 0)
                    font.bold: true
                    color: grid.theme.onSurface
                }
                PlainLabel {
                    objectName: visible ? "value" : ""
                    visible: !(tile.modelData.rate >= 0)
                    Layout.fillWidth: true
                    text: tile.modelData.value || ""
                    font.bold: true
                    // The tile's own face unless the value is an address ("" is
                    // no face at all and falls back to a serif one).
                    font.family: tile.modelData.monospace ? "monospace" : tile.font.family
                    maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight
                    color: grid.theme.onSurface
                }
                PlainLabel {
                    visible: text !== ""
                    Layout.fillWidth: true
                    text: tile.modelData.detail
                    font.pixelSize: 11
                    maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight
                    color: grid.theme.onSurfaceVariant
                }
            }
        }
    }
}
