import QtQuick
import Lumaris

// A rate figure that counts from the figure it shows to each new one over
// 600 ms; the first figure, and every figure while motion is reduced,
// stands at once.
PlainLabel {
    id: label
    required property UiKit ui
    property real bytesPerSecond: 0
    property real shown: 0
    property real from: 0
    property real progress: 1
    property bool started: false
    readonly property int duration: 600
    text: ui.formatRate(shown)

    onBytesPerSecondChanged: {
        if (!started || ui.motion.reduced) {
            shown = bytesPerSecond
            progress = 1
            return
        }
        from = shown
        progress = 0
    }
    Component.onCompleted: {
        shown = bytesPerSecond
        started = true
    }

    FrameStepper {
        clock: label.ui.frames
        running: label.progress < 1 && label.visible
        onStep: seconds => {
            label.progress = Math.min(1, label.progress + seconds * 1000 / label.duration)
            label.shown = label.from + (label.bytesPerSecond - label.from) * ScreenGeometry.rateEase(label.progress)
        }
    }
}
