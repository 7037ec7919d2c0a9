import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaris

// The "/profiles" page: the user's own OpenVPN profiles, to import, look
// at, rename and delete. It follows the profile store.
Page {
    id: page
    required property AppRoot root
    readonly property UiKit ui: root.ui
    readonly property Theme theme: ui.theme

    objectName: "profiles-page"
    // A screen reader names the page by its title.
    title: i18n.tr("profiles.title")
    background: Rectangle { color: page.theme.surface }

    ProfilesController {
        id: profileList
        profiles: page.root.profiles
        flows: page.root.profileFlows
        ui: page.root.ui
    }

    header: ToolBar {
        background: Rectangle { color: page.theme.surface }
        RowLayout {
            anchors.fill: parent
            spacing: 4
            ToolButton {
                objectName: "profiles-back"
                contentItem: Icon { name: "arrow_back"; size: 24; color: page.theme.onSurface }
                Accessible.name: i18n.tr("actions.back")
                onClicked: if (page.StackView.view) page.StackView.view.popPage()
            }
            PlainLabel {
                Layout.fillWidth: true
                text: i18n.tr("profiles.title")
                font.pixelSize: 22
                color: page.theme.onSurface
                elide: Text.ElideRight
            }
        }
    }

    // At most 760 wide, centred.
    Item {
        id: body
        width: Math.min(parent.width, 760)
        height: parent.height
        x: (parent.width - width) / 2

        Flickable {
            id: scroll
            objectName: "profiles-list"
            anchors.fill: parent
            visible: profileList.count > 0
            contentHeight: column.implicitHeight + 96 // room for the floating button
            clip: true
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: column
                width: scroll.width
                spacing: 0
                ProfileListHeader {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    profiles: profileList
                    theme: page.theme
                    onImportAsked: profileList.openImport()
                }
                Repeater {
                    model: profileList.rows
                    ProfileRow {
                        required property var modelData
                        required property int index
                        // A profile just imported heads the list: the keyboard lands there.
                        FocusLanding.enabled: index === 0
                        Layout.fillWidth: true
                        profile: modelData
                        ui: page.ui
                        onClicked: profileList.showDetails(modelData.id)
                        onRenameAsked: profileList.rename(modelData.id)
                        onDeleteAsked: profileList.remove(modelData.id)
                    }
                }
            }
        }

        ProfilesEmpty {
            anchors.centerIn: parent
            visible: profileList.count === 0
            theme: page.theme
            onImportAsked: profileList.openImport()
        }
    }

    FilledButton {
        objectName: "profiles-fab"
        theme: page.theme
        visible: !profileList.atLimit
        anchors { right: parent.right; bottom: parent.bottom; margins: 24 }
        implicitHeight: 56
        radius: 16
        fill: page.theme.primaryContainer
        ink: page.theme.onPrimaryContainer
        iconName: "add"
        text: i18n.tr("profiles.import")
        onClicked: profileList.openImport()
    }
}
