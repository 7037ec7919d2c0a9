import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaris

// Shown while the maker's API blocks this client: why, the server's message
// (selectable), and a way to contact support.
Item {
    id: screen
    required property BlockNotices block
    required property UiKit ui
    readonly property Theme theme: ui.theme
    signal contact()

    Flickable {
        objectName: "blocked-screen"
        anchors.fill: parent
        contentHeight: Math.max(height, column.implicitHeight + 64)
        clip: true
        ColumnLayout {
            id: column
            width: Math.min(parent.width - 48, 520)
            x: (parent.width - width) / 2
            y: Math.max(32, (screen.height - implicitHeight) / 2)
            spacing: 16
            AppLogo { theme: screen.theme; logoHeight: 44; label: i18n.tr("app.title"); Layout.alignment: Qt.AlignHCenter }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 72; height: 72; radius: 36
                color: screen.theme.errorContainer
                Icon { anchors.centerIn: parent; name: "remove_moderator"; size: 36; color: screen.theme.onErrorContainer }
            }
            PlainLabel {
                objectName: "blocked-title"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 24; font.bold: true
                color: screen.theme.onSurface
                text: i18n.tr("blocked.title_" + screen.block.scope)
            }
            PlainLabel {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: screen.theme.onSurfaceVariant
                text: i18n.tr("blocked.body")
            }
            Rectangle {
                objectName: "blocked-message"
                visible: screen.block.message !== ""
                Layout.fillWidth: true
                implicitHeight: messageColumn.implicitHeight + 24
                color: screen.theme.surfaceContainer
                radius: 6
                Rectangle { width: 4; height: parent.height; color: screen.theme.error; radius: 2 }
                ColumnLayout {
                    id: messageColumn
                    anchors { left: parent.left; right: parent.right; top: parent.top; leftMargin: 16; rightMargin: 12; topMargin: 12 }
                    PlainLabel { text: i18n.tr("blocked.message_label"); font.pixelSize: 12; color: screen.theme.onSurfaceVariant }
                    TextEdit {
                        objectName: "blocked-message-text"
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        wrapMode: Text.Wrap
                        textFormat: TextEdit.PlainText
                        text: screen.block.message
                        color: screen.theme.onSurface
                        font.pixelSize: 14
                    }
                }
            }
            FilledButton {
                objectName: "blocked-contact"
                theme: screen.theme
                Layout.fillWidth: true
                iconName: "support_agent"
                text: i18n.tr("blocked.contact")
                onClicked: screen.contact()
            }
            Row {
                Layout.alignment: Qt.AlignHCenter
                spacing: 6
                Icon { name: "sync"; size: 14; color: screen.theme.onSurfaceVariant }
                PlainLabel { text: i18n.tr("blocked.recheck"); font.pixelSize: 12; color: screen.theme.onSurfaceVariant }
            }
        }
    }
}
