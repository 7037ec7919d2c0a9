import QtQuick
import Lumaris

// Steps a part's motion on the app's frame clock while `running` and the
// window is on screen: holds the clock only then, and gives each step the
// real seconds since the last one.
Item {
    id: stepper
    required property FrameClock clock
    property bool running: false
    property bool holding: false
    readonly property bool onScreen: !!Window.window && Window.window.visibility !== Window.Hidden
                                     && Window.window.visibility !== Window.Minimized
    readonly property bool stepping: running && onScreen
    signal step(real seconds)

    function sync() {
        if (stepping && !holding) {
            clock.hold()
            holding = true
        } else if (!stepping && holding) {
            clock.release()
            holding = false
        }
    }
    onSteppingChanged: sync()
    Component.onCompleted: sync()
    Component.onDestruction: if (holding) clock.release()

    Connections {
        target: stepper.holding ? stepper.clock : null
        function onTicked(seconds) { stepper.step(seconds) }
    }
}
