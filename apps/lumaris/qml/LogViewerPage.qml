import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumaris

// The log viewer: the recent log lines, newest first, as plain text. The
// list keeps the number of lines the page was made with; each line is read
// from the ring when its row is made.
Item {
    id: page
    objectName: "logs"
    required property AppRoot root
    readonly property UiKit ui: root.ui
    readonly property Theme theme: ui.theme

    LogViewer { id: viewer; root: page.root }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            implicitHeight: 64
            spacing: 4
            ToolButton {
                Accessible.name: i18n.tr("actions.back")
                objectName: "logs-back"
                contentItem: Icon { name: "arrow_back"; size: 24; color: page.theme.onSurface }
                onClicked: page.Window.window.navigator.popPage()
                Layout.leftMargin: 8
            }
            PlainLabel {
                objectName: "logs-title"
                text: i18n.tr("logs.title", { count: String(viewer.count) })
                font.pixelSize: 20
                color: page.theme.onSurface
                Layout.fillWidth: true
            }
            ToolButton {
                Accessible.name: i18n.tr("actions.copy_all")
                objectName: "logs-copy-all"
                contentItem: Icon { name: "copy_all"; size: 22; color: page.theme.onSurfaceVariant }
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: i18n.tr("actions.copy_all")
                onClicked: viewer.copyAll()
                Layout.rightMargin: 8
            }
        }

        ListView {
            id: list
            objectName: "log-list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: viewer.count
            ScrollBar.vertical: ScrollBar {}
            delegate: PlainLabel {
                required property int index
                readonly property string tone: viewer.toneAt(index)
                objectName: "log-line-" + index
                width: ListView.view.width
                text: viewer.lineAt(index)
                font.family: "monospace"
                font.pixelSize: 11
                leftPadding: 12
                rightPadding: 12
                topPadding: 2
                bottomPadding: 2
                wrapMode: Text.WrapAnywhere
                color: tone === "error" ? page.theme.error
                     : tone === "warning" ? page.theme.tertiary : page.theme.onSurface
            }
        }
    }
}
