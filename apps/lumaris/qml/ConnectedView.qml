import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaris

// The running tunnel, full screen: glow, orb, status, where and for how
// long, traffic, the exit IP, the details and the disconnect button. The
// parts stagger in once when the view appears.
Item {
    id: view
    required property VpnView vpn
    required property UiKit ui
    readonly property Theme theme: ui.theme
    readonly property bool wide: width >= 720
    signal openDetails()

    // The entrance: one run of 1120 ms; each part fades and slides in over its interval.
    property real entrance: ui.motion.reduced ? 1 : 0
    NumberAnimation on entrance { id: entranceRun; to: 1; duration: 1120; running: !view.ui.motion.reduced }
    function partProgress(i) {
        const start = i / 7 * 0.6, end = Math.min(1, start + 0.4)
        return ScreenGeometry.ease(Math.max(0, Math.min(1, (entrance - start) / (end - start))))
    }

    Item {
        objectName: "connected-view"
        anchors.fill: parent

        GlowBackground { anchors.fill: parent; colors: view.vpn.glowColors; base: view.theme.surface; ui: view.ui }

        ColumnLayout {
            width: Math.min(parent.width, view.wide ? 1180 : 760)
            height: parent.height
            x: (parent.width - width) / 2
            spacing: 8

            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 16
                Rectangle {
                    objectName: "connected-status"
                    readonly property alias text: statusText.text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: view.vpn.statusLabel
                    Accessible.description: i18n.tr("a11y.connection_state")
                    radius: height / 2
                    color: view.vpn.accent
                    implicitWidth: statusText.implicitWidth + 24
                    implicitHeight: statusText.implicitHeight + 10
                    Behavior on color { ColorAnimation { duration: 350 } }
                    PlainLabel { id: statusText; anchors.centerIn: parent; text: view.vpn.statusLabel; font.bold: true; font.pixelSize: 12; color: view.vpn.onAccent; Accessible.ignored: true }
                }
                Item { Layout.fillWidth: true }
                PlainLabel { objectName: "app-version"; text: view.ui.versionLabel; font.pixelSize: 11; color: view.theme.onSurfaceVariant }
                ToolButton {
                    objectName: "open-details"
                    visible: view.ui.serverDetails
                    contentItem: Icon { name: "info"; size: 20; color: view.theme.onSurfaceVariant }
                    Accessible.name: i18n.tr("details.title")
                    ToolTip.visible: hovered || visualFocus
                    ToolTip.text: i18n.tr("details.title")
                    onClicked: view.openDetails()
                }
            }

            // Wide: two columns 5 : 6, each centred while its content fits
            // and scrolling when it does not; narrow: one scrolling column
            // with the disconnect button below it. Only the layout for the
            // width is made; the other one is made when the width crosses.
            Loader {
                id: body
                Layout.fillWidth: true
                Layout.fillHeight: true
                sourceComponent: view.wide ? wideBody : narrowBody
            }
        }
    }

    Component {
        id: wideBody
        Item {
            id: wideRoot
            readonly property real leftWidth: (width - 16) * 5 / 11
            Flickable {
                id: leftColumn
                objectName: "connected-left"
                width: wideRoot.leftWidth
                height: parent.height
                contentHeight: Math.max(height, leftContent.implicitHeight)
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                ColumnLayout {
                    id: leftContent
                    x: 16
                    width: leftColumn.width - 16
                    y: Math.max(0, (leftColumn.height - implicitHeight) / 2)
                    spacing: 16
                    ConnectionOrb { Layout.alignment: Qt.AlignHCenter; vpn: view.vpn; ui: view.ui; size: ScreenGeometry.wideOrbSize(leftColumn.height); opacity: view.partProgress(0); transform: Translate { y: (1 - view.partProgress(0)) * 0.12 * height } }
                    LocationHeader { Layout.fillWidth: true; opacity: view.partProgress(1); transform: Translate { y: (1 - view.partProgress(1)) * 0.12 * height } }
                    TimerBlock { Layout.fillWidth: true; opacity: view.partProgress(2); transform: Translate { y: (1 - view.partProgress(2)) * 0.12 * height } }
                    DisconnectButton { Layout.fillWidth: true; opacity: view.partProgress(6); transform: Translate { y: (1 - view.partProgress(6)) * 0.12 * height } }
                }
            }
            Flickable {
                id: rightColumn
                objectName: "connected-right"
                x: wideRoot.leftWidth + 16
                width: parent.width - x
                height: parent.height
                contentHeight: Math.max(height, rightContent.implicitHeight + 16)
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                ColumnLayout {
                    id: rightContent
                    width: rightColumn.width - 16
                    y: Math.max(0, (rightColumn.height - implicitHeight) / 2)
                    spacing: 12
                    TrafficCard { Layout.fillWidth: true; opacity: view.partProgress(3); transform: Translate { y: (1 - view.partProgress(3)) * 0.12 * height } }
                    ExitIpCard { Layout.fillWidth: true; opacity: view.partProgress(4); transform: Translate { y: (1 - view.partProgress(4)) * 0.12 * height } }
                    DetailsGrid { Layout.fillWidth: true; vpn: view.vpn; ui: view.ui; opacity: view.partProgress(5); transform: Translate { y: (1 - view.partProgress(5)) * 0.12 * height } }
                }
            }
        }
    }

    Component {
        id: narrowBody
        Item {
            Flickable {
                id: narrowColumn
                anchors { left: parent.left; right: parent.right; top: parent.top; bottom: narrowDisconnect.top }
                contentHeight: narrowContent.implicitHeight + 16
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                ColumnLayout {
                    id: narrowContent
                    width: narrowColumn.width - 32
                    x: 16
                    spacing: 12
                    ConnectionOrb { Layout.alignment: Qt.AlignHCenter; vpn: view.vpn; ui: view.ui; size: 190; opacity: view.partProgress(0); transform: Translate { y: (1 - view.partProgress(0)) * 0.12 * height } }
                    LocationHeader { Layout.fillWidth: true; opacity: view.partProgress(1); transform: Translate { y: (1 - view.partProgress(1)) * 0.12 * height } }
                    TimerBlock { Layout.fillWidth: true; opacity: view.partProgress(2); transform: Translate { y: (1 - view.partProgress(2)) * 0.12 * height } }
                    TrafficCard { Layout.fillWidth: true; opacity: view.partProgress(3); transform: Translate { y: (1 - view.partProgress(3)) * 0.12 * height } }
                    ExitIpCard { Layout.fillWidth: true; opacity: view.partProgress(4); transform: Translate { y: (1 - view.partProgress(4)) * 0.12 * height } }
                    DetailsGrid { Layout.fillWidth: true; vpn: view.vpn; ui: view.ui; opacity: view.partProgress(5); transform: Translate { y: (1 - view.partProgress(5)) * 0.12 * height } }
                }
            }
            // Narrow: below the scrolling column, so it stays in sight.
            DisconnectButton { id: narrowDisconnect; anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: 16 } opacity: view.partProgress(6); transform: Translate { y: (1 - view.partProgress(6)) * 0.12 * height } }
        }
    }

    component Card: Rectangle {
        default property alias content: inner.data
        implicitHeight: inner.childrenRect.height + 32
        radius: 16
        color: view.theme.alpha(view.theme.surfaceContainer, 0.82)
        border.color: view.theme.alpha(view.theme.outlineVariant, 0.6)
        Item { id: inner; anchors { left: parent.left; right: parent.right; top: parent.top; margins: 16 } height: childrenRect.height }
    }

    component LocationHeader: ColumnLayout {
        spacing: 2
        PlainLabel { objectName: "connected-title"; Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; text: view.vpn.targetName; font.pixelSize: 26; font.weight: Font.Bold; color: view.theme.onSurface; elide: Text.ElideRight }
        GlowLabel { objectName: "connected-subtitle"; Layout.alignment: Qt.AlignHCenter; Layout.maximumWidth: parent.width; visible: text !== ""; text: view.vpn.locationSubtitle; elide: Text.ElideRight }
    }

    // A small text over the moving glow: the full text colour on a soft
    // backing of the page's own, so that where the glow is brightest it
    // still reads at 4.5:1 or more.
    component GlowLabel: PlainLabel {
        leftPadding: 8
        rightPadding: 8
        topPadding: 1
        bottomPadding: 1
        color: view.theme.onSurface
        background: Rectangle { radius: height / 2; color: view.theme.alpha(view.theme.surface, 0.6) }
    }

    component TimerBlock: ColumnLayout {
        spacing: 0
        // As wide as its place, its parts centred in it.
        Layout.maximumWidth: Number.POSITIVE_INFINITY
        GlowLabel { objectName: "connected-for"; Layout.alignment: Qt.AlignHCenter; text: i18n.tr("connected.connected_for").toUpperCase(); font.pixelSize: 11; font.letterSpacing: 1 }
        ConnectionTimer {
            Layout.alignment: Qt.AlignHCenter
            Accessible.description: i18n.tr("a11y.timer")
            visible: view.vpn.connectedSinceMs >= 0
            ticker: view.ui.ticker
            startMs: view.vpn.connectedSinceMs
            font.pixelSize: 44; font.weight: Font.Light
            color: view.theme.onSurface
        }
    }

    component TrafficCard: Card {
        objectName: "traffic-card"
        ColumnLayout {
            width: parent.width
            Flow {
                Layout.fillWidth: true
                spacing: 12
                PlainLabel { text: i18n.tr("connected.graph_title"); font.bold: true; color: view.theme.onSurface }
                Row { spacing: 4; Rectangle { width: 10; height: 10; radius: 2; color: view.vpn.accent; anchors.verticalCenter: parent.verticalCenter } PlainLabel { text: i18n.tr("connected.download"); font.pixelSize: 12; color: view.theme.onSurfaceVariant } }
                Row { spacing: 4; Rectangle { width: 10; height: 10; radius: 2; color: view.theme.secondary; anchors.verticalCenter: parent.verticalCenter } PlainLabel { text: i18n.tr("connected.upload"); font.pixelSize: 12; color: view.theme.onSurfaceVariant } }
            }
            TrafficChart {
                objectName: "traffic-graph"
                Layout.fillWidth: true
                implicitHeight: 110
                samples: view.vpn.chartSamples
                downloadColor: view.vpn.accent
                uploadColor: view.theme.secondary
                gridColor: view.theme.alpha(view.theme.onSurface, 0.08)
                Accessible.name: i18n.tr("a11y.traffic_graph")
            }
        }
    }

    component ExitIpCard: Card {
        RowLayout {
            width: parent.width
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                PlainLabel { text: i18n.tr("connected.new_ip"); font.pixelSize: 12; color: view.theme.onSurfaceVariant }
                PlainLabel { objectName: "exit-ip"; text: view.vpn.exitIp; font.family: "monospace"; font.pixelSize: 20; color: view.theme.onSurface; Accessible.description: i18n.tr("a11y.exit_ip") }
                Item {
                    implicitHeight: 24
                    Layout.fillWidth: true
                    Row {
                        objectName: view.vpn.verified ? "verified" : (view.vpn.verifying ? "verifying" : "unconfirmed")
                        spacing: 6
                        Accessible.role: Accessible.StaticText
                        Accessible.name: view.vpn.verified || view.vpn.verifying ? i18n.tr(view.vpn.verified ? "connected.verified" : "connected.verifying") : ""
                        Accessible.description: i18n.tr("a11y.verification")
                        Icon { visible: view.vpn.verified; name: "verified"; size: 18; color: view.vpn.accent }
                        BusyIndicator { visible: view.vpn.verifying; running: visible; width: 18; height: 18 }
                        PlainLabel {
                            Accessible.ignored: true
                            visible: view.vpn.verified || view.vpn.verifying
                            text: i18n.tr(view.vpn.verified ? "connected.verified" : "connected.verifying")
                            color: view.theme.onSurfaceVariant
                        }
                    }
                }
                TextButton {
                    objectName: "ip8-link"
                    theme: view.theme
                    iconName: "open_in_new"
                    leftPadding: 8
                    text: i18n.tr("connected.ip8")
                    onClicked: view.vpn.openIpInfo(view)
                }
            }
            ToolButton {
                objectName: "copy-ip"
                visible: view.vpn.hasExitIp
                contentItem: Icon { name: "content_copy"; size: 20; color: view.theme.onSecondaryContainer }
                background: Rectangle { radius: 20; color: view.theme.secondaryContainer }
                Accessible.name: i18n.tr("connected.copy_ip")
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: i18n.tr("connected.copy_ip")
                onClicked: view.vpn.copyExitIp()
            }
        }
    }

    component DisconnectButton: FilledButton {
        objectName: "connected-disconnect"
        theme: view.theme
        implicitHeight: 58
        radius: 18
        fill: view.theme.errorContainer
        ink: view.theme.onErrorContainer
        enabled: !view.vpn.disconnectBusy
        busy: view.vpn.disconnectBusy
        iconName: "power_settings_new"
        font.bold: true
        text: i18n.tr(view.vpn.disconnectBusy ? "connected.disconnecting" : "connected.disconnect")
        iconKey: "power"
        onClicked: view.vpn.disconnect()
    }
}
