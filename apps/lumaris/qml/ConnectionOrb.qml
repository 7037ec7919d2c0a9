import QtQuick
import Lumaris

// The round emblem of the connected view: three pulse rings, a circling
// arc, a glow disc and the flag (or a key for an own profile). Rings are
// plain circles whose size, width and opacity animate; the arc and discs
// are images made once per colour. Nothing repaints per frame.
Item {
    id: orb
    required property VpnView vpn
    required property UiKit ui
    property real size: 190
    readonly property color color: vpn.accent
    readonly property string mode: vpn.orbMode
    readonly property bool still: ui.motion.orbReduced || mode === "stopping"
    implicitWidth: size
    implicitHeight: size
    objectName: "connection-orb"
    readonly property string accessibleName: "connection orb " + mode
    Accessible.name: accessibleName

    property real pulse: 0
    NumberAnimation on pulse {
        id: pulseRun
        from: 0; to: 1
        loops: Animation.Infinite
        duration: orb.mode === "reconnecting" ? 1100 : 2600
        running: !orb.still && orb.visible
        paused: running && !orb.visible
    }

    // Faded while stopping; the view's entrance fades the orb as a whole.
    Item {
        id: content
        objectName: "orb-content"
        anchors.fill: parent
        opacity: orb.mode === "stopping" ? 0.45 : 1
        Behavior on opacity { NumberAnimation { duration: 350; easing.type: Easing.Linear } }

        Repeater {
            model: 3
            Rectangle {
                required property int index
                readonly property var ring: ScreenGeometry.pulseRing(index, orb.pulse, orb.still)
                readonly property real r: ring.radiusShare * orb.size / 2
                x: orb.size / 2 - r
                y: orb.size / 2 - r
                width: 2 * r
                height: 2 * r
                radius: r
                color: "transparent"
                border.color: orb.color
                border.width: ring.strokeWidth
                opacity: ring.opacity
            }
        }

        Image {
            objectName: "orb-spinner"
            anchors.centerIn: parent
            width: orb.size * 0.66
            height: width
            sourceSize.width: width
            source: "image://lumaris/spinner/" + orb.ui.argb(orb.color)
            RotationAnimation on rotation {
                from: 0; to: 360
                duration: 9000
                loops: Animation.Infinite
                running: !orb.still && orb.visible
            }
        }

        Image {
            anchors.centerIn: parent
            width: 14 + 0.46 * orb.size + 80
            height: width
            sourceSize.width: width
            source: "image://lumaris/disc/" + orb.ui.argb(orb.color) + "/" + (orb.mode === "stopping" ? "1" : "0")
        }

        Rectangle {
            readonly property real d: 0.46 * orb.size
            anchors.centerIn: parent
            width: d + 6
            height: d + 6
            radius: width / 2
            color: orb.vpn.orbCountry === "" ? orb.color : "white"
            Image {
                visible: orb.vpn.orbCountry !== ""
                anchors.centerIn: parent
                width: parent.d
                height: parent.d
                sourceSize.width: width
                source: orb.vpn.orbCountry === "" ? "" : "image://lumaris/flagdisc/" + orb.vpn.orbCountry
            }
            Icon {
                visible: orb.vpn.orbCountry === ""
                anchors.centerIn: parent
                name: "vpn_key"
                size: 0.42 * parent.d
                color: "white"
            }
        }
    }
}
