import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaris

// The home view with the base-search modal above it while no working API
// base server is known: a progress card while searching, then what the
// probes saw with tips and a retry button.
Item {
    id: gate
    required property BaseSearch base
    required property VpnView vpn
    required property UiKit ui
    readonly property Theme theme: ui.theme
    // The modal never covers the controls of a tunnel that runs, starts,
    // stops or still holds the kill switch: with the API out of reach the
    // user must still be able to cancel, disconnect and release.
    readonly property bool modalShown: base.modalShown && !vpn.tunnelControlsShown
    default property alias home: homeSlot.data

    // Under the modal the home screen takes no keys either.
    Item { id: homeSlot; anchors.fill: parent; enabled: !gate.modalShown }

    Item {
        id: modalLayer
        anchors.fill: parent
        opacity: gate.modalShown ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: gate.ui.motion.reduced ? 0 : 250 } }

        // The barrier takes every tap meant for the home screen.
        Rectangle {
            anchors.fill: parent
            color: gate.theme.alpha(gate.theme.scrim, 0.55)
            MouseArea { anchors.fill: parent; hoverEnabled: true; acceptedButtons: Qt.AllButtons; onWheel: wheel => wheel.accepted = true }
        }

        Rectangle {
            objectName: "base-search-modal"
            visible: gate.modalShown
            anchors.centerIn: parent
            width: Math.min(440, parent.width - 32)
            height: Math.min(parent.height - 32, body.implicitHeight + 48)
            radius: 20
            color: gate.theme.surfaceContainerHigh
            Behavior on height { NumberAnimation { duration: gate.ui.motion.reduced ? 0 : 200 } }

            Loader {
                id: body
                anchors { fill: parent; margins: 24 }
                sourceComponent: gate.base.exhaustedBody ? exhausted : searching
            }
        }
    }

    Component {
        id: searching
        ColumnLayout {
            spacing: 14
            AppLogo { theme: gate.theme; logoHeight: 32; label: i18n.tr("app.title"); Layout.alignment: Qt.AlignHCenter }
            BusyIndicator { Layout.alignment: Qt.AlignHCenter; running: visible && !gate.ui.motion.reduced }
            PlainLabel {
                objectName: "base-searching"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 18; font.bold: true
                color: gate.theme.onSurface
                text: i18n.tr(gate.base.searchingTitleKey)
            }
            PlainLabel {
                objectName: "base-progress"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                color: gate.theme.onSurfaceVariant
                text: i18n.tr("base.progress", { tried: gate.base.tried, total: gate.base.total })
            }
        }
    }

    Component {
        id: exhausted
        ColumnLayout {
            spacing: 12
            Flickable {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredHeight: content.implicitHeight
                contentHeight: content.implicitHeight
                clip: true
                ColumnLayout {
                    id: content
                    width: parent.width
                    spacing: 10
                    RowLayout {
                        spacing: 12
                        Rectangle {
                            implicitWidth: 40; implicitHeight: 40; radius: 20
                            color: gate.theme.errorContainer
                            Icon { anchors.centerIn: parent; name: "wifi_off"; size: 22; color: gate.theme.onErrorContainer }
                        }
                        PlainLabel {
                            objectName: "base-exhausted"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            font.pixelSize: 18; font.bold: true
                            color: gate.theme.onSurface
                            text: i18n.tr("base.exhausted_title")
                        }
                    }
                    PlainLabel { Layout.fillWidth: true; wrapMode: Text.Wrap; color: gate.theme.onSurfaceVariant; text: i18n.tr("base.exhausted_body") }
                    PlainLabel { visible: gate.base.hasSummary; text: i18n.tr("base.overview"); font.bold: true; color: gate.theme.onSurface }
                    Repeater {
                        model: gate.base.summaryRows
                        Line {
                            required property var modelData
                            objectName: "base-" + modelData.key
                            icon: modelData.problem ? "error_outline" : "travel_explore"
                            iconColor: modelData.problem ? gate.theme.error : gate.theme.onSurfaceVariant
                            text: modelData.count !== undefined
                                  ? i18n.plural("base." + modelData.key, modelData.count, Object.assign({}, modelData.args, { [modelData.countName]: modelData.count }))
                                  : i18n.tr("base." + modelData.key, modelData.args)
                        }
                    }
                    PlainLabel { visible: gate.base.hasSummary; text: i18n.tr("base.tips"); font.bold: true; color: gate.theme.onSurface }
                    Repeater {
                        model: gate.base.hasSummary ? gate.base.tips : []
                        Line {
                            required property string modelData
                            objectName: "base-" + modelData
                            icon: "lightbulb"
                            iconColor: gate.theme.primary
                            text: i18n.tr("base." + modelData)
                        }
                    }
                }
            }
            FilledButton {
                objectName: "base-retry"
                theme: gate.theme
                Layout.fillWidth: true
                enabled: !gate.base.retrying
                busy: gate.base.retrying
                iconName: "refresh"
                text: i18n.tr("base.retry")
                onClicked: gate.base.searchAgain()
            }
        }
    }

    component Line: RowLayout {
        property string icon
        property color iconColor
        property string text
        Layout.fillWidth: true
        spacing: 10
        Icon { name: parent.icon; size: 18; color: parent.iconColor; Layout.alignment: Qt.AlignTop }
        PlainLabel { Layout.fillWidth: true; wrapMode: Text.Wrap; text: parent.text; color: gate.theme.onSurface }
    }
}
