import QtQuick
import Lumaris

// The round emblem of the connected view: three pulse rings, a circling
// arc, a glow disc and the flag (or a key for an own profile). The rings and
// the arc are painted anew for each step of their motion, each in a picture
// of its own; the discs are images made once per colour.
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
            orb.spin = (orb.spin + seconds / orb.spinnerTurn) % 1
        }
    }

    // Faded while stopping; the view's entrance fades the orb as a whole.
    Item {
        id: content
        objectName: "orb-content"
        anchors.fill: parent
        opacity: orb.mode === "stopping" ? 0.45 : 1
        Behavior on opacity { NumberAnimation { duration: 350; easing.type: Easing.Linear } }

        PulseRingsPainter {
            objectName: "orb-rings"
            anchors.fill: parent
            pulse: orb.pulse
            color: orb.color
            still: orb.still
        }

        SpinnerArcPainter {
            objectName: "orb-spinner"
            anchors.centerIn: parent
            width: orb.size * 0.66
            height: width
            color: orb.color
            turn: orb.spin
        }

        Image {
            anchors.centerIn: parent
            width: Math.round(14 + 0.46 * orb.size + 80)
            height: width
            sourceSize.width: width
            smooth: false
            source: "image://lumaris/disc/" + orb.ui.argb(orb.color) + "/" + (orb.mode === "stopping" ? "1" : "0")
        }

        Rectangle {
            readonly property real d: Math.round(0.46 * orb.size)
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
                smooth: false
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
