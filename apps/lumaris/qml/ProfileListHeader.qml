import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaris

// Above the own-profile rows: how many of the 20 are stored, the way to the
// profiles page (on the home screen) and the import button.
RowLayout {
    id: header
    required property ProfilesController profiles
    required property Theme theme
    property bool manageShown: false

    signal importAsked()
    signal manageAsked()

    spacing: 8
    PlainLabel {
        objectName: "profiles-count"
        Layout.fillWidth: true
        // A count cut short says nothing: narrow, it wraps.
        wrapMode: Text.WordWrap
        text: i18n.tr("profiles.count", { n: header.profiles.count, max: String(header.profiles.max) })
        color: header.theme.onSurfaceVariant
    }
    TextButton {
        objectName: "profiles-manage"
        theme: header.theme
        visible: header.manageShown
        text: i18n.tr("profiles.manage")
        onClicked: header.manageAsked()
    }
    FilledButton {
        objectName: "profiles-import"
        theme: header.theme
        enabled: !header.profiles.atLimit
        fill: header.theme.secondaryContainer
        ink: header.theme.onSecondaryContainer
        text: i18n.tr("profiles.import")
        onClicked: header.importAsked()
    }
}
