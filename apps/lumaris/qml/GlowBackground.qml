import QtQuick
import Lumaris

// Three soft blobs of colour drifting behind the connected view. The soft
// picture is painted at a quarter of the view's size and stretched over it,
// so a step of the drift paints little and every frame of the rest of the
// view draws one opaque quad for it. The glow images are made once per set
// of colours; while the window is hidden they are dropped and nothing runs.
Item {
    id: glow
    required property UiKit ui
    property var colors: []
    property color base: "white"
    readonly property bool hidden: !Window.window || Window.window.visibility === Window.Hidden || Window.window.visibility === Window.Minimized
    readonly property bool still: ui.motion.auroraReduced
    // One loop of the drift takes 24 s.
    readonly property real loopSeconds: 24
    objectName: "glow-background"

    // The drift is slow (a loop takes 24 s). Without a GPU each step paints
    // the picture anew and repaints the whole window, so it steps a few
    // times a second, less often on a larger window; with a GPU it moves on
    // every frame.
    readonly property real driftStep: ui.frames.driftStep(width * height)
    property real loop: 0
    property real pending: 0
    FrameStepper {
        clock: glow.ui.frames
        running: !glow.still && !glow.hidden && glow.visible
        onStep: seconds => {
            glow.pending += seconds
            if (glow.pending < glow.driftStep)
                return
            glow.loop = (glow.loop + glow.pending / glow.loopSeconds) % 1
            glow.pending = 0
        }
    }

    GlowPainter {
        objectName: "glow-picture"
        anchors.fill: parent
        textureSize: Qt.size(Math.max(1, Math.ceil(width / 4)), Math.max(1, Math.ceil(height / 4)))
        // Stretched without filtering where the software renderer draws:
        // across four pixels the soft glow changes by less than one step of a
        // colour channel, and a filtered read of every window pixel is a
        // third of a frame's cost there. A GPU filters for nothing.
        smooth: !ScreenGeometry.softwareScene
        loop: glow.loop
        colors: glow.colors
        base: glow.base
        hidden: glow.hidden
    }
}
