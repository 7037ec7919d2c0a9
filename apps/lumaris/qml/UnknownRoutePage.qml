import QtQuick

// The empty page shown for a route name the navigator does not know. It keeps
// the route's arguments (not its name) and, after the first frame drawn since
// it was made (also when a later page already covers it), asks the navigator
// to take it off again.
Item {
    id: page

    property var routeArguments
    property bool drawn: false

    signal firstFrameDrawn()

    function markDrawn() {
        if (drawn)
            return
        drawn = true
        firstFrameDrawn()
    }

    Connections {
        target: page.Window.window
        enabled: !page.drawn
        function onFrameSwapped() { page.markDrawn() }
    }
}
