import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaris

// The developer's debug screen: the build's identity, the usage meter, and
// every debug setting and action, grouped. One action at a time runs from
// here; destructive ones ask first.
Item {
    id: page
    objectName: "debug"
    required property AppRoot root
    readonly property UiKit ui: root.ui
    readonly property Theme theme: ui.theme
    property string confirming: ""

    DebugScreen { id: screen; root: page.root }

    function start(id) {
        if (screen.isDestructive(id)) {
            page.confirming = id
            confirm.open()
        } else {
            screen.run(id)
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            implicitHeight: 64
            spacing: 4
            ToolButton {
                Accessible.name: i18n.tr("actions.back")
                objectName: "debug-back"
                contentItem: Icon { name: "arrow_back"; size: 24; color: page.theme.onSurface }
                onClicked: page.Window.window.navigator.popPage()
                Layout.leftMargin: 8
            }
            PlainLabel {
                text: i18n.tr("debug.title")
                font.pixelSize: 20
                color: page.theme.onSurface
                Layout.fillWidth: true
            }
            ToolButton {
                Accessible.name: i18n.tr("actions.logs")
                objectName: "debug-open-logs"
                contentItem: Icon { name: "receipt_long"; size: 22; color: page.theme.onSurfaceVariant }
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: i18n.tr("actions.logs")
                onClicked: page.Window.window.navigator.pushNamed("/logs")
                Layout.rightMargin: 8
            }
        }

        Flickable {
            id: scroll
            objectName: "debug-list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: content.implicitHeight + 32
            clip: true
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: content
                width: Math.min(scroll.width, 760)
                x: (scroll.width - width) / 2
                spacing: 12

                InfoCard {
                    objectName: "debug-build"
                    theme: page.theme
                    title: i18n.tr("debug.build")
                    rows: screen.buildRows
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                }
                InfoCard {
                    objectName: "debug-usage-meter"
                    theme: page.theme
                    title: i18n.tr("debug.meter.title")
                    rows: screen.meterRows
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                }

                Repeater {
                    model: screen.sections
                    ColumnLayout {
                        id: section
                        required property var modelData
                        objectName: "debug-group-" + modelData.group
                        Layout.fillWidth: true
                        spacing: 4

                        PlainLabel {
                            text: i18n.tr("debug.groups." + section.modelData.group).toUpperCase()
                            font.bold: true
                            color: page.theme.primary
                            Layout.topMargin: 12
                            Layout.leftMargin: 16
                        }

                        Repeater {
                            model: section.modelData.settings
                            ColumnLayout {
                                id: setting
                                required property var modelData
                                objectName: "debug-setting-" + modelData.id
                                Layout.fillWidth: true
                                Layout.leftMargin: 16
                                Layout.rightMargin: 16
                                spacing: 2
                                PlainLabel {
                                    text: i18n.tr("debug.settings." + setting.modelData.id + ".title")
                                    font.pixelSize: 15
                                    color: page.theme.onSurface
                                }
                                PlainLabel {
                                    text: i18n.tr("debug.settings." + setting.modelData.id + ".body")
                                    wrapMode: Text.Wrap
                                    Layout.fillWidth: true
                                    color: page.theme.onSurfaceVariant
                                }
                                PlainLabel {
                                    objectName: "debug-" + setting.modelData.id + "-not-in-force"
                                    visible: !setting.modelData.inForce
                                    text: i18n.tr("debug.not_in_force")
                                    wrapMode: Text.Wrap
                                    Layout.fillWidth: true
                                    color: page.theme.error
                                }
                                Flow {
                                    Layout.fillWidth: true
                                    spacing: 8
                                    Repeater {
                                        model: setting.modelData.options
                                        Button {
                                            id: choice
                                            required property string modelData
                                            readonly property bool selected: modelData === setting.modelData.value
                                            FlatSurface { surface: choice.background }
                                            objectName: "debug-" + setting.modelData.id + "-" + modelData
                                            text: modelData
                                            flat: !selected
                                            highlighted: selected
                                            Material.background: selected ? page.theme.secondaryContainer : "transparent"
                                            Material.foreground: selected ? page.theme.onSecondaryContainer : page.theme.onSurfaceVariant
                                            onClicked: screen.choose(setting.modelData.id, modelData)
                                        }
                                    }
                                }
                            }
                        }

                        Repeater {
                            model: section.modelData.actions
                            ItemDelegate {
                                id: action
                                required property var modelData
                                readonly property bool running: screen.runningAction === modelData.id
                                objectName: "debug-action-" + modelData.id
                                Layout.fillWidth: true
                                focusPolicy: Qt.StrongFocus
                                text: i18n.tr("debug." + modelData.id + ".title")
                                Accessible.name: text
                                Accessible.description: i18n.tr("debug." + modelData.id + ".body")
                                enabled: screen.runningAction === ""
                                onClicked: page.start(modelData.id)
                                contentItem: RowLayout {
                                    spacing: 16
                                    Icon {
                                        name: action.modelData.icon
                                        size: 24
                                        color: action.modelData.destructive ? page.theme.error : page.theme.onSurfaceVariant
                                        Layout.leftMargin: 8
                                    }
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 2
                                        PlainLabel {
                                            text: i18n.tr("debug." + action.modelData.id + ".title")
                                            color: page.theme.onSurface
                                        }
                                        PlainLabel {
                                            text: i18n.tr("debug." + action.modelData.id + ".body")
                                            wrapMode: Text.Wrap
                                            Layout.fillWidth: true
                                            font.pixelSize: 12
                                            color: page.theme.onSurfaceVariant
                                        }
                                    }
                                    Item {
                                        implicitWidth: 24
                                        implicitHeight: 24
                                        Layout.rightMargin: 8
                                        BusyIndicator {
                                            objectName: "debug-running-" + action.modelData.id
                                            anchors.centerIn: parent
                                            width: 20
                                            height: 20
                                            padding: 0
                                            visible: action.running
                                            running: action.running
                                        }
                                        Icon {
                                            anchors.centerIn: parent
                                            visible: !action.running
                                            name: "play_arrow"
                                            size: 22
                                            color: action.enabled ? page.theme.onSurfaceVariant : page.theme.outlineVariant
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    AppDialog {
        id: confirm
        objectName: "debug-confirm-dialog"
        theme: page.theme
        heading: page.confirming === "" ? "" : i18n.tr("debug." + page.confirming + ".title")
        onClosed: page.confirming = ""
        contentItem: PlainLabel {
            text: i18n.tr("debug.confirm")
            wrapMode: Text.Wrap
            color: page.theme.onSurfaceVariant
        }

        footer: DialogButtonBox {
            background: Item {}
            padding: 16
            topPadding: 0
            bottomPadding: 16
            TextButton {
                objectName: "debug-cancel"
                theme: page.theme
                text: i18n.tr("vpn.cancel")
                onClicked: confirm.close()
            }
            FilledButton {
                objectName: "debug-confirm"
                theme: page.theme
                text: i18n.tr("debug.run")
                onClicked: {
                    const id = page.confirming
                    confirm.close()
                    screen.run(id)
                }
            }
        }
    }
}
