import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The app's main window and shell: title, the light and dark Material theme
// from the one seed colour, and the navigator with the named routes.
ApplicationWindow {
    id: window

    // Every colour role of both themes derives from this one colour.
    readonly property color seedColor: "#2FB39A"
    readonly property alias navigator: navigator
    readonly property var routeNames: navigator.routeNames

    title: "Lumaris"
    x: 10
    y: 10
    width: 1180
    height: 860
    visible: true

    Material.theme: Material.System
    Material.primary: seedColor
    Material.accent: seedColor

    RouteNavigator {
        id: navigator
        objectName: "navigator"
        anchors.fill: parent
        initialRoute: "/"
        routes: ({
            "/": rootGatePage
        })
    }

    Component {
        id: rootGatePage
        RootGatePage {}
    }
}
