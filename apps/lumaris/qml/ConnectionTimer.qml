import QtQuick
import QtQuick.Controls
import Lumaris

// The time since `startMs`, renewed every second by the app's ticker while shown.
PlainLabel {
    id: timer
    required property Ticker ticker
    property real startMs: 0
    objectName: "connection-timer"
    text: { ticker.nowMs; return ticker.elapsedSince(startMs) }
    Component.onCompleted: ticker.hold()
    Component.onDestruction: ticker.release()
}
