import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaris

// The DNS-policy prompt before a connect: another program's DNS policy may
// keep the tunnel's DNS from taking effect. Cancel, never ask again for this
// owner, remind in seven days, or connect; closing it otherwise cancels.
Dialog {
    id: dialog
    required property DnsPolicyPrompt prompt
    required property Theme theme
    objectName: "dns-policy-dialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(560, parent ? parent.width - 48 : 560)
    modal: true
    focus: true
    // The actions' own margin is the space between the text and them.
    bottomPadding: 8
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Material.theme: theme.dark ? Material.Dark : Material.Light
    Material.primary: theme.primary
    Material.accent: theme.primary
    Material.foreground: theme.onSurface
    Overlay.modal: Rectangle { color: dialog.theme.alpha(dialog.theme.scrim, dialog.theme.dark ? 0.6 : 0.45) }
    background: Rectangle {
        color: dialog.theme.surfaceContainerHigh
        radius: 24
        border.color: dialog.theme.outlineVariant
        border.width: 1
    }
    // The question shown has its answer; set before the prompt moves on.
    property bool answered: false
    // Between the start of closing and closed; a question that comes then
    // opens the dialog again once it is closed.
    property bool closing: false
    property bool reopen: false

    LevelStyles { id: styles; theme: dialog.theme }

    // Open while the prompt asks; the next question, if any, follows at once.
    function sync() {
        if (prompt.asking) {
            if (closing) {
                reopen = true
                return
            }
            answered = false
            if (!visible)
                open()
        } else if (visible && !closing) {
            answered = true
            close()
        }
    }

    function choose(choice) {
        answered = true
        prompt.answer(choice)
    }

    Connections {
        target: dialog.prompt
        function onQuestionChanged() { dialog.sync() }
    }
    Component.onCompleted: sync()
    onAboutToShow: closing = false
    onAboutToHide: closing = true
    // Closed with the escape key or a press outside: cancel.
    onClosed: {
        closing = false
        if (reopen) {
            reopen = false
            sync()
        } else if (!answered && prompt.asking) {
            prompt.answer("cancel")
        }
    }

    header: ColumnLayout {
        spacing: 12
        Icon {
            Layout.topMargin: 24
            Layout.alignment: Qt.AlignHCenter
            name: "dns"
            size: 32
            color: styles.warn.accent
        }
        PlainLabel {
            objectName: "dns-policy-title"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 22
            text: i18n.tr("dns_policy." + dialog.prompt.variant + ".title")
            color: dialog.theme.onSurface
        }
    }

    contentItem: ColumnLayout {
        // The key again on what the window shows of the dialog.
        objectName: "dns-policy-dialog"
        spacing: 12
        PlainLabel {
            objectName: "dns-policy-body"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: i18n.tr("dns_policy." + dialog.prompt.variant + ".body", { servers: dialog.prompt.servers })
            color: dialog.theme.onSurface
        }
        PlainLabel {
            objectName: "dns-policy-fix"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 13
            text: i18n.tr("dns_policy." + dialog.prompt.variant + ".fix")
            color: dialog.theme.onSurfaceVariant
        }
    }

    // At the end of the dialog, in reading order, so that Tab goes as the
    // eye does: cancel, always, remind, connect. In one row when they fit,
    // else one below another, each at the end.
    footer: Item {
        id: actions
        readonly property real gap: 4
        readonly property real rowWidth: cancel.implicitWidth + always.implicitWidth + remind.implicitWidth + connect.implicitWidth + 3 * gap
        readonly property bool oneRow: rowWidth <= width - 32
        implicitHeight: buttons.implicitHeight + 32
        GridLayout {
            id: buttons
            objectName: "dns-policy-actions"
            anchors { right: parent.right; top: parent.top; margins: 16 }
            columns: actions.oneRow ? 4 : 1
            columnSpacing: actions.gap
            rowSpacing: actions.gap
            TextButton {
                id: cancel
                objectName: "dns-policy-cancel"
                Layout.alignment: Qt.AlignRight
                theme: dialog.theme
                text: i18n.tr("dns_policy.cancel")
                onClicked: dialog.choose("cancel")
            }
            TextButton {
                id: always
                objectName: "dns-policy-always"
                Layout.alignment: Qt.AlignRight
                theme: dialog.theme
                text: i18n.tr("dns_policy.always")
                onClicked: dialog.choose("always")
            }
            TextButton {
                id: remind
                objectName: "dns-policy-remind"
                Layout.alignment: Qt.AlignRight
                theme: dialog.theme
                text: i18n.tr("dns_policy.remind")
                onClicked: dialog.choose("remind")
            }
            FilledButton {
                id: connect
                objectName: "dns-policy-connect"
                Layout.alignment: Qt.AlignRight
                theme: dialog.theme
                text: i18n.tr("dns_policy.connect")
                onClicked: dialog.choose("connect")
            }
        }
    }
}
