import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lumaris

// The app's main window and shell: title, the light and dark theme from the
// one seed colour, the navigator with the named routes, and the snack bar.
ApplicationWindow {
    id: window

    required property AppRoot root
    readonly property Theme theme: root.ui.theme
    readonly property alias navigator: navigator
    readonly property var routeNames: navigator.routeNames

    title: "Lumaris"
    x: 10
    y: 10
    width: 1180
    height: 860
    visible: true
    color: theme.surface

    Material.theme: theme.dark ? Material.Dark : Material.Light
    Material.primary: theme.primary
    Material.accent: theme.primary
    Material.background: theme.surface
    Material.foreground: theme.onSurface

    Behavior on color { ColorAnimation { duration: 200; easing.type: Easing.Linear } }

    // The page layer the screenshots are taken of.
    Item {
        id: pages
        objectName: "screenshot"
        anchors.fill: parent

        RouteNavigator {
            id: navigator
            objectName: "navigator"
            anchors.fill: parent
            initialRoute: "/"
            routes: ({ "/": rootGatePage })
        }
    }

    SnackBarView {
        snack: window.root.ui.snack
        theme: window.theme
    }

    Component {
        id: rootGatePage
        RootGate { root: window.root }
    }
}
