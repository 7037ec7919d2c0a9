import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaris

// "/support": the ticket form with the facts that go with it, the sent card
// with the ticket's reference, and the tickets sent before. What the user
// typed and the facts are shown as plain text.
Page {
    id: page
    required property AppRoot root
    readonly property UiKit ui: root.ui
    readonly property Theme theme: ui.theme
    objectName: "support-page"
    // A screen reader names the page by its title.
    title: i18n.tr("support.title")
    background: Rectangle { color: page.theme.surface }

    SupportForm {
        id: form
        objectName: "support-form"
        tickets: page.root.support
        ui: page.root.ui
        locale: i18n.locale
    }
    Component.onCompleted: {
        showForm()
        form.open()
    }
    Component.onDestruction: form.close()

    // The fields show the form's texts (the remembered e-mail, emptied after
    // a send); what the user types goes back to the form.
    function showForm() {
        if (subjectField.text !== form.subject)
            subjectField.text = form.subject
        if (messageField.text !== form.message)
            messageField.text = form.message
        if (emailField.text !== form.email)
            emailField.text = form.email
    }
    Connections {
        target: form
        function onFormChanged() { page.showForm() }
    }

    header: ToolBar {
        Material.background: page.theme.surface
        Material.elevation: 0
        implicitHeight: 64
        RowLayout {
            anchors.fill: parent
            spacing: 4
            ToolButton {
                Accessible.name: i18n.tr("actions.back")
                objectName: "support-back"
                contentItem: Icon { name: "arrow_back"; size: 24; color: page.theme.onSurface }
                onClicked: page.StackView.view.popPage()
            }
            PlainLabel {
                Layout.fillWidth: true
                text: i18n.tr("support.title")
                font.pixelSize: 22
                color: page.theme.onSurface
                elide: Text.ElideRight
            }
        }
    }

    Flickable {
        id: scroll
        objectName: "support-list"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 8 + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            // MaxWidthBox: at most 760 wide, centred; margins 16, 8, 16, 32.
            width: Math.min(scroll.width, 760) - 32
            x: (scroll.width - width) / 2
            y: 8
            spacing: 0

            PlainLabel {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: i18n.tr("support.intro")
                color: page.theme.onSurfaceVariant
            }
            Item { implicitHeight: 16 }

            ColumnLayout {
                id: ticketForm
                visible: !form.hasReceipt
                Layout.fillWidth: true
                spacing: 4

                FieldLabel { text: i18n.tr("support.subject"); failed: form.errorField === "subject" }
                TextField {
                    id: subjectField
                    objectName: "support-subject"
                    Layout.fillWidth: true
                    Accessible.name: i18n.tr("support.subject")
                    maximumLength: form.subjectMax
                    enabled: !form.sending
                    onTextChanged: form.subject = text
                    onAccepted: messageField.forceActiveFocus()
                    KeyNavigation.tab: messageField
                }
                FieldNote {
                    objectName: "support-subject-note"
                    error: form.errorField === "subject" ? i18n.tr("support.invalid_subject", { min: "3", max: "150" }) : ""
                    counter: subjectField.length + "/" + form.subjectMax
                }

                FieldLabel { text: i18n.tr("support.message"); failed: form.errorField === "message" }
                ScrollView {
                    Layout.fillWidth: true
                    // 5 to 12 lines.
                    Layout.preferredHeight: Math.max(5 * 20 + 24, Math.min(12 * 20 + 24, messageField.implicitHeight))
                    TextArea {
                        id: messageField
                        objectName: "support-message"
                        Accessible.name: i18n.tr("support.message")
                        Accessible.description: i18n.tr("support.message_hint")
                        KeyNavigation.backtab: subjectField
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        placeholderText: i18n.tr("support.message_hint")
                        // A hint that reads, not the toolkit's faint one.
                        placeholderTextColor: page.theme.onSurfaceVariant
                        enabled: !form.sending
                        KeyNavigation.tab: emailField
                        // The field takes no more than the limit: what does
                        // not fit of a key or a paste is refused, and the
                        // text already there stays whole.
                        onTextChanged: {
                            if (length > form.messageMax) {
                                const fitted = form.fitMessage(text)
                                text = fitted.text
                                cursorPosition = fitted.cursor
                                return
                            }
                            form.message = text
                        }
                    }
                }
                FieldNote {
                    objectName: "support-message-note"
                    error: form.errorField === "message" ? i18n.tr("support.invalid_message", { min: "10", max: "5000" }) : ""
                    counter: messageField.length + "/" + form.messageMax
                }

                FieldLabel { text: i18n.tr("support.email"); failed: form.errorField === "email" }
                TextField {
                    id: emailField
                    objectName: "support-email"
                    Layout.fillWidth: true
                    Accessible.name: i18n.tr("support.email")
                    Accessible.description: i18n.tr("support.email_hint")
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    enabled: !form.sending
                    onTextChanged: form.email = text
                }
                FieldNote {
                    objectName: "support-email-note"
                    error: form.errorField === "email" ? i18n.tr("support.invalid_email") : ""
                    helper: i18n.tr("support.email_hint")
                }

                // The label takes the room the switch leaves: a long label
                // wraps beside the switch, never pushes it onto a line below.
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    PlainLabel {
                        objectName: "support-remember-label"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        wrapMode: Text.Wrap
                        text: i18n.tr("support.remember_email")
                        color: page.theme.onSurface
                        Accessible.ignored: true
                    }
                    Switch {
                        id: rememberSwitch
                        objectName: "support-remember"
                        FlatSurface { surface: rememberSwitch.indicator.handle }
                        Layout.alignment: Qt.AlignVCenter
                        checked: form.remember
                        onToggled: form.remember = checked
                        Accessible.name: i18n.tr("support.remember_email")
                    }
                }

                Button {
                    objectName: "support-forget-email"
                    visible: form.hasRememberedEmail
                    text: i18n.tr("support.forget_email")
                    flat: true
                    Layout.alignment: Qt.AlignLeft
                    contentItem: Row {
                        spacing: 8
                        Icon { name: "delete"; size: 18; color: page.theme.primary; anchors.verticalCenter: parent.verticalCenter }
                        PlainLabel { text: i18n.tr("support.forget_email"); color: page.theme.primary; anchors.verticalCenter: parent.verticalCenter }
                    }
                    onClicked: form.forgetEmail()
                }

                AttachedFacts { Layout.fillWidth: true }

                PlainLabel {
                    objectName: "support-error"
                    visible: form.errorKey !== ""
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: form.errorKey === "" ? "" : i18n.tr(form.errorKey)
                    color: page.theme.error
                }

                FilledButton {
                    objectName: "support-send"
                    theme: page.theme
                    Layout.topMargin: 8 - ticketForm.spacing
                    Layout.fillWidth: true
                    enabled: !form.sending
                    busy: form.sending
                    busyKey: "support-sending"
                    iconName: "send"
                    text: i18n.tr("support.send")
                    onClicked: form.send()
                }

                PlainLabel {
                    Layout.topMargin: 8 - ticketForm.spacing
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    text: i18n.tr("support.privacy_note")
                    color: page.theme.onSurfaceVariant
                }
            }

            SentCard {
                visible: form.hasReceipt
                Layout.fillWidth: true
            }

            ColumnLayout {
                visible: form.sentRows.length > 0
                Layout.fillWidth: true
                Layout.topMargin: 28
                spacing: 4
                PlainLabel {
                    text: i18n.tr("support.history")
                    font.pixelSize: 16
                    font.bold: true
                    color: page.theme.onSurface
                }
                Repeater {
                    model: form.sentRows
                    RowLayout {
                        required property var modelData
                        objectName: "sent-" + modelData.ref
                        Layout.fillWidth: true
                        Layout.topMargin: 6
                        spacing: 16
                        Icon { name: "confirmation_number"; size: 22; color: page.theme.onSurfaceVariant; Layout.leftMargin: 8 }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            PlainLabel {
                                objectName: "sent-subject"
                                Layout.fillWidth: true
                                text: modelData.subject
                                maximumLineCount: 1
                                elide: Text.ElideRight
                                color: page.theme.onSurface
                            }
                            PlainLabel {
                                objectName: "sent-meta"
                                Layout.fillWidth: true
                                text: modelData.ref + " · " + i18n.tr(modelData.ageKey, modelData.ageArgs)
                                font.pixelSize: 12
                                color: page.theme.onSurfaceVariant
                            }
                        }
                    }
                }
            }
        }
    }

    component FieldLabel: PlainLabel {
        property bool failed: false
        Layout.topMargin: 6
        font.pixelSize: 13
        color: failed ? page.theme.error : page.theme.onSurfaceVariant
    }

    // Below a field: its error, else its helper text, and its counter.
    component FieldNote: RowLayout {
        id: note
        property string error
        property string helper
        property string counter
        readonly property string shownText: error !== "" ? error : helper
        Layout.fillWidth: true
        Layout.leftMargin: 4
        Layout.rightMargin: 4
        PlainLabel {
            objectName: "note-text"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 12
            text: note.shownText
            color: note.error !== "" ? page.theme.error : page.theme.onSurfaceVariant
        }
        PlainLabel {
            visible: note.counter !== ""
            font.pixelSize: 12
            text: note.counter
            color: page.theme.onSurfaceVariant
        }
    }

    component AttachedFacts: Rectangle {
        id: card
        objectName: "support-attached"
        property bool expanded: false
        implicitHeight: factsColumn.implicitHeight + 8
        radius: 12
        color: page.theme.surfaceContainerLow
        border.color: page.theme.outlineVariant

        ColumnLayout {
            id: factsColumn
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: 4 }
            spacing: 6
            // A button that opens and closes the facts (an entry of a list
            // would read as one to a screen reader).
            AbstractButton {
                id: attachedToggle
                objectName: "support-attached-toggle"
                Layout.fillWidth: true
                // Tab reaches it; Space or Enter opens and closes it.
                focusPolicy: Qt.StrongFocus
                hoverEnabled: true
                padding: 12
                text: i18n.tr("support.attached_title")
                Accessible.name: text
                Accessible.description: i18n.tr(card.expanded ? "a11y.expanded" : "a11y.collapsed")
                background: Rectangle {
                    radius: 8
                    color: attachedToggle.down || attachedToggle.hovered ? page.theme.surfaceContainerHighest : "transparent"
                }
                contentItem: RowLayout {
                    spacing: 12
                    Icon { name: "attach_file"; size: 20; color: page.theme.onSurfaceVariant }
                    PlainLabel { Layout.fillWidth: true; text: i18n.tr("support.attached_title"); color: page.theme.onSurface }
                    Icon { name: card.expanded ? "expand_less" : "expand_more"; size: 22; color: page.theme.onSurfaceVariant }
                }
                onClicked: card.expanded = !card.expanded
            }
            ColumnLayout {
                visible: card.expanded
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.bottomMargin: 10
                spacing: 8
                PlainLabel {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    text: i18n.tr("support.attached_always")
                    color: page.theme.onSurfaceVariant
                }
                Repeater {
                    model: form.factGroups
                    ColumnLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 2
                        PlainLabel { text: i18n.tr(modelData.titleKey); font.bold: true; font.pixelSize: 13; color: page.theme.onSurface }
                        Repeater {
                            model: modelData.lines
                            PlainLabel {
                                required property string modelData
                                objectName: "fact-line"
                                Layout.fillWidth: true
                                wrapMode: Text.WrapAnywhere
                                font.pixelSize: 12
                                font.family: "monospace"
                                text: modelData
                                color: page.theme.onSurfaceVariant
                            }
                        }
                    }
                }
            }
        }
    }

    component SentCard: Rectangle {
        objectName: "support-sent"
        implicitHeight: sentColumn.implicitHeight + 40
        radius: 16
        color: page.theme.primaryContainer

        ColumnLayout {
            id: sentColumn
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: 20 }
            spacing: 8
            Icon { name: "check_circle"; size: 36; color: page.theme.onPrimaryContainer }
            PlainLabel { text: i18n.tr("support.sent_title"); font.pixelSize: 18; font.bold: true; color: page.theme.onPrimaryContainer }
            PlainLabel { Layout.fillWidth: true; wrapMode: Text.Wrap; text: i18n.tr("support.sent_body"); color: page.theme.onPrimaryContainer }
            RowLayout {
                spacing: 12
                TextEdit {
                    objectName: "support-ref"
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    text: form.receiptRef
                    font.bold: true
                    font.pixelSize: 18
                    font.letterSpacing: 1
                    color: page.theme.onPrimaryContainer
                    selectionColor: page.theme.primary
                }
                Button {
                    objectName: "support-copy"
                    text: i18n.tr("support.copy")
                    flat: true
                    contentItem: Row {
                        spacing: 6
                        Icon { name: "content_copy"; size: 18; color: page.theme.onPrimaryContainer; anchors.verticalCenter: parent.verticalCenter }
                        PlainLabel { text: i18n.tr("support.copy"); color: page.theme.onPrimaryContainer; anchors.verticalCenter: parent.verticalCenter }
                    }
                    onClicked: form.copyReference()
                }
            }
            Button {
                objectName: "support-another"
                text: i18n.tr("support.another")
                flat: true
                Layout.alignment: Qt.AlignLeft
                contentItem: PlainLabel { text: i18n.tr("support.another"); color: page.theme.onPrimaryContainer; font.bold: true }
                onClicked: form.another()
            }
        }
    }
}
