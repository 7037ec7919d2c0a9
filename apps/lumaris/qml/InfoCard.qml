import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumaris

// A card with a title and rows of label and value; the labels are shown as
// they are, the values in a monospace font.
Rectangle {
    id: card
    required property Theme theme
    property string title
    // [{label, value}]
    property var rows: []

    radius: 12
    color: theme.surfaceContainerLow
    border.color: theme.outlineVariant
    implicitHeight: column.implicitHeight + 32

    ColumnLayout {
        id: column
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 16 }
        spacing: 6

        PlainLabel {
            text: card.title
            font.bold: true
            font.pixelSize: 15
            color: card.theme.onSurface
        }
        Repeater {
            model: card.rows
            RowLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: 8
                // The label column is 110 wide; a longer label ("ledger
                // 2026-10-05") wraps within it instead of being cut.
                PlainLabel {
                    objectName: "info-label"
                    text: modelData.label
                    Layout.preferredWidth: 110
                    Layout.maximumWidth: 110
                    Layout.alignment: Qt.AlignTop
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    color: card.theme.onSurfaceVariant
                }
                PlainLabel {
                    text: modelData.value
                    Layout.fillWidth: true
                    font.family: "monospace"
                    wrapMode: Text.WrapAnywhere
                    color: card.theme.onSurface
                }
            }
        }
    }
}
