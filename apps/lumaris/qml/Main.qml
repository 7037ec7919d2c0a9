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
    // The first window: 1180 x 860 at (10, 10), smaller where the screen's
    // free room (without panels and docks) is smaller, so that nothing of it
    // lies off the screen; room is kept for the title bar and borders.
    readonly property int frameRoom: 48
    x: 10
    y: 10
    width: Math.min(1180, Screen.desktopAvailableWidth > 0 ? Screen.desktopAvailableWidth - 2 * x : 1180)
    height: Math.min(860, Screen.desktopAvailableHeight > 0 ? Screen.desktopAvailableHeight - y - frameRoom : 860)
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
            routes: window.routeTable()
        }
    }

    ProfileDialogs {
        anchors.fill: parent
        requests: window.root.profileFlows ? window.root.profileFlows.dialogs : null
        ui: window.root.ui
    }

    SnackBarView {
        snack: window.root.ui.snack
        theme: window.theme
    }

    // The named routes; each page gets the services its route lists.
    function routeTable() {
        const table = { "/": rootGatePage, "/profiles": profilesPage, "/support": supportPage, "/diagnostics": diagnosticsPage }
        if (root.stats && root.statsPrefs)
            table["/stats"] = statsPage
        table["/logs"] = logViewerPage
        if (root.hasDebugTools)
            table["/debug"] = debugPage
        return table
    }

    // Enter presses, Escape goes back, the focus ring follows the keyboard.
    KeyboardSupport {
        id: keyboard
        window: window
        navigator: navigator
        overlay: window.Overlay.overlay
    }
    Rectangle {
        objectName: "focus-ring"
        parent: window.Overlay.overlay
        z: 100000
        visible: keyboard.ringItem !== null
        x: keyboard.ringRect.x
        y: keyboard.ringRect.y
        width: keyboard.ringRect.width
        height: keyboard.ringRect.height
        radius: 10
        color: "transparent"
        border.width: 3
        border.color: window.theme.primary
    }

    DnsPolicyDialog {
        prompt: window.root.dnsPolicy
        theme: window.theme
    }

    Component {
        id: rootGatePage
        RootGate { root: window.root }
    }
    Component {
        id: statsPage
        StatsPage {
            stats: window.root.stats
            prefs: window.root.statsPrefs
            ui: window.root.ui
            countryName: code => window.root.countryName(code)
        }
    }

    Component {
        id: profilesPage
        ProfilesPage { root: window.root }
    }
    Component {
        id: supportPage
        SupportPage { root: window.root }
    }
    Component {
        id: diagnosticsPage
        DiagnosticsPage { root: window.root }
    }
    Component {
        id: logViewerPage
        LogViewerPage { root: window.root }
    }
    Component {
        id: debugPage
        DebugPage { root: window.root }
    }
}
