import QtQuick
import Lumaris

// A statistics bar: moves from the value it showed (0 at first) to its
// fraction over 700 ms, at once while motion is reduced. The painter
// repaints only while the shown value moves.
Item {
    id: bar
    required property UiKit ui
    property real fraction: 0
    // What the painter draws now.
    property real shown: 0
    readonly property alias painter: painter
    implicitHeight: 6

    Behavior on shown {
        NumberAnimation {
            duration: bar.ui.motion.reduced ? 0 : 700
            easing.type: Easing.Bezier
            easing.bezierCurve: [0.16, 1.0, 0.3, 1.0, 1, 1]
        }
    }
    Component.onCompleted: shown = Qt.binding(function() { return Math.max(0, Math.min(1, bar.fraction)) })

    ProgressBarPainter {
        id: painter
        objectName: "stats-bar-painter"
        anchors.fill: parent
        fraction: bar.shown
        fillColor: bar.ui.theme.primary
        trackColor: bar.ui.theme.surfaceContainerHighest
    }
}
