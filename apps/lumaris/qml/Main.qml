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
