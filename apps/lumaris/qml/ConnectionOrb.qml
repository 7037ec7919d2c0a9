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

    // The pulse (0..1, one cycle per period) and the spinner's turn step on
    // the frame clock; stopped, both stand where they are. A change of period
    // keeps the pulse where it is.
    readonly property real period: mode === "reconnecting" ? 1.1 : 2.6
    readonly property real spinnerTurn: 9
    property real pulse: 0
    property real spin: 0
    FrameStepper {
        clock: orb.ui.frames
        running: !orb.still && orb.visible
        onStep: seconds => {
            orb.pulse = (orb.pulse + seconds / orb.period) % 1
            orb.spin = (orb.spin + seconds / orb.spinnerTurn * 360) % 360
        }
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
            rotation: orb.spin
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
