import QtQuick
import Lumaris

// Three soft blobs of colour drifting behind the connected view: the glow
// images are made once per colour and only moved and scaled per frame.
// While the window is hidden the images are dropped and nothing runs.
Item {
    id: glow
    required property UiKit ui
    property var colors: []
    property color base: "white"
    readonly property bool hidden: !Window.window || Window.window.visibility === Window.Hidden || Window.window.visibility === Window.Minimized
    readonly property bool still: ui.motion.auroraReduced
    clip: true

    Rectangle { anchors.fill: parent; color: glow.base }

    property real loop: 0
    NumberAnimation on loop {
        from: 0; to: 1
        loops: Animation.Infinite
        duration: 24000
        running: !glow.still && !glow.hidden && glow.visible
    }

    Repeater {
        model: glow.hidden ? [] : glow.colors.slice(0, 3)
        Image {
            required property int index
            required property color modelData
            readonly property rect blob: ScreenGeometry.glowBlob(index, glow.loop, glow.width, glow.height)
            x: blob.x
            y: blob.y
            width: blob.width
            height: blob.height
            source: "image://lumaris/glow/" + glow.ui.argb(modelData)
            smooth: true
            asynchronous: false
        }
    }
}
