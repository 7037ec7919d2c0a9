import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumaris

// One own profile: a key, its name, its first server, whether it asks for
// a login and when it was last used, and a menu to rename or delete it.
ItemDelegate {
    id: row
    required property var profile // {id, name, subtitle, selected}
    required property UiKit ui
    readonly property Theme theme: ui.theme

    signal renameAsked()
    signal deleteAsked()

    objectName: "profile-" + profile.id
    focusPolicy: Qt.StrongFocus
    text: profile.name
    Accessible.name: profile.name
    Accessible.description: profile.subtitle || ""
    implicitHeight: 64
    leftPadding: 16
    rightPadding: 8
    background: Rectangle {
        color: row.profile.selected ? row.theme.primaryContainer
                                    : (row.down || row.hovered ? row.theme.surfaceContainer : "transparent")
    }

    contentItem: RowLayout {
        spacing: 16
        Rectangle {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            radius: 10
            color: row.theme.secondaryContainer
            Icon { anchors.centerIn: parent; name: "vpn_key"; size: 20; color: row.theme.onSecondaryContainer }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            PlainLabel {
                objectName: "profile-name"
                Layout.fillWidth: true
                text: row.profile.name
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 16
                font.weight: Font.Medium
                color: row.profile.selected ? row.theme.onPrimaryContainer : row.theme.onSurface
            }
            PlainLabel {
                objectName: "profile-subtitle"
                Layout.fillWidth: true
                text: row.profile.subtitle
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 13
                color: row.theme.onSurfaceVariant
            }
        }
        ToolButton {
            objectName: "profile-menu-" + row.profile.id
            contentItem: Icon { name: "more_vert"; size: 22; color: row.theme.onSurfaceVariant }
            Accessible.name: i18n.tr("profiles.more") + ": " + row.profile.name
            ToolTip.visible: hovered || visualFocus
            ToolTip.text: i18n.tr("profiles.more")
            onClicked: menu.popup()
            AppMenu {
                id: menu
                objectName: "profile-menu"
                theme: row.theme
                MenuItem { objectName: "profile-rename"; text: i18n.tr("profiles.rename"); onTriggered: row.renameAsked() }
                MenuItem { objectName: "profile-delete"; text: i18n.tr("profiles.delete"); onTriggered: row.deleteAsked() }
            }
        }
    }
}
