import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaris

// The first screen of a fresh installation: three items to tick, what the
// app handles, the terms and privacy links, continue and exit.
Item {
    id: screen
    required property ConsentRecord consent
    required property UiKit ui
    readonly property Theme theme: ui.theme

    ConsentForm { id: form; consent: screen.consent; ui: screen.ui }

    Item {
        objectName: "consent-screen"
        anchors.fill: parent

        Flickable {
            id: scroll
            anchors { left: parent.left; right: parent.right; top: parent.top; bottom: footer.top }
            contentHeight: column.implicitHeight + 48
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: column
                width: Math.min(scroll.width - 48, 640)
                x: (scroll.width - width) / 2
                y: 24
                spacing: 14

                AppLogo { theme: screen.theme; logoHeight: 52; label: i18n.tr("app.title"); Layout.alignment: Qt.AlignHCenter }
                Label {
                    objectName: "consent-title"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: i18n.tr(form.titleKey)
                    font.pixelSize: 26; font.bold: true
                    color: screen.theme.onSurface
                }
                Label {
                    objectName: "consent-lead"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: i18n.tr(form.leadKey)
                    color: screen.theme.onSurfaceVariant
                }
                Rectangle {
                    objectName: "consent-data"
                    Layout.fillWidth: true
                    implicitHeight: dataColumn.implicitHeight + 28
                    radius: 12
                    color: screen.theme.surfaceContainerLow
                    border.color: screen.theme.outlineVariant
                    ColumnLayout {
                        id: dataColumn
                        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 14 }
                        spacing: 10
                        Label { text: i18n.tr("consent.data_title"); font.bold: true; textFormat: Text.PlainText; color: screen.theme.onSurface }
                        Repeater {
                            model: [["devices", "consent.data_device"], ["insights", "consent.data_stats"],
                                    ["timelapse", "consent.data_usage"], ["support_agent", "consent.data_support"],
                                    ["visibility_off", "consent.data_not"], ["lock", "consent.data_servers"]]
                            RowLayout {
                                required property var modelData
                                Layout.fillWidth: true
                                spacing: 12
                                Icon { name: modelData[0]; size: 20; color: screen.theme.primary; Layout.alignment: Qt.AlignTop }
                                Label { Layout.fillWidth: true; wrapMode: Text.Wrap; textFormat: Text.PlainText; text: i18n.tr(modelData[1]); color: screen.theme.onSurfaceVariant }
                            }
                        }
                    }
                }
                ConsentTile {
                    objectName: "consent-terms"
                    item: "termsAndPrivacy"
                    // The sentence with its two links, each a control of its own.
                    label: i18n.tr("consent.terms_before") + i18n.tr("consent.terms_link") + i18n.tr("consent.terms_between")
                           + i18n.tr("consent.privacy_link") + i18n.tr("consent.terms_after")
                    pieces: [{ text: i18n.tr("consent.terms_before") },
                             { text: i18n.tr("consent.terms_link"), link: "terms" },
                             { text: i18n.tr("consent.terms_between") },
                             { text: i18n.tr("consent.privacy_link"), link: "privacy" },
                             { text: i18n.tr("consent.terms_after") }]
                }
                ConsentTile { objectName: "consent-adult"; item: "adult"; label: i18n.tr("consent.adult") }
                ConsentTile { objectName: "consent-updates"; item: "updates"; label: i18n.tr("consent.updates") }
            }
        }

        ColumnLayout {
            id: footer
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: 16 }
            width: parent.width
            spacing: 4
            FilledButton {
                objectName: "consent-continue"
                theme: screen.theme
                Layout.fillWidth: true
                Layout.maximumWidth: 640
                Layout.alignment: Qt.AlignHCenter
                implicitHeight: 56
                radius: 16
                enabled: form.canContinue
                text: i18n.tr("consent.continue")
                onClicked: form.accept()
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.maximumWidth: 640
                Layout.alignment: Qt.AlignHCenter
                TextButton {
                    objectName: "consent-exit"
                    theme: screen.theme
                    text: i18n.tr("consent.exit")
                    onClicked: Qt.quit()
                }
                Item { Layout.fillWidth: true }
                Label { text: screen.ui.versionLabel; textFormat: Text.PlainText; color: screen.theme.onSurfaceVariant; font.pixelSize: 12 }
            }
        }
    }

    // A card with a check box and its label; the whole card ticks and
    // unticks its item, by pointer, Space or Enter. A check box to a screen
    // reader too: its role and its ticked state are the control's own.
    component ConsentTile: CheckBox {
        id: tile
        property string item
        property string label
        // The label in pieces when it holds links: [{text, link}].
        property var pieces: []
        readonly property bool ticked: form.ticked.indexOf(item) >= 0
        Layout.fillWidth: true
        implicitHeight: Math.max(56, tileRow.implicitHeight + 28)
        focusPolicy: Qt.StrongFocus
        padding: 14
        spacing: 0
        // The box is drawn in the row below, beside the label.
        indicator: null
        text: label
        Accessible.name: label
        // The form holds what is ticked; the box shows it.
        Binding on checked { value: tile.ticked }
        onClicked: form.toggle(tile.item)

        background: Rectangle {
            radius: 12
            color: tile.ticked ? screen.theme.alpha(screen.theme.primary, 0.12) : screen.theme.surface
            border.color: tile.ticked ? screen.theme.primary : screen.theme.outline
            border.width: tile.ticked ? 2 : 1
            Behavior on color { ColorAnimation { duration: 200 } }
        }
        contentItem: RowLayout {
            id: tileRow
            spacing: 12
            Rectangle {
                objectName: tile.ticked ? "on" : "off"
                width: 22; height: 22; radius: 4
                color: tile.ticked ? screen.theme.primary : "transparent"
                border.color: tile.ticked ? screen.theme.primary : screen.theme.outline
                border.width: 2
                Icon { anchors.centerIn: parent; name: "check"; size: 18; color: screen.theme.onPrimary; visible: tile.ticked }
            }
            PlainLabel {
                objectName: tile.objectName + "-label"
                visible: tile.pieces.length === 0
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: tile.label
                color: screen.theme.onSurface
                // The check box says it; read once.
                Accessible.ignored: true
            }
            // Words flow as one sentence; the links are controls of their own.
            Flow {
                visible: tile.pieces.length > 0
                Layout.fillWidth: true
                Repeater {
                    model: tile.pieces.length > 0 ? screen.words(tile.pieces) : []
                    Loader {
                        id: word
                        required property var modelData
                        sourceComponent: word.modelData.link ? linkWord : plainWord
                        Component {
                            id: plainWord
                            PlainLabel { text: word.modelData.text; rightPadding: word.modelData.space ? spaceWidth.advanceWidth(" ") : 0; color: screen.theme.onSurface; Accessible.ignored: true }
                        }
                        Component {
                            id: linkWord
                            // A link of its own inside the sentence: Tab reaches
                            // it, Space or Enter opens it, and a screen reader
                            // hears a link (the toolkit's buttons always read as
                            // buttons).
                            Item {
                                id: link
                                objectName: "consent-" + word.modelData.link + "-link"
                                readonly property string text: word.modelData.text
                                function activate() { word.modelData.link === "terms" ? form.openTerms() : form.openPrivacy() }
                                implicitWidth: linkLabel.implicitWidth + (word.modelData.space ? spaceWidth.advanceWidth(" ") : 0)
                                implicitHeight: linkLabel.implicitHeight
                                activeFocusOnTab: true
                                Accessible.role: Accessible.Link
                                Accessible.name: text
                                Accessible.focusable: true
                                Accessible.onPressAction: activate()
                                Keys.onSpacePressed: activate()
                                Keys.onReturnPressed: activate()
                                Keys.onEnterPressed: activate()
                                // Takes the press: the tile around it does not tick.
                                MouseArea {
                                    anchors.fill: parent
                                    cursorShape: Qt.PointingHandCursor
                                    onClicked: link.activate()
                                }
                                PlainLabel { id: linkLabel; text: link.text; font.underline: true; color: screen.theme.primary; Accessible.ignored: true }
                            }
                        }
                    }
                }
            }
        }
    }

    FontMetrics { id: spaceWidth }

    // The pieces of a sentence as words: [{text, link, space}], a word with
    // its trailing blank as `space`, a link kept whole.
    function words(pieces) {
        const out = []
        for (const piece of pieces) {
            if (piece.link) {
                out.push({ text: piece.text, link: piece.link, space: false })
                continue
            }
            const parts = piece.text.match(/\s*\S+\s*/g) || []
            if (piece.text.match(/^\s/) && out.length > 0)
                out[out.length - 1].space = true
            for (const part of parts)
                out.push({ text: part.trim(), link: "", space: /\s$/.test(part) })
        }
        return out
    }
}
