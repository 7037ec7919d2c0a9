import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaris

// The page of "/stats": the statistics history per destination country.
// The app bar holds the sort menu and the reset; the body (at most 760
// wide) the period and place filters, four tiles, the sort's explanation,
// one row per country and a footnote. A row opens the country's details.
// Every figure comes from the view model, which rebuilds whenever the
// history or the settings change.
Item {
    id: page
    objectName: "stats"
    required property CountryStats stats
    required property StatsPrefs prefs
    required property UiKit ui
    // Country code -> display name (the code when the session lacks it).
    required property var countryName
    readonly property Theme theme: ui.theme
    // Where the details sheet and the reset dialog are: "closed", "moving"
    // (on their way in or out, still catching taps) or "open".
    readonly property string detailsState: details.opened ? "open" : details.visible ? "moving" : "closed"
    readonly property string resetState: resetDialog.opened ? "open" : resetDialog.visible ? "moving" : "closed"

    StatsView {
        id: view
        stats: page.stats
        prefs: page.prefs
        ui: page.ui
    }

    Rectangle { anchors.fill: parent; color: page.theme.surface }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            objectName: "stats-app-bar"
            Layout.fillWidth: true
            Layout.preferredHeight: 64
            spacing: 4
            ToolButton {
                Accessible.name: i18n.tr("actions.back")
                objectName: "stats-back"
                Layout.leftMargin: 4
                contentItem: Icon { name: "arrow_back"; size: 24; color: page.theme.onSurface }
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: i18n.tr("actions.back")
                onClicked: if (page.StackView.view) page.StackView.view.popPage()
            }
            PlainLabel {
                objectName: "stats-title"
                Layout.fillWidth: true
                text: i18n.tr("stats.title")
                font.pixelSize: 22
                color: page.theme.onSurface
                elide: Text.ElideRight
            }
            ChoiceMenuButton {
                objectName: "stats-sort"
                theme: page.theme
                iconName: "sort"
                tooltip: view.sortTooltip
                values: view.sortValues
                current: view.sort
                keyOf: v => "stats-sort-" + v
                labelOf: v => i18n.tr("stats.sort." + v)
                onSelected: v => view.setSort(v)
            }
            ToolButton {
                Accessible.name: i18n.tr("stats.reset")
                objectName: "stats-reset"
                Layout.rightMargin: 8
                enabled: view.hasRuns
                contentItem: Icon { name: "delete_sweep"; size: 24; color: enabled ? page.theme.onSurfaceVariant : page.theme.alpha(page.theme.onSurface, 0.38) }
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: i18n.tr("stats.reset")
                onClicked: resetDialog.open()
            }
        }

        Flickable {
            id: scroll
            objectName: "stats-scroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: content.implicitHeight + 24
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: content
                width: Math.min(scroll.width, 760)
                x: (scroll.width - width) / 2
                spacing: 12

                Flow {
                    id: filterBar
                    objectName: "stats-filter-bar"
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 8

                    SegmentedChoice {
                        objectName: "stats-period"
                        values: view.periodValues
                        current: view.period
                        onChosen: v => view.setPeriod(v)
                    }

                    Button {
                        id: originButton
                        objectName: "stats-from"
                        text: view.originLabel
                        visible: view.originShown
                        flat: true
                        height: 40
                        Material.foreground: page.theme.primary
                        contentItem: Row {
                            spacing: 6
                            Icon { name: "place"; size: 18; color: page.theme.primary; anchors.verticalCenter: parent.verticalCenter }
                            PlainLabel { objectName: "stats-from-label"; text: view.originLabel; color: page.theme.primary; font.weight: Font.Medium; anchors.verticalCenter: parent.verticalCenter }
                        }
                        onClicked: originMenu.opened ? originMenu.close() : originMenu.open()

                        AppMenu {
                            id: originMenu
                            y: originButton.height
                            theme: page.theme
                            MenuItem {
                                objectName: "stats-from-all"
                                text: i18n.tr("stats.from_all")
                                contentItem: CheckedEntry { checkedMark: !view.originSet; label: i18n.tr("stats.from_all") }
                                onTriggered: view.showAllOrigins()
                            }
                            Repeater {
                                model: view.origins
                                MenuItem {
                                    required property var modelData
                                    text: modelData.label
                                    contentItem: CheckedEntry { checkedMark: modelData.checked; label: modelData.label }
                                    onTriggered: view.setOrigin(modelData.key)
                                }
                            }
                        }
                    }
                }

                // Nothing to show: fills the rest of the view, centred.
                Item {
                    visible: view.body !== "list"
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.max(240, scroll.height - filterBar.height - 40)
                    MessagePanel {
                        objectName: "stats-empty"
                        anchors.centerIn: parent
                        width: Math.min(parent.width - 32, implicitWidth)
                        theme: page.theme
                        icon: view.body === "filtered" ? "filter_alt_off" : "bar_chart"
                        title: i18n.tr(view.body === "filtered" ? "stats.empty_filtered" : "stats.empty")
                        subtitle: view.body === "empty" ? i18n.tr("stats.empty_hint") : ""
                    }
                }

                Flow {
                    id: tiles
                    objectName: "stats-tiles"
                    visible: view.body === "list"
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 8
                    Repeater {
                        model: view.tiles
                        KpiTile {
                            required property var modelData
                            objectName: modelData.key
                            width: view.kpiTileWidth(tiles.width)
                            label: modelData.label
                            value: modelData.value
                        }
                    }
                }

                ColumnLayout {
                    objectName: "stats-sort-note"
                    visible: view.body === "list"
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.topMargin: 4
                    spacing: 2
                    PlainLabel { objectName: "stats-sort-title"; Layout.fillWidth: true; text: view.sortTitle; font.weight: Font.DemiBold; color: page.theme.onSurface; wrapMode: Text.Wrap }
                    PlainLabel { objectName: "stats-sort-explain"; Layout.fillWidth: true; text: view.sortExplain; font.pixelSize: 13; color: page.theme.onSurfaceVariant; wrapMode: Text.Wrap }
                }

                Column {
                    objectName: "stats-rows"
                    visible: view.body === "list"
                    Layout.fillWidth: true
                    // Rows are kept while their number stays, so that a bar
                    // moves from the value it showed to its new one.
                    Repeater {
                        model: view.body === "list" ? view.rowCount : 0
                        StatsRow {
                            required property int index
                            width: parent.width
                            row: view.rows[index] || ({})
                        }
                    }
                }

                PlainLabel {
                    objectName: "stats-footnote"
                    visible: view.body === "list"
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    text: view.footnote
                    font.pixelSize: 12
                    color: page.theme.onSurfaceVariant
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    // The period control: one segment per value, the present one filled,
    // no selection icon, never empty.
    component SegmentedChoice: Rectangle {
        id: segments
        property var values: []
        property string current
        signal chosen(string value)
        height: 40
        width: segmentRow.width
        radius: height / 2
        color: "transparent"
        border.width: 1
        border.color: page.theme.outline
        Row {
            id: segmentRow
            Repeater {
                model: segments.values
                // One of the values: a radio button to a screen reader,
                // checked while it is the present one.
                RadioButton {
                    id: segment
                    required property string modelData
                    required property int index
                    readonly property bool selected: modelData === segments.current
                    objectName: segments.objectName + "-" + modelData
                    text: segmentLabel.text
                    Accessible.name: text
                    indicator: null
                    padding: 0
                    Binding on checked { value: segment.selected }
                    height: segments.height
                    width: Math.max(72, segmentLabel.implicitWidth + 32)
                    background: Item {
                        // The selected segment keeps the outline's rounded ends.
                        Rectangle {
                            anchors.fill: parent
                            anchors.margins: 1
                            visible: segment.selected
                            radius: segment.index === 0 || segment.index === segments.values.length - 1 ? height / 2 : 0
                            color: page.theme.secondaryContainer
                            Rectangle {
                                visible: segments.values.length > 1 && parent.radius > 0
                                width: parent.width / 2
                                height: parent.height
                                x: segment.index === 0 ? parent.width / 2 : 0
                                color: parent.color
                            }
                        }
                        Rectangle {
                            visible: segment.index > 0
                            width: 1
                            height: parent.height
                            color: page.theme.outline
                        }
                    }
                    contentItem: PlainLabel {
                        id: segmentLabel
                        text: i18n.tr("stats.period." + segment.modelData)
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        font.weight: Font.Medium
                        color: segment.selected ? page.theme.onSecondaryContainer : page.theme.onSurface
                        Accessible.ignored: true
                    }
                    onClicked: segments.chosen(modelData)
                }
            }
        }
    }

    // A menu entry with a check mark in front when it is the present one.
    component CheckedEntry: Row {
        property bool checkedMark: false
        property string label
        spacing: 8
        Icon { objectName: parent.checkedMark ? "check" : ""; width: 18; name: parent.checkedMark ? "check" : ""; size: 18; color: page.theme.primary; anchors.verticalCenter: parent.verticalCenter }
        PlainLabel { text: parent.label; color: page.theme.onSurface; anchors.verticalCenter: parent.verticalCenter }
    }

    component KpiTile: Rectangle {
        id: tile
        property string label
        property string value
        readonly property alias valueText: valueLabel.text
        height: 76
        radius: 14
        color: "transparent"
        border.width: 1
        border.color: page.theme.outlineVariant
        Column {
            anchors { fill: parent; leftMargin: 14; rightMargin: 14; topMargin: 12 }
            spacing: 6
            PlainLabel {
                objectName: "label"
                width: parent.width
                text: tile.label
                font.pixelSize: 11
                font.letterSpacing: 0.8
                elide: Text.ElideRight
                color: page.theme.onSurfaceVariant
            }
            PlainLabel {
                id: valueLabel
                objectName: "value"
                width: parent.width
                height: 30
                text: tile.value
                font.pixelSize: 24
                font.weight: Font.DemiBold
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 10
                maximumLineCount: 1
                verticalAlignment: Text.AlignVCenter
                color: page.theme.onSurface
            }
        }
    }

    component StatsRow: ItemDelegate {
        id: rowItem
        property var row: ({})
        objectName: "stats-" + (row.code || "")
        // Tab reaches the row; Space or Enter opens its details.
        focusPolicy: Qt.StrongFocus
        text: page.countryName(row.code || "")
        Accessible.name: text
        Accessible.description: [row.measure || "", row.summary || ""].filter(t => t !== "").join(", ")
        height: rowContent.implicitHeight + 20
        leftPadding: 16
        rightPadding: 16
        onClicked: details.show(row.code)
        contentItem: RowLayout {
            id: rowContent
            spacing: 14
            Flag { code: rowItem.row.code || ""; width: 30; height: 20; Layout.preferredWidth: 30; Layout.preferredHeight: 20; Layout.alignment: Qt.AlignVCenter }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 5
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    PlainLabel {
                        objectName: "name"
                        Layout.fillWidth: true
                        text: page.countryName(rowItem.row.code || "")
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 15
                        color: page.theme.onSurface
                    }
                    PlainLabel {
                        objectName: "measure"
                        text: rowItem.row.measure || ""
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        color: page.theme.primary
                    }
                }
                StatsBar {
                    objectName: "bar"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 6
                    ui: page.ui
                    fraction: rowItem.row.fraction || 0
                }
                PlainLabel {
                    objectName: "summary"
                    Layout.fillWidth: true
                    text: rowItem.row.summary || ""
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 12
                    color: page.theme.onSurfaceVariant
                }
            }
        }
    }

    // The details of one country, from the bottom edge.
    Drawer {
        id: details
        objectName: "stats-details-sheet"
        property string code
        readonly property var shownDetails: code !== "" && view.rowCount >= 0 ? view.details(code) : ({})
        edge: Qt.BottomEdge
        modal: true
        width: page.width
        FlatSurface { surface: details.background }
        height: Math.min(page.height * 0.85, sheetColumn.implicitHeight + 48)
        function show(code) {
            details.code = code
            open()
        }
        onClosed: code = ""

        ColumnLayout {
            id: sheetColumn
            width: Math.min(details.width - 48, 712)
            x: (details.width - width) / 2
            y: 24
            spacing: 12
            RowLayout {
                spacing: 12
                Flag { code: details.code; width: 36; height: 24; Layout.preferredWidth: 36; Layout.preferredHeight: 24 }
                PlainLabel {
                    objectName: "stats-details-name"
                    Layout.fillWidth: true
                    text: details.code !== "" ? page.countryName(details.code) : ""
                    font.pixelSize: 22
                    elide: Text.ElideRight
                    color: page.theme.onSurface
                }
            }
            Column {
                objectName: "stats-details"
                Layout.fillWidth: true
                spacing: 0
                Repeater {
                    model: details.shownDetails.lines || []
                    RowLayout {
                        required property var modelData
                        objectName: modelData.key
                        readonly property alias text: lineValue.text
                        width: parent.width
                        height: 36
                        PlainLabel { Layout.fillWidth: true; text: modelData.label; color: page.theme.onSurfaceVariant; elide: Text.ElideRight }
                        PlainLabel { id: lineValue; objectName: "value"; text: modelData.value; font.weight: Font.DemiBold; color: page.theme.onSurface }
                    }
                }
            }
        }
    }

    AppDialog {
        id: resetDialog
        objectName: "stats-reset-dialog"
        theme: page.theme
        heading: i18n.tr("stats.reset_title")
        // The dialog sizes its content: a label that took its width from the
        // dialog's own content would feed its size back into it.
        contentItem: PlainLabel {
            objectName: "stats-reset-body"
            text: view.resetBody
            wrapMode: Text.Wrap
            color: page.theme.onSurfaceVariant
        }
        footer: DialogButtonBox {
            background: Item {}
            padding: 16
            topPadding: 0
            bottomPadding: 16
            TextButton {
                objectName: "stats-reset-cancel"
                theme: page.theme
                text: i18n.tr("profiles.cancel")
                onClicked: resetDialog.close()
            }
            FilledButton {
                objectName: "stats-reset-confirm"
                theme: page.theme
                text: i18n.tr("stats.reset_confirm")
                onClicked: {
                    resetDialog.close()
                    view.resetHistory()
                }
            }
        }
    }
}
