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
                    richLabel: true
                    // The one rich text: the sentence with its two links, made
                    // of translations only.
                    label: i18n.tr("consent.terms_before") + "<a href=\"terms\">" + i18n.tr("consent.terms_link")
                           + "</a>" + i18n.tr("consent.terms_between") + "<a href=\"privacy\">"
                           + i18n.tr("consent.privacy_link") + "</a>" + i18n.tr("consent.terms_after")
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
            Button {
                objectName: "consent-continue"
                Layout.fillWidth: true
                Layout.maximumWidth: 640
                Layout.alignment: Qt.AlignHCenter
                implicitHeight: 56
                enabled: form.canContinue
                highlighted: true
                Material.background: enabled ? screen.theme.primary : screen.theme.surfaceContainerHighest
                Material.foreground: enabled ? screen.theme.onPrimary : screen.theme.onSurfaceVariant
                text: i18n.tr("consent.continue")
                onClicked: form.accept()
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.maximumWidth: 640
                Layout.alignment: Qt.AlignHCenter
                Button {
                    objectName: "consent-exit"
                    flat: true
                    text: i18n.tr("consent.exit")
                    onClicked: Qt.quit()
                }
                Item { Layout.fillWidth: true }
                Label { text: screen.ui.versionLabel; textFormat: Text.PlainText; color: screen.theme.onSurfaceVariant; font.pixelSize: 12 }
            }
        }
    }

    component ConsentTile: Rectangle {
        id: tile
        property string item
        property string label
        property bool richLabel: false
        readonly property bool checked: form.ticked.indexOf(item) >= 0
        Layout.fillWidth: true
        implicitHeight: Math.max(56, tileLabel.implicitHeight + 28)
        radius: 12
        color: checked ? screen.theme.alpha(screen.theme.primary, 0.12) : screen.theme.surface
        border.color: checked ? screen.theme.primary : screen.theme.outlineVariant
        border.width: checked ? 2 : 1
        Accessible.role: Accessible.CheckBox
        Accessible.checkable: true
        Accessible.checked: checked
        Accessible.name: tileLabel.text
        Behavior on color { ColorAnimation { duration: 200 } }

        MouseArea { anchors.fill: parent; onClicked: form.toggle(tile.item) }
        RowLayout {
            anchors { fill: parent; leftMargin: 14; rightMargin: 14 }
            spacing: 12
            Rectangle {
                objectName: tile.checked ? "on" : "off"
                width: 22; height: 22; radius: 4
                color: tile.checked ? screen.theme.primary : "transparent"
                border.color: tile.checked ? screen.theme.primary : screen.theme.outline
                border.width: 2
                Icon { anchors.centerIn: parent; name: "check"; size: 18; color: screen.theme.onPrimary; visible: tile.checked }
            }
            Label {
                id: tileLabel
                objectName: tile.objectName + "-label"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: tile.richLabel ? Text.StyledText : Text.PlainText
                linkColor: screen.theme.primary
                text: tile.label
                color: screen.theme.onSurface
                onLinkActivated: link => link === "terms" ? form.openTerms() : form.openPrivacy()
                HoverHandler { cursorShape: tileLabel.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor }
            }
        }
    }
}
