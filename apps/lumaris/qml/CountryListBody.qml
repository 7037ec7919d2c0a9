import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaris

// The country list below the status line: the failure or empty panels, or
// one group per section, as a grid of cards when wide, else compact rows.
Item {
    id: body
    required property CountryListView list
    required property UiKit ui
    property bool wide: false
    property real minimumHeight: 200
    // The part of the list on screen, from the list's top (everything when
    // the list is not scrolled by its host), and how far beyond it cards are
    // built ahead of the scrolling.
    property real viewTop: 0
    property real viewBottom: Number.POSITIVE_INFINITY
    property real keep: 320
    readonly property Theme theme: ui.theme
    signal tapped(string code)
    implicitHeight: list.body === "list" ? sections.implicitHeight : Math.max(minimumHeight, 200)

    MessagePanel {
        objectName: "countries-failed"
        anchors.centerIn: parent
        visible: body.list.body === "failed"
        theme: body.theme
        icon: "cloud_off"
        title: i18n.tr("errors.no_servers_title")
        subtitle: body.list.errorText
        FilledButton { objectName: "countries-retry"; theme: body.theme; text: i18n.tr("actions.try_again"); onClicked: body.list.countries.refreshNow() }
    }
    BusyIndicator { anchors.centerIn: parent; visible: body.list.body === "waiting"; running: visible }
    MessagePanel {
        objectName: "countries-no-match"
        anchors.centerIn: parent
        visible: body.list.body === "no_match"
        theme: body.theme
        icon: "search_off"
        title: i18n.tr("countries.no_match")
    }

    Column {
        id: sections
        width: parent.width
        visible: body.list.body === "list"
        spacing: 12
        // New sections and places are set in place at once, so that the cards
        // on screen are there as soon as the list has changed (a column or
        // grid would wait for the next frame).
        Component.onCompleted: forceLayout()
        Connections {
            target: body.list.sections
            function onRebuilt() { sections.forceLayout() }
        }
        Repeater {
            model: body.list.sections
            Column {
                id: section
                required property int index
                required property string title
                required property string titleText
                required property int count
                required property var entries
                required property bool last
                objectName: title !== "" ? "section-" + title : ""
                // Set in its place by the column (only the first is at 0).
                readonly property bool placed: index === 0 || y !== 0
                width: sections.width
                spacing: 8
                Component.onCompleted: { grid.forceLayout(); rows.forceLayout() }
                Connections {
                    target: section.entries
                    function onRebuilt() { grid.forceLayout(); rows.forceLayout() }
                }

                RowLayout {
                    visible: section.title !== ""
                    x: 16
                    width: parent.width - 32
                    spacing: 8
                    Icon { visible: section.title === "favorites"; name: "star"; size: 16; color: body.theme.tertiary }
                    PlainLabel {
                        text: section.titleText
                        font.pixelSize: 12; font.bold: true; font.letterSpacing: 1
                        color: section.title === "favorites" ? body.theme.tertiary : body.theme.primary
                    }
                    Rectangle { Layout.fillWidth: true; height: 1; color: body.theme.outlineVariant }
                    PlainLabel { text: section.count; font.pixelSize: 12; color: body.theme.onSurfaceVariant }
                }

                // Wide: a grid of cards, equal widths, rows as tall as their tallest card.
                Grid {
                    id: grid
                    visible: body.wide
                    x: 16
                    readonly property real available: section.width
                    columns: body.wide ? ScreenGeometry.countryColumns(available) : 1
                    columnSpacing: 12
                    rowSpacing: 12
                    readonly property real cellWidth: (available - 32 - (columns - 1) * 12) / columns
                    Repeater {
                        model: body.wide ? section.entries : null
                        Place {
                            id: cardPlace
                            width: grid.cellWidth
                            fromTop: section.placed && (index === 0 || x !== 0 || y !== 0) ? section.y + grid.y + y : NaN
                            pinned: section.last && index === section.count - 1
                            guess: 112
                            delegate: Component { CountryCard { entry: cardPlace.entry } }
                        }
                    }
                }
                Column {
                    id: rows
                    visible: !body.wide
                    width: parent.width
                    Repeater {
                        model: body.wide ? null : section.entries
                        Place {
                            id: rowPlace
                            width: rows.width
                            fromTop: section.placed && (index === 0 || y !== 0) ? section.y + rows.y + y : NaN
                            pinned: section.last && index === section.count - 1
                            guess: 60
                            delegate: Component { CountryRow { entry: rowPlace.entry } }
                        }
                    }
                }
            }
        }
    }

    // A country's place in the list. It holds its card (or row) only while
    // the place is near the part of the list on screen, while the card has
    // the keyboard focus, or when it is the list's last (where Backtab
    // enters the list): a list of hundreds builds what is seen. A card on
    // screen is built at once, so that Tab always finds the next one; a card
    // just beyond is built bit by bit between frames, so that scrolling
    // finds it ready. Until its card was built once, the place guesses its
    // height.
    component Place: Item {
        id: place
        required property var entry
        required property int index
        // The place's distance from the top of the list; NaN until its grid
        // or column has set it in place (new places all start at 0, where
        // none but the first belongs). One value, so that "near" never sees
        // a place set but its distance not yet.
        property real fromTop: NaN
        property bool pinned
        property real guess
        property Component delegate
        readonly property bool near: fromTop >= body.viewTop - body.keep && fromTop <= body.viewBottom + body.keep
        readonly property bool seen: fromTop < body.viewBottom && fromTop + height > body.viewTop
        property bool focused: false
        height: holder.item ? holder.item.height : guess
        onHeightChanged: if (holder.item) guess = holder.item.height
        Loader {
            id: holder
            width: place.width
            asynchronous: !place.seen && !place.pinned
            active: place.near || place.pinned || place.focused
            sourceComponent: place.delegate
            // Only a built card can hold the focus; it says so itself.
            onLoaded: item.activeFocusChanged.connect(() => place.focused = holder.item !== null && holder.item.activeFocus)
        }
    }

    // A star that marks a favourite: a check box to a screen reader,
    // ticked while the country is a favourite.
    component FavoriteButton: CheckBox {
        id: star
        property var entry
        objectName: "fav-" + entry.code
        implicitWidth: 36
        implicitHeight: 36
        padding: 0
        spacing: 0
        indicator: null
        readonly property string tip: i18n.tr(entry.favorite ? "countries.favorite_remove" : "countries.favorite_add")
        background: Rectangle {
            radius: width / 2
            color: star.down || star.hovered ? body.theme.alpha(body.theme.onSurface, 0.08) : "transparent"
        }
        contentItem: Icon {
            name: entry.favorite ? "star" : "star_border"
            size: 20
            color: entry.favorite ? body.theme.tertiary : body.theme.onSurfaceVariant
        }
        text: i18n.tr("countries.favorite") + ": " + entry.name
        Accessible.name: text
        Accessible.description: tip
        Binding on checked { value: star.entry.favorite }
        ToolTip.visible: hovered || visualFocus
        ToolTip.text: tip
        onClicked: body.list.toggleFavorite(entry.code)
    }

    // A country as a card of the grid: a tap, Space or Enter connects.
    component CountryCard: AbstractButton {
        id: card
        property var entry
        readonly property bool target: entry.target
        objectName: "country-" + entry.code
        text: entry.name
        focusPolicy: Qt.StrongFocus
        height: Math.max(112, cardContent.implicitHeight + 24)
        padding: 12
        Accessible.role: Accessible.Button
        Accessible.name: entry.name
        Accessible.description: [entry.cardSubtitle, entry.servers + " " + entry.serversText, entry.uptimeText].filter(t => t !== "").join(", ")
        onClicked: body.tapped(card.entry.code)
        HoverHandler { cursorShape: Qt.PointingHandCursor }
        background: Rectangle {
            radius: 14
            color: card.entry.target ? body.theme.alpha(body.theme.primary, 0.12)
                                     : (card.hovered ? body.theme.surfaceContainer : body.theme.surfaceContainerLow)
            border.color: card.entry.target ? body.theme.primary : body.theme.outlineVariant
            border.width: card.entry.target ? 2 : 1
            Behavior on color { ColorAnimation { duration: 200 } }
        }
        contentItem: ColumnLayout {
            id: cardContent
            RowLayout {
                spacing: 10
                Flag { code: card.entry.code; width: 36; height: 24; asynchronous: true; Layout.alignment: Qt.AlignTop }
                ColumnLayout {
                    // Takes the width left, never its text's: long words wrap or end in "…".
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    spacing: 2
                    PlainLabel { Layout.fillWidth: true; text: card.entry.name; font.bold: true; maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight; color: body.theme.onSurface }
                    PlainLabel { Layout.fillWidth: true; text: card.entry.cardSubtitle; font.pixelSize: 12; maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight; color: body.theme.onSurfaceVariant }
                }
                FavoriteButton { entry: card.entry; Layout.alignment: Qt.AlignTop }
            }
            Item { Layout.fillHeight: true }
            RowLayout {
                spacing: 6
                PlainLabel { text: card.entry.servers; font.bold: true; color: body.theme.onSurface }
                PlainLabel { Layout.fillWidth: true; Layout.preferredWidth: 1; elide: Text.ElideRight; text: card.entry.serversText; font.pixelSize: 12; color: body.theme.onSurfaceVariant }
                Rectangle {
                    visible: card.entry.uptimeText !== ""
                    radius: 10
                    color: body.theme.secondaryContainer
                    implicitWidth: badge.implicitWidth + 16
                    implicitHeight: badge.implicitHeight + 6
                    PlainLabel { id: badge; anchors.centerIn: parent; text: card.entry.uptimeText; font.pixelSize: 11; color: body.theme.onSecondaryContainer }
                }
            }
        }
    }

    component CountryRow: ItemDelegate {
        id: row
        property var entry
        readonly property bool target: entry.target
        objectName: "country-" + entry.code
        highlighted: entry.target
        height: 60
        text: entry.name
        focusPolicy: Qt.StrongFocus
        Accessible.name: entry.name
        Accessible.description: entry.subtitle
        onClicked: body.tapped(row.entry.code)
        contentItem: RowLayout {
            spacing: 12
            Flag { code: row.entry.code; width: 30; height: 20; asynchronous: true }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                spacing: 0
                PlainLabel { Layout.fillWidth: true; text: row.entry.name; elide: Text.ElideRight; color: body.theme.onSurface }
                PlainLabel { Layout.fillWidth: true; text: row.entry.subtitle; font.pixelSize: 12; elide: Text.ElideRight; color: body.theme.onSurfaceVariant }
            }
            PlainLabel { text: row.entry.servers; color: body.theme.onSurfaceVariant }
            FavoriteButton { entry: row.entry }
        }
    }
}
