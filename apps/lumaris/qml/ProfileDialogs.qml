import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Lumaris

// The dialogs and sheets of the own-profile flows: the flows open requests
// (ui/dialog_requests.h), this layer shows one view per request and answers
// it. Closing a view without choosing (tapping outside, Escape) answers
// nothing, which the flows read as dismissed. Texts from outside (names,
// file names, removed lines, hosts) are plain text.
Item {
    id: dialogLayer
    required property var requests // DialogRequests, or null
    required property UiKit ui
    readonly property Theme theme: ui.theme
    property var views: ({})

    Connections {
        target: dialogLayer.requests
        function onOpened(id, kind, data) { dialogLayer.present(id, kind, data) }
        function onClosed(id) { dialogLayer.remove(id) }
        function onSnackRequested(key, args) { dialogLayer.ui.showSnack(key, args) }
    }

    Component.onCompleted: {
        if (!requests)
            return
        requests.presented = true
        for (const r of requests.open)
            present(r.id, r.kind, r.data)
    }
    Component.onDestruction: if (requests) requests.presented = false

    readonly property var kinds: ({
        "import-choice": choiceSheet,
        "import-sheet": importSheet,
        "link-confirm": linkConfirm,
        "link-downloading": linkDownloading,
        "delete": deleteDialog,
        "rename": renameDialog,
        "login": loginDialog,
        "details": detailsSheet
    })

    function present(id, kind, data) {
        if (kind === "file-pick") {
            filePicker.requestId = id
            filePicker.answered = false
            views[id] = filePicker
            filePicker.open()
            return
        }
        const component = kinds[kind]
        const view = component ? component.createObject(dialogLayer, { requestId: id, args: data, host: dialogLayer }) : null
        if (!view) {
            requests.answer(id, null)
            return
        }
        views[id] = view
        view.open()
    }

    function remove(id) {
        const view = views[id]
        if (!view)
            return
        delete views[id]
        view.answered = true
        view.close()
        if (view !== filePicker)
            view.destroy()
    }

    component Sheet: Popup {
        id: sheet
        property int requestId
        property var args: ({})
        property bool answered: false
        property Item host // the dialog layer
        function reply(value) {
            if (answered)
                return
            answered = true
            host.requests.answer(requestId, value)
        }
        parent: Overlay.overlay
        modal: true
        focus: true
        width: Math.min(parent ? parent.width : 640, 640)
        x: ((parent ? parent.width : width) - width) / 2
        y: (parent ? parent.height : height) - height
        height: Math.min(implicitHeight, (parent ? parent.height : 800) * 0.9)
        padding: 24
        Material.theme: dialogLayer.theme.dark ? Material.Dark : Material.Light
        Material.primary: dialogLayer.theme.primary
        Material.accent: dialogLayer.theme.primary
        Material.foreground: dialogLayer.theme.onSurface
        Overlay.modal: Rectangle { color: dialogLayer.theme.alpha(dialogLayer.theme.scrim, dialogLayer.theme.dark ? 0.6 : 0.45) }
        background: Rectangle {
            color: dialogLayer.theme.surfaceContainerLow
            radius: 16
            border.color: dialogLayer.theme.outlineVariant
            border.width: 1
        }
        onClosed: reply(null)
    }

    component Box: AppDialog {
        id: box
        property int requestId
        property var args: ({})
        property bool answered: false
        property Item host // the dialog layer
        function reply(value) {
            if (answered)
                return
            answered = true
            host.requests.answer(requestId, value)
        }
        theme: dialogLayer.theme
        onClosed: reply(null)
    }

    // The dialogs' actions draw their surface over the whole button, 40 px
    // tall like the app's other buttons (the toolkit's own keeps 6 px above
    // and below it free).
    component FilledButton: Button {
        id: filled
        required property Theme theme
        topInset: 0
        bottomInset: 0
        leftPadding: 20
        rightPadding: 20
        implicitHeight: 40
        background: Rectangle {
            radius: height / 2
            color: filled.down ? Qt.darker(filled.theme.primary, 1.15) : filled.theme.primary
        }
        contentItem: PlainLabel {
            text: filled.text
            color: filled.theme.onPrimary
            font.weight: Font.Medium
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }

    component TextAction: Button {
        id: action
        required property Theme theme
        flat: true
        topInset: 0
        bottomInset: 0
        implicitHeight: 40
        background: Rectangle { radius: height / 2; color: action.down || action.hovered ? action.theme.surfaceContainerHighest : "transparent" }
        contentItem: PlainLabel {
            text: action.text
            color: action.theme.primary
            font.weight: Font.Medium
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }

    component IconLine: RowLayout {
        id: line
        required property Theme theme
        property string icon
        property string text
        property color tint: theme.onSurfaceVariant
        spacing: 12
        Icon { Layout.alignment: Qt.AlignTop; name: line.icon; size: 20; color: line.tint }
        PlainLabel { Layout.fillWidth: true; text: line.text; wrapMode: Text.Wrap; color: line.theme.onSurface }
    }

    Component {
        id: choiceSheet
        Sheet {
            id: sheet
            ColumnLayout {
                width: sheet.availableWidth
                spacing: 4
                ChoiceEntry {
                    id: fileChoice
                    objectName: "import-file"
                    // The keyboard starts on the first entry.
                    focus: true
                    iconName: "file_open"
                    text: i18n.tr("profiles.import_file")
                    hint: i18n.tr("profiles.import_file_hint")
                    KeyNavigation.down: pasteChoice
                    onClicked: sheet.reply("file")
                }
                ChoiceEntry {
                    id: pasteChoice
                    objectName: "import-paste"
                    iconName: "content_paste"
                    text: i18n.tr("profiles.import_paste")
                    hint: i18n.tr("profiles.import_paste_hint")
                    KeyNavigation.up: fileChoice
                    onClicked: sheet.reply("paste")
                }
            }
        }
    }

    // An entry of a choice sheet: an icon, a title and a hint below it; Tab
    // and the arrow keys reach it, Space and Enter choose it.
    component ChoiceEntry: ItemDelegate {
        id: entry
        property string iconName
        property string hint
        Layout.fillWidth: true
        focusPolicy: Qt.StrongFocus
        Accessible.name: text
        Accessible.description: hint
        background: Rectangle {
            radius: 12
            color: entry.down || entry.hovered ? dialogLayer.theme.surfaceContainerHighest : "transparent"
        }
        contentItem: RowLayout {
            spacing: 16
            Icon { name: entry.iconName; size: 24; color: dialogLayer.theme.onSurfaceVariant }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                PlainLabel { text: entry.text; color: dialogLayer.theme.onSurface; font.pixelSize: 16 }
                PlainLabel { Layout.fillWidth: true; wrapMode: Text.Wrap; text: entry.hint; color: dialogLayer.theme.onSurfaceVariant }
            }
        }
    }

    // One file dialog for every pick: the toolkit's dialog is kept, not
    // made and destroyed per request.
    FileDialog {
        id: filePicker
        property int requestId
        property bool answered: true
        function reply(value) {
            if (answered)
                return
            answered = true
            dialogLayer.requests.answer(requestId, value)
        }
        fileMode: FileDialog.OpenFile
        onAccepted: reply(selectedFile.toString())
        onRejected: reply(null)
    }

    Component {
        id: importSheet
        Sheet {
            id: sheet
            readonly property bool accepted: args.accepted === true
            // The keyboard starts in the name field, or on "Close" when the
            // profile was refused.
            onOpened: (sheet.accepted ? nameBox.field : closeAction).forceActiveFocus(Qt.TabFocusReason)
            contentItem: Flickable {
                implicitHeight: content.implicitHeight
                contentHeight: content.implicitHeight
                clip: true
                ColumnLayout {
                    id: content
                    objectName: "import-sheet"
                    width: sheet.availableWidth
                    spacing: 16
                    PlainLabel { text: i18n.tr("profiles.import_title"); font.pixelSize: 22; color: dialogLayer.theme.onSurface }
                    LabeledField {
                        id: nameBox
                        theme: dialogLayer.theme
                        visible: sheet.accepted
                        Layout.fillWidth: true
                        label: i18n.tr("profiles.name")
                        field.objectName: "import-name"
                        field.maximumLength: 40
                        text: sheet.args.name || ""
                    }
                    // Enter in the name field saves, as the save button does.
                    Connections {
                        target: nameBox.field
                        function onAccepted() { sheet.reply(nameBox.text) }
                    }
                    IconLine {
                        theme: dialogLayer.theme
                        objectName: "import-server"
                        visible: sheet.accepted && sheet.args.server !== undefined
                        Layout.fillWidth: true
                        icon: "dns"
                        text: sheet.args.server ? i18n.tr(sheet.args.server.key, sheet.args.server.args) : ""
                    }
                    IconLine {
                        theme: dialogLayer.theme
                        objectName: "import-login"
                        visible: sheet.accepted && sheet.args.needsLogin === true
                        Layout.fillWidth: true
                        icon: "password"
                        text: i18n.tr("profiles.needs_login")
                    }
                    IconLine {
                        theme: dialogLayer.theme
                        objectName: "import-removed"
                        visible: sheet.accepted && (sheet.args.removed || "") !== ""
                        Layout.fillWidth: true
                        icon: "shield"
                        text: i18n.tr("profiles.removed", { lines: sheet.args.removed || "" })
                    }
                    IconLine {
                        theme: dialogLayer.theme
                        visible: sheet.accepted
                        Layout.fillWidth: true
                        icon: "devices"
                        text: i18n.tr("profiles.stored_locally")
                    }
                    IconLine {
                        theme: dialogLayer.theme
                        objectName: "import-error"
                        visible: !sheet.accepted
                        Layout.fillWidth: true
                        icon: "block"
                        tint: dialogLayer.theme.error
                        text: sheet.args.error ? i18n.tr(sheet.args.error.key, sheet.args.error.args) : ""
                    }
                    RowLayout {
                        Layout.alignment: Qt.AlignRight
                        spacing: 8
                        TextAction {
                            theme: dialogLayer.theme
                            objectName: "import-cancel"
                            visible: sheet.accepted
                            text: i18n.tr("profiles.cancel")
                            onClicked: sheet.reply(null)
                        }
                        FilledButton {
                            theme: dialogLayer.theme
                            objectName: "import-save"
                            visible: sheet.accepted
                            contentItem: Row {
                                spacing: 8
                                Icon { name: "save"; size: 18; color: dialogLayer.theme.onPrimary; anchors.verticalCenter: parent.verticalCenter }
                                PlainLabel { text: i18n.tr("profiles.save"); color: dialogLayer.theme.onPrimary; anchors.verticalCenter: parent.verticalCenter }
                            }
                            onClicked: sheet.reply(nameBox.text)
                        }
                        TextAction {
                            id: closeAction
                            theme: dialogLayer.theme
                            objectName: "import-close"
                            visible: !sheet.accepted
                            text: i18n.tr("profiles.close")
                            onClicked: sheet.reply(null)
                        }
                    }
                }
            }
        }
    }

    Component {
        id: linkConfirm
        Box {
            id: box
            heading: i18n.tr("profiles.link_confirm_title")
            contentItem: ColumnLayout {
                objectName: "link-confirm"
                PlainLabel {
                    objectName: "link-confirm-body"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: i18n.tr("profiles.link_confirm_body", { host: box.args.host })
                    color: dialogLayer.theme.onSurface
                }
            }
            footer: DialogButtonBox {
                background: Item {}
                padding: 16
                topPadding: 0
                bottomPadding: 16
                TextAction { theme: dialogLayer.theme; objectName: "link-cancel"; text: i18n.tr("profiles.cancel"); onClicked: box.reply(false) }
                FilledButton { theme: dialogLayer.theme; objectName: "link-download"; text: i18n.tr("profiles.link_download"); onClicked: box.reply(true) }
            }
        }
    }

    Component {
        id: linkDownloading
        Box {
            closePolicy: Popup.NoAutoClose
            contentItem: RowLayout {
                objectName: "link-downloading"
                spacing: 16
                BusyIndicator { running: true; implicitWidth: 32; implicitHeight: 32 }
                PlainLabel { Layout.fillWidth: true; wrapMode: Text.Wrap; text: i18n.tr("profiles.link_downloading"); color: dialogLayer.theme.onSurface }
            }
        }
    }

    Component {
        id: deleteDialog
        Box {
            id: box
            heading: i18n.tr("profiles.delete_title", { name: box.args.name })
            contentItem: PlainLabel {
                objectName: "delete-body"
                wrapMode: Text.Wrap
                text: i18n.tr("profiles.delete_body")
                color: dialogLayer.theme.onSurface
            }
            footer: DialogButtonBox {
                background: Item {}
                padding: 16
                topPadding: 0
                bottomPadding: 16
                TextAction { theme: dialogLayer.theme; objectName: "delete-cancel"; text: i18n.tr("profiles.cancel"); onClicked: box.reply(false) }
                FilledButton { theme: dialogLayer.theme; objectName: "delete-confirm"; text: i18n.tr("profiles.delete"); onClicked: box.reply(true) }
            }
        }
    }

    Component {
        id: renameDialog
        Box {
            id: box
            heading: i18n.tr("profiles.rename")
            contentItem: AppTextField {
                id: field
                theme: dialogLayer.theme
                objectName: "rename-field"
                maximumLength: 40
                text: box.args.name || ""
                focus: true
                Accessible.name: i18n.tr("profiles.name")
                onAccepted: box.reply(text)
            }
            onOpened: { field.forceActiveFocus(); field.selectAll() }
            footer: DialogButtonBox {
                background: Item {}
                padding: 16
                topPadding: 0
                bottomPadding: 16
                TextAction { theme: dialogLayer.theme; objectName: "rename-cancel"; text: i18n.tr("profiles.cancel"); onClicked: box.reply(null) }
                FilledButton { theme: dialogLayer.theme; objectName: "rename-save"; text: i18n.tr("profiles.save"); onClicked: box.reply(field.text) }
            }
        }
    }

    Component {
        id: loginDialog
        Box {
            id: box
            readonly property bool remembered: box.args.remembered === true
            function connectNow() {
                if (userBox.text.trim() === "")
                    return
                box.reply({ username: userBox.text, password: passwordBox.text, remember: remember.checked })
            }
            heading: box.args.name
            contentItem: ColumnLayout {
                spacing: 12
                PlainLabel { Layout.fillWidth: true; wrapMode: Text.Wrap; text: i18n.tr("profiles.login_hint"); color: dialogLayer.theme.onSurfaceVariant }
                LabeledField {
                    id: userBox
                    theme: dialogLayer.theme
                    Layout.fillWidth: true
                    label: i18n.tr("profiles.username")
                    field.objectName: "login-user"
                    field.inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                    text: box.args.username || ""
                }
                LabeledField {
                    id: passwordBox
                    theme: dialogLayer.theme
                    Layout.fillWidth: true
                    label: i18n.tr("profiles.password")
                    field.objectName: "login-password"
                    field.echoMode: TextInput.Password
                    field.inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                }
                Connections {
                    target: userBox.field
                    function onAccepted() { passwordBox.field.forceActiveFocus() }
                }
                Connections {
                    target: passwordBox.field
                    function onAccepted() { box.connectNow() }
                }
                CheckDelegate {
                    id: remember
                    objectName: "login-remember"
                    Layout.fillWidth: true
                    leftPadding: 0
                    background: Item {}
                    checked: box.remembered
                    text: i18n.tr("profiles.remember_user")
                    Accessible.description: i18n.tr("profiles.password_not_stored")
                    contentItem: ColumnLayout {
                        spacing: 0
                        PlainLabel { Layout.fillWidth: true; text: i18n.tr("profiles.remember_user"); color: dialogLayer.theme.onSurface; wrapMode: Text.Wrap; rightPadding: 40 }
                        PlainLabel { Layout.fillWidth: true; text: i18n.tr("profiles.password_not_stored"); color: dialogLayer.theme.onSurfaceVariant; font.pixelSize: 12; wrapMode: Text.Wrap; rightPadding: 40 }
                    }
                }
            }
            onOpened: (box.remembered ? passwordBox.field : userBox.field).forceActiveFocus()
            footer: DialogButtonBox {
                background: Item {}
                padding: 16
                topPadding: 0
                bottomPadding: 16
                TextAction { theme: dialogLayer.theme; objectName: "login-cancel"; text: i18n.tr("profiles.cancel"); onClicked: box.reply(null) }
                FilledButton { theme: dialogLayer.theme; objectName: "login-connect"; text: i18n.tr("profiles.connect"); onClicked: box.connectNow() }
            }
        }
    }

    Component {
        id: detailsSheet
        Sheet {
            id: sheet
            readonly property var rows: {
                const d = sheet.args
                const out = [
                    { label: "profiles.detail.servers", value: d.servers || "" },
                    { label: "profiles.detail.login", value: i18n.tr(d.login ? "profiles.yes" : "profiles.no") },
                    { label: "profiles.detail.source", value: i18n.tr(d.sourceKey || "") + (d.fileName ? " · " + d.fileName : "") },
                    { label: "profiles.detail.added", value: d.added ? i18n.tr(d.added.key, d.added.args) : "" }
                ]
                if (d.used)
                    out.push({ label: "profiles.detail.used", value: i18n.tr(d.used.key, d.used.args) })
                if (d.removed)
                    out.push({ label: "profiles.detail.removed", value: d.removed })
                return out
            }
            contentItem: Flickable {
                implicitHeight: list.implicitHeight
                contentHeight: list.implicitHeight
                clip: true
                ColumnLayout {
                    id: list
                    objectName: "profile-details"
                    width: sheet.availableWidth
                    spacing: 12
                    PlainLabel {
                        objectName: "details-title"
                        Layout.fillWidth: true
                        text: sheet.args.name || ""
                        font.pixelSize: 22
                        elide: Text.ElideRight
                        color: dialogLayer.theme.onSurface
                    }
                    Repeater {
                        model: sheet.rows
                        ColumnLayout {
                            required property var modelData
                            objectName: "detail-" + modelData.label.split(".").pop()
                            Layout.fillWidth: true
                            spacing: 2
                            PlainLabel { text: i18n.tr(modelData.label); font.pixelSize: 12; color: dialogLayer.theme.onSurfaceVariant }
                            TextEdit {
                                objectName: "detail-value"
                                Layout.fillWidth: true
                                readOnly: true
                                selectByMouse: true
                                textFormat: TextEdit.PlainText
                                wrapMode: TextEdit.Wrap
                                text: modelData.value
                                color: dialogLayer.theme.onSurface
                                font.pixelSize: 14
                            }
                        }
                    }
                }
            }
        }
    }
}
