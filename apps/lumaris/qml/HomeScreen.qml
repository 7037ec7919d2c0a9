import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaris

// The main screen: the update banner, then the connected view while a
// tunnel is up or going down, else the list layout (app bar, list source,
// the country list or own profiles, and the connection panel).
Item {
    id: home
    required property AppRoot root
    readonly property UiKit ui: root.ui
    readonly property Theme theme: ui.theme
    readonly property VpnView vpn: root.vpn
    readonly property bool drawerMode: width < 600 && root.menuEntries.length > 0
    readonly property bool wide: width >= 720
    readonly property bool theirs: root.listPrefs.source === "theirs"
    readonly property alias countryList: list
    // A window widened out of drawer mode shows the menu in the app bar; an
    // open drawer would stay behind without a way to it.
    onDrawerModeChanged: if (!drawerMode) drawer.close()

    HomeController {
        id: controller
        vpn: home.root.vpn
        countries: home.root.countries
        listPrefs: home.root.listPrefs
        updates: home.root.updates
        profiles: home.root.profiles
        flows: home.root.profileFlows
        incoming: home.root.incoming
        dnsPolicy: home.root.dnsPolicy
        handles: home.root.handles
        ui: home.root.ui
    }
    ProfilesController {
        id: ownProfiles
        profiles: home.root.profiles
        flows: home.root.profileFlows
        ui: home.root.ui
        vpn: home.root.vpn
    }
    CountryListView {
        id: list
        countries: home.root.countries
        prefs: home.root.listPrefs
        vpn: home.root.vpn
        ui: home.root.ui
    }
    Component.onCompleted: {
        controller.init()
        Qt.callLater(controller.drainIncomingImports)
    }
    Component.onDestruction: controller.dispose()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        UpdateBanner { Layout.fillWidth: true; updates: home.root.updates; ui: home.ui }

        Item {
            id: mainSwitch
            Layout.fillWidth: true
            Layout.fillHeight: true
            readonly property int crossover: home.ui.motion.reduced ? 0 : 700

            // The list layout exists while it is shown or fading: under a
            // live tunnel only the connected view is held.
            Loader {
                id: listLayout
                anchors.fill: parent
                active: !home.vpn.showConnected || opacity > 0
                opacity: home.vpn.showConnected ? 0 : 1
                scale: home.vpn.showConnected ? 0.96 : 1
                visible: opacity > 0
                Behavior on opacity { NumberAnimation { duration: mainSwitch.crossover; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0.0, 1.0, 1.0, 1, 1] } }
                Behavior on scale { NumberAnimation { duration: mainSwitch.crossover; easing.type: Easing.Bezier; easing.bezierCurve: [0.16, 1.0, 0.3, 1.0, 1, 1] } }

                sourceComponent: Item {
                    objectName: "list"
                    ColumnLayout {
                        objectName: "list-column"
                        width: Math.min(parent.width, home.wide ? 1180 : 760)
                        height: parent.height
                        x: (parent.width - width) / 2
                        spacing: 0

                        AppBar { Layout.fillWidth: true }

                        Flickable {
                            id: scroll
                            objectName: "country-scroll"
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            contentHeight: content.implicitHeight + 16
                            clip: true
                            boundsBehavior: Flickable.DragOverBounds
                            ScrollBar.vertical: ScrollBar {}
                            onDragEnded: if (contentY < -40) controller.refreshCountries()

                            ColumnLayout {
                                id: content
                                width: scroll.width
                                spacing: 8

                                ListSourceSwitch {
                                    Layout.fillWidth: true
                                    Layout.margins: 16
                                    Layout.bottomMargin: 0
                                    current: home.root.listPrefs.source
                                    theme: home.theme
                                    ownCount: ownProfiles.count
                                    onChosen: source => list.setSource(source)
                                }
                                OwnProfileList { visible: home.theirs; Layout.fillWidth: true }
                                CountryToolbar { visible: !home.theirs; Layout.fillWidth: true }
                                CountryStatusLine { visible: !home.theirs && list.statusKind !== ""; Layout.fillWidth: true }
                                CountryListBody {
                                    objectName: "country-list"
                                    visible: !home.theirs
                                    Layout.fillWidth: true
                                    Layout.preferredHeight: implicitHeight
                                    minimumHeight: scroll.height - 160
                                    viewTop: scroll.contentY - y
                                    viewBottom: scroll.contentY - y + scroll.height
                                    list: home.countryList
                                    ui: home.ui
                                    wide: home.wide
                                    onTapped: code => controller.tapCountry(code)
                                }
                            }
                        }

                        ConnectionPanel {
                            Layout.fillWidth: true
                            vpn: home.vpn
                            ui: home.ui
                            mandatory: home.root.updates.mandatory
                            onQuickConnect: controller.quickConnect()
                            onOpenDetails: detailsSheet.open()
                        }
                    }
                }
            }

            Loader {
                anchors.fill: parent
                active: home.vpn.showConnected || opacity > 0
                opacity: home.vpn.showConnected ? 1 : 0
                scale: home.vpn.showConnected ? 1 : 0.96
                visible: opacity > 0
                Behavior on opacity { NumberAnimation { duration: mainSwitch.crossover; easing.type: Easing.Bezier; easing.bezierCurve: [0.16, 1.0, 0.3, 1.0, 1, 1] } }
                Behavior on scale { NumberAnimation { duration: mainSwitch.crossover; easing.type: Easing.Bezier; easing.bezierCurve: [0.16, 1.0, 0.3, 1.0, 1, 1] } }
                sourceComponent: ConnectedView {
                    objectName: "connected"
                    vpn: home.vpn
                    ui: home.ui
                    onOpenDetails: detailsSheet.open()
                }
            }
        }
    }

    DetailsSheet { id: detailsSheet; vpn: home.vpn; ui: home.ui }

    Drawer {
        id: drawer
        objectName: "app-drawer"
        width: 280
        height: home.height
        interactive: home.drawerMode
        FlatSurface { surface: drawer.background }
        ColumnLayout {
            objectName: "app-drawer"
            anchors { fill: parent; margins: 16 }
            spacing: 6
            AppLogo { theme: home.theme; logoHeight: 36; label: i18n.tr("app.title"); Layout.alignment: Qt.AlignLeft }
            PlainLabel { text: home.ui.versionLabel; font.pixelSize: 12; color: home.theme.onSurfaceVariant }
            Repeater {
                model: home.root.menuEntries
                ItemDelegate {
                    required property var modelData
                    objectName: "menu-" + modelData.id
                    Layout.fillWidth: true
                    focusPolicy: Qt.StrongFocus
                    text: i18n.tr(modelData.labelKey)
                    contentItem: Row {
                        spacing: 12
                        Icon { name: modelData.icon; size: 22; color: home.theme.onSurfaceVariant }
                        PlainLabel { text: i18n.tr(modelData.labelKey); color: home.theme.onSurface; anchors.verticalCenter: parent.verticalCenter }
                    }
                    onClicked: { drawer.close(); home.openRoute(modelData.route) }
                }
            }
            Item { Layout.fillHeight: true }
        }
    }

    function openRoute(route) {
        root.logMenuRoute(route)
        const nav = home.Window.window ? home.Window.window.navigator : null
        if (nav)
            nav.pushNamed(route)
    }

    // The app bar: the menu button (drawer mode only) and the logo at the
    // start, the actions at the end. Rows place again whatever turns visible
    // or changes size, so the bar follows the window from very wide to narrow.
    component AppBar: Item {
        implicitHeight: 64
        implicitWidth: leading.implicitWidth + actions.implicitWidth + 16
        Row {
            id: leading
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            leftPadding: home.drawerMode ? 4 : 16
            // The dark scheme's plate reaches 4 px beyond the logo.
            spacing: home.theme.dark ? 8 : 0
            ToolButton {
                objectName: "open-menu"
                visible: home.drawerMode
                anchors.verticalCenter: parent.verticalCenter
                contentItem: Icon { name: "menu"; size: 24; color: home.theme.onSurface }
                Accessible.name: i18n.tr("menu.open")
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: i18n.tr("menu.open")
                onClicked: drawer.open()
            }
            AppLogo {
                objectName: "app-bar-logo"
                anchors.verticalCenter: parent.verticalCenter
                theme: home.theme
                logoHeight: 34
                label: i18n.tr("app.title")
            }
        }
        Row {
            id: actions
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 0
            Repeater {
                model: home.drawerMode ? [] : home.root.menuEntries
                ToolButton {
                    required property var modelData
                    objectName: "menu-" + modelData.id
                    contentItem: Icon { name: modelData.icon; size: 22; color: home.theme.onSurfaceVariant }
                    Accessible.name: i18n.tr(modelData.labelKey)
                    ToolTip.visible: hovered || visualFocus
                    ToolTip.text: i18n.tr(modelData.labelKey)
                    onClicked: home.openRoute(modelData.route)
                }
            }
            ToolButton {
                objectName: "open-debug"
                visible: home.root.hasDebugTools
                contentItem: Icon { name: "bug_report"; size: 22; color: home.theme.onSurfaceVariant }
                Accessible.name: i18n.tr("debug.title")
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: i18n.tr("debug.title")
                onClicked: { const nav = home.Window.window.navigator; nav.pushNamed("/debug") }
            }
            ToolButton {
                visible: !home.root.hasDebugTools && home.ui.debugLogs
                contentItem: Icon { name: "article"; size: 22; color: home.theme.onSurfaceVariant }
                Accessible.name: i18n.tr("actions.logs")
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: i18n.tr("actions.logs")
                onClicked: { const nav = home.Window.window.navigator; nav.pushNamed("/logs") }
            }
            ToolButton {
                objectName: "refresh-countries"
                enabled: !list.loading
                contentItem: Icon { name: "refresh"; size: 22; color: enabled ? home.theme.onSurfaceVariant : home.theme.outlineVariant }
                Accessible.name: i18n.tr("actions.refresh")
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: i18n.tr("actions.refresh")
                onClicked: controller.refreshCountries()
            }
        }
    }

    component OwnProfileList: ColumnLayout {
        spacing: 0
        ProfilesEmpty {
            visible: ownProfiles.count === 0
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 48
            theme: home.theme
            onImportAsked: ownProfiles.openImport()
        }
        ProfileListHeader {
            visible: ownProfiles.count > 0
            Layout.fillWidth: true
            Layout.maximumWidth: home.wide ? 760 : Number.POSITIVE_INFINITY
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            profiles: ownProfiles
            theme: home.theme
            manageShown: home.root.menuEntries.some(e => e.route === "/profiles")
            onImportAsked: ownProfiles.openImport()
            onManageAsked: home.openRoute("/profiles")
        }
        Repeater {
            model: ownProfiles.rows
            ProfileRow {
                required property var modelData
                required property int index
                // A profile just imported heads the list: the keyboard lands there.
                FocusLanding.enabled: index === 0
                Layout.fillWidth: true
                Layout.maximumWidth: home.wide ? 760 : Number.POSITIVE_INFINITY
                profile: modelData
                ui: home.ui
                onClicked: controller.connectOwnProfile(modelData.id)
                onRenameAsked: ownProfiles.rename(modelData.id)
                onDeleteAsked: ownProfiles.remove(modelData.id)
            }
        }
    }

    component CountryToolbar: RowLayout {
        spacing: 4
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        TextField {
            objectName: "country-search"
            Layout.fillWidth: true
            placeholderText: i18n.tr("countries.search_hint")
            // The hint is the field's only label: it reads like a label, not
            // in the toolkit's faint hint colour.
            placeholderTextColor: home.theme.onSurfaceVariant
            Accessible.name: i18n.tr("countries.search_hint")
            leftPadding: 36
            Icon { name: "search"; size: 20; color: home.theme.onSurfaceVariant; anchors.verticalCenter: parent.verticalCenter; x: 8 }
            onTextChanged: list.setQuery(text)
        }
        ChoiceMenuButton {
            objectName: "sort-menu"
            theme: home.theme
            iconName: "sort"
            typeName: "CountrySort"
            tooltip: i18n.tr("sort.tooltip", { value: i18n.tr("sort." + list.sort) })
            values: list.sortValues
            current: list.sort
            isDefault: list.sort === "servers"
            labelOf: v => i18n.tr("sort." + v)
            onSelected: v => list.setSort(v)
        }
        ChoiceMenuButton {
            objectName: "group-menu"
            theme: home.theme
            iconName: "view_agenda"
            typeName: "CountryGroup"
            tooltip: i18n.tr("group.tooltip", { value: i18n.tr("group." + list.group) })
            values: list.groupValues
            current: list.group
            isDefault: list.group === "none"
            labelOf: v => i18n.tr("group." + v)
            onSelected: v => list.setGroup(v)
        }
    }

    component CountryStatusLine: RowLayout {
        spacing: 6
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Icon {
            name: list.statusKind === "offline" ? "cloud_off" : "verified_user"
            size: 16
            color: list.statusKind === "offline" ? home.theme.tertiary : home.theme.primary
        }
        PlainLabel {
            objectName: "country-status"
            Layout.fillWidth: true
            elide: Text.ElideRight
            font.pixelSize: 12
            text: list.statusText
            color: list.statusKind === "offline" ? home.theme.tertiary : home.theme.onSurfaceVariant
        }
        BusyIndicator { visible: list.loading; running: visible; implicitWidth: 18; implicitHeight: 18 }
    }
}
