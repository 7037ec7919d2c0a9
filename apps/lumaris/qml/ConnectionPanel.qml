import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaris

// The card at the bottom of the list layout: whether the machine is
// protected, and the idle, progress or result body.
Rectangle {
    id: panel
    required property VpnView vpn
    required property UiKit ui
    property bool mandatory: false
    readonly property Theme theme: ui.theme
    signal quickConnect()
    signal openDetails()
    objectName: "connection-panel"
    implicitHeight: content.implicitHeight + 32
    color: vpn.panelBackground
    radius: 20
    Behavior on color { ColorAnimation { duration: 250; easing.type: Easing.Bezier; easing.bezierCurve: [0.215, 0.61, 0.355, 1.0, 1, 1] } }
    Behavior on implicitHeight { NumberAnimation { duration: panel.ui.motion.reduced ? 0 : 250 } }

    // Only the top corners are round.
    Rectangle { anchors { left: parent.left; right: parent.right; bottom: parent.bottom } height: 20; color: panel.color }
    // The soft shadow above the card, a pre-rendered gradient.
    Rectangle {
        anchors { left: parent.left; right: parent.right; bottom: parent.top }
        height: 10
        gradient: Gradient {
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 1; color: panel.theme.alpha("black", panel.theme.dark ? 0.35 : 0.08) }
        }
    }
    MouseArea { anchors.fill: parent; enabled: panel.ui.serverDetails; onClicked: panel.openDetails() }

    ColumnLayout {
        id: content
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 16 }
        spacing: 10

        RowLayout {
            spacing: 8
            Rectangle { width: 10; height: 10; radius: 5; color: panel.vpn.panelAccent; Behavior on color { ColorAnimation { duration: 250 } } }
            PlainLabel {
                objectName: "panel-headline"
                text: panel.vpn.panelHeadline.toUpperCase()
                font.bold: true
                color: panel.vpn.panelForeground
                Accessible.name: panel.vpn.panelHeadline
                Accessible.description: i18n.tr("a11y.connection_state")
            }
            Item { Layout.fillWidth: true }
            PlainLabel { objectName: "app-version"; text: panel.ui.versionLabel; font.pixelSize: 11; color: panel.theme.alpha(panel.vpn.panelForeground, 0.85) }
            // A tap anywhere on the card opens the details; this button is
            // the same way in for the keyboard and screen readers.
            ToolButton {
                objectName: "panel-details"
                visible: panel.ui.serverDetails
                implicitWidth: 32
                implicitHeight: 32
                padding: 4
                Layout.topMargin: -8
                Layout.bottomMargin: -8
                contentItem: Icon { name: "info"; size: 20; color: panel.vpn.panelForeground }
                Accessible.name: i18n.tr("details.title")
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: i18n.tr("details.title")
                onClicked: panel.openDetails()
            }
        }

        // Idle body.
        ColumnLayout {
            objectName: "panel-idle"
            visible: panel.vpn.panelBody === "idle"
            Layout.fillWidth: true
            spacing: 8
            PlainLabel { text: i18n.tr("panel.your_ip"); font.pixelSize: 12; color: panel.theme.alpha(panel.vpn.panelForeground, 0.7) }
            RowLayout {
                spacing: 8
                PlainLabel { objectName: "public-ip"; text: panel.vpn.publicIp; font.family: "monospace"; font.pixelSize: 16; color: panel.vpn.panelForeground; Accessible.description: i18n.tr("a11y.public_ip") }
                BusyIndicator { visible: panel.vpn.ipChecking; running: visible; implicitWidth: 18; implicitHeight: 18 }
            }
            QuickButton { visible: panel.vpn.quickOffered }
            PlainLabel { objectName: "panel-hint"; Layout.fillWidth: true; wrapMode: Text.Wrap; text: panel.vpn.idleHint; font.pixelSize: 12; color: panel.theme.alpha(panel.vpn.panelForeground, 0.7) }
        }

        // Progress body.
        ColumnLayout {
            objectName: "panel-progress"
            visible: panel.vpn.panelBody === "progress"
            Layout.fillWidth: true
            spacing: 8
            RowLayout {
                objectName: "quick-progress"
                visible: panel.vpn.quickTryingText !== ""
                Icon { name: "bolt"; size: 18; color: panel.vpn.panelAccent }
                PlainLabel { objectName: "quick-progress-text"; text: panel.vpn.quickTryingText; color: panel.vpn.panelForeground }
            }
            TargetRow {
                TextButton {
                    objectName: "panel-cancel"
                    theme: panel.theme
                    ink: panel.vpn.panelForeground
                    text: i18n.tr("vpn.cancel")
                    onClicked: panel.vpn.cancel()
                }
            }
            ProgressBar { Layout.fillWidth: true; indeterminate: visible && !panel.ui.motion.reduced; Material.accent: panel.vpn.panelAccent; Accessible.name: panel.vpn.progressText }
            PlainLabel { objectName: "panel-status"; text: panel.vpn.progressText; color: panel.vpn.panelForeground; Accessible.description: i18n.tr("a11y.progress") }
            PlainLabel { objectName: "panel-failed"; visible: panel.vpn.failedSoFarText !== ""; text: panel.vpn.failedSoFarText; font.pixelSize: 12; color: panel.theme.alpha(panel.vpn.panelForeground, 0.7) }
        }

        // Result body.
        ColumnLayout {
            objectName: "panel-result"
            visible: panel.vpn.panelBody === "result"
            Layout.fillWidth: true
            spacing: 8
            TargetRow {
                ToolButton {
                    objectName: "panel-dismiss"
                    contentItem: Icon { name: "close"; size: 20; color: panel.vpn.panelForeground }
                    Accessible.name: i18n.tr("panel.dismiss")
                    ToolTip.visible: hovered || visualFocus
                    ToolTip.text: i18n.tr("panel.dismiss")
                    onClicked: panel.vpn.dismiss()
                }
            }
            PlainLabel { objectName: "panel-message"; Layout.fillWidth: true; wrapMode: Text.Wrap; text: panel.vpn.resultText; color: panel.vpn.panelForeground }
            RowLayout {
                objectName: "kill-switch-blocking"
                visible: panel.vpn.killSwitchBlocking
                Icon { name: "shield"; size: 18; color: panel.theme.error }
                PlainLabel { Layout.fillWidth: true; wrapMode: Text.Wrap; text: i18n.tr("panel.kill_switch_blocking"); color: panel.vpn.panelForeground }
            }
            QuickButton { visible: panel.vpn.quickOffered }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                FilledButton {
                    objectName: "try-again"
                    theme: panel.theme
                    fill: panel.theme.secondaryContainer
                    ink: panel.theme.onSecondaryContainer
                    enabled: panel.vpn.canRetry
                    text: i18n.tr("actions.try_again")
                    onClicked: panel.vpn.retry()
                }
                TextButton {
                    objectName: "kill-switch-release"
                    theme: panel.theme
                    ink: panel.vpn.panelForeground
                    visible: panel.vpn.killSwitchBlocking
                    text: i18n.tr("panel.kill_switch_release")
                    onClicked: panel.vpn.dismiss()
                }
            }
        }
    }

    component TargetRow: RowLayout {
        default property alias trailing: trailingSlot.data
        Layout.fillWidth: true
        spacing: 10
        Item {
            width: 40; height: 28
            Icon { anchors.centerIn: parent; visible: panel.vpn.ownProfile; name: "vpn_key"; size: 22; color: panel.vpn.panelForeground }
            Flag { anchors.fill: parent; visible: !panel.vpn.ownProfile && panel.vpn.targetCode !== ""; code: panel.vpn.targetCode; width: 40; height: 28 }
        }
        PlainLabel { objectName: "panel-target"; Layout.fillWidth: true; text: panel.vpn.targetName; maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight; font.bold: true; color: panel.vpn.panelForeground }
        Item { id: trailingSlot; implicitWidth: childrenRect.width; implicitHeight: childrenRect.height }
    }

    component QuickButton: FilledButton {
        objectName: "quick-connect"
        // Where the keyboard lands when its control goes (after a disconnect).
        FocusLanding.enabled: true
        theme: panel.theme
        Layout.fillWidth: true
        implicitHeight: 54
        radius: 16
        text: i18n.tr("panel.quick_connect")
        Accessible.description: i18n.tr("panel.quick_explain")
        ToolTip.visible: hovered || visualFocus
        ToolTip.text: i18n.tr("panel.quick_explain")
        onClicked: panel.quickConnect()
        contentItem: RowLayout {
            spacing: 10
            Icon { name: "bolt"; size: 22; color: panel.theme.onPrimary }
            PlainLabel { objectName: "quick-label"; Layout.fillWidth: true; text: i18n.tr("panel.quick_connect"); font.bold: true; maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight; color: panel.theme.onPrimary }
            Item {
                objectName: "quick-flags"
                readonly property var codes: panel.vpn.quickCountries.slice(0, 3)
                implicitWidth: codes.length > 0 ? 22 + 14 * (codes.length - 1) : 0
                implicitHeight: 16
                Repeater {
                    model: parent.codes
                    Rectangle {
                        required property int index
                        required property string modelData
                        objectName: "quick-flag"
                        x: 14 * index
                        width: 22; height: 16
                        color: panel.theme.primary
                        border.color: panel.theme.primary
                        Flag { anchors.fill: parent; anchors.margins: 1; code: modelData; width: 20; height: 14 }
                    }
                }
            }
        }
    }
}
