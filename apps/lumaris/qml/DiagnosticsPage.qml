import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaris

// "/diagnostics": runs the checks when it opens, then shows the verdict and
// one card per finding, worst first, with fix instructions where there are
// some, and the reset of the DNS-policy prompt's stored answer.
Page {
    id: page
    required property AppRoot root
    readonly property UiKit ui: root.ui
    readonly property Theme theme: ui.theme
    objectName: "diagnostics-page"
    // A screen reader names the page by its title.
    title: i18n.tr("diag.title")
    background: Rectangle { color: page.theme.surface }

    DiagnosticsController {
        id: diag
        diagnostics: page.root.diagnostics
        dnsPolicy: page.root.dnsPolicy
    }
    LevelStyles { id: styles; theme: page.theme }
    Component.onCompleted: diag.open()

    header: ToolBar {
        Material.background: page.theme.surface
        Material.elevation: 0
        implicitHeight: 64
        RowLayout {
            anchors.fill: parent
            spacing: 4
            ToolButton {
                Accessible.name: i18n.tr("actions.back")
                objectName: "diag-back"
                contentItem: Icon { name: "arrow_back"; size: 24; color: page.theme.onSurface }
                onClicked: page.StackView.view.popPage()
            }
            PlainLabel {
                Layout.fillWidth: true
                text: i18n.tr("diag.title")
                font.pixelSize: 22
                color: page.theme.onSurface
                elide: Text.ElideRight
            }
            Button {
                id: rerunButton
                objectName: "diag-rerun"
                text: i18n.tr("diag.rerun")
                flat: true
                enabled: !diag.running
                Layout.rightMargin: 8
                contentItem: Row {
                    spacing: 6
                    Icon { name: "refresh"; size: 20; color: rerunButton.enabled ? page.theme.primary : page.theme.outline; anchors.verticalCenter: parent.verticalCenter }
                    PlainLabel { text: i18n.tr("diag.rerun"); color: rerunButton.enabled ? page.theme.primary : page.theme.outline; anchors.verticalCenter: parent.verticalCenter }
                }
                onClicked: diag.rerun()
            }
        }
    }

    Flickable {
        id: scroll
        objectName: "diag-list"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 8 + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            // At most 760 wide, centred; margins 16, 8, 16, 32.
            width: Math.min(scroll.width, 760) - 32
            x: (scroll.width - width) / 2
            y: 8
            spacing: 0

            Verdict { Layout.fillWidth: true }
            Item { implicitHeight: 20 }

            Repeater {
                model: diag.findings
                FindingCard {
                    required property var modelData
                    Layout.fillWidth: true
                    Layout.bottomMargin: 8
                    finding: modelData
                }
            }

            Button {
                objectName: "diag-dns-reset"
                text: i18n.tr("diag.dns_policy_reset")
                visible: diag.hasStoredAnswer
                flat: true
                Layout.topMargin: 12
                Layout.alignment: Qt.AlignLeft
                contentItem: Row {
                    spacing: 8
                    Icon { name: "notifications"; size: 18; color: page.theme.primary; anchors.verticalCenter: parent.verticalCenter }
                    PlainLabel { text: i18n.tr("diag.dns_policy_reset"); color: page.theme.primary; anchors.verticalCenter: parent.verticalCenter }
                }
                onClicked: diag.forgetDnsPolicyAnswer()
            }
        }
    }

    component Verdict: Rectangle {
        id: verdict
        objectName: "diag-verdict"
        readonly property var style: diag.checking ? null : styles[diag.worstLevel]
        readonly property color textColour: style ? style.onContainer : page.theme.onSurface
        implicitHeight: verdictRow.implicitHeight + 40
        radius: 16
        color: style ? style.container : page.theme.surfaceContainerHigh

        RowLayout {
            id: verdictRow
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 20 }
            spacing: 16
            Item {
                implicitWidth: 52
                implicitHeight: 52
                BusyIndicator {
                    objectName: "diag-verdict-progress"
                    anchors.fill: parent
                    visible: diag.checking
                    running: visible
                }
                Icon {
                    anchors.centerIn: parent
                    visible: !diag.checking
                    name: verdict.style ? verdict.style.icon : ""
                    size: 52
                    color: verdict.style ? verdict.style.accent : "transparent"
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                PlainLabel {
                    objectName: "diag-verdict-title"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    font.bold: true
                    font.pixelSize: 18
                    text: diag.checking ? i18n.tr("diag.verdict.checking") : i18n.tr("diag.verdict." + diag.worstLevel)
                    color: verdict.textColour
                }
                PlainLabel {
                    objectName: "diag-verdict-subtitle"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    opacity: 0.85
                    text: diag.checking ? i18n.tr("diag.verdict.checking_body")
                                        : (diag.problems > 0 ? i18n.plural("diag.verdict.issues", diag.problems)
                                                             : i18n.tr("diag.verdict.no_issues"))
                    color: verdict.textColour
                }
            }
        }
    }

    component FindingCard: Rectangle {
        id: card
        property var finding
        objectName: "diag-" + finding.key
        readonly property var style: styles[finding.level]
        readonly property var args: {
            const a = Object.assign({}, finding.args)
            if (finding.checkNameKey !== "")
                a.check = i18n.tr(finding.checkNameKey)
            return a
        }
        property bool expanded: diag.isExpanded(finding.key)
        implicitHeight: cardColumn.implicitHeight + 24
        radius: 12
        color: page.theme.surfaceContainerLow
        border.color: page.theme.outlineVariant
        clip: true

        // The bar on the left edge in the level's accent colour.
        Rectangle {
            width: 4
            anchors { left: parent.left; top: parent.top; bottom: parent.bottom; topMargin: 1; bottomMargin: 1 }
            color: card.style.accent
        }

        ColumnLayout {
            id: cardColumn
            anchors { left: parent.left; right: parent.right; top: parent.top; leftMargin: 16; rightMargin: 16; topMargin: 12 }
            spacing: 4
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                Icon { name: card.style.icon; size: 20; color: card.style.accent; Layout.alignment: Qt.AlignTop }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    PlainLabel {
                        objectName: "finding-title"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        font.bold: card.finding.level !== "ok"
                        font.pixelSize: 15
                        text: i18n.tr(card.finding.titleKey, card.args)
                        color: page.theme.onSurface
                    }
                    PlainLabel {
                        objectName: "finding-body"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        text: i18n.tr(card.finding.bodyKey, card.args)
                        color: page.theme.onSurfaceVariant
                    }
                }
            }
            TextButton {
                objectName: "diag-fix-" + card.finding.id
                theme: page.theme
                visible: card.finding.fixKey !== ""
                Layout.leftMargin: 26
                iconName: card.expanded ? "expand_less" : "build"
                text: i18n.tr("diag.how_to_fix")
                Accessible.role: Accessible.Button
                Accessible.description: card.expanded ? i18n.tr(card.finding.fixKey, card.args) : ""
                onClicked: {
                    card.expanded = !card.expanded
                    diag.setExpanded(card.finding.key, card.expanded)
                }
            }
            Item {
                visible: card.finding.fixKey !== ""
                Layout.fillWidth: true
                Layout.preferredHeight: card.expanded ? fixText.implicitHeight + 8 : 0
                clip: true
                Behavior on Layout.preferredHeight {
                    NumberAnimation { duration: page.ui.motion.reduced ? 0 : 200; easing.type: Easing.InOutQuad }
                }
                PlainLabel {
                    id: fixText
                    objectName: "diag-fix-text-" + card.finding.id
                    visible: card.expanded
                    x: 34
                    width: parent.width - 34
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    text: card.finding.fixKey === "" ? "" : i18n.tr(card.finding.fixKey, card.args)
                    color: page.theme.onSurface
                }
            }
        }
    }
}
