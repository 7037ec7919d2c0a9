import QtQuick
import Lumaris

// Steps a part's motion on the app's frame clock while `running`: holds the
// clock only then, and gives each step the real seconds since the last one.
Item {
    id: stepper
    required property FrameClock clock
    property bool running: false
    property bool holding: false
    signal step(real seconds)

    function sync() {
        if (running && !holding) {
            clock.hold()
            holding = true
        } else if (!running && holding) {
            clock.release()
            holding = false
        }
    }
    onRunningChanged: sync()
    Component.onCompleted: sync()
    Component.onDestruction: if (holding) clock.release()

    Connections {
        target: stepper.holding ? stepper.clock : null
        function onTicked(seconds) { stepper.step(seconds) }
    }
}
