import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaris

// No own profile yet: what they are for and the import button.
MessagePanel {
    id: empty
    signal importAsked()
    objectName: "profiles-empty"
    icon: "vpn_key"
    title: i18n.tr("profiles.empty")
    subtitle: i18n.tr("profiles.empty_hint")
    FilledButton {
        objectName: "profiles-import-empty"
        theme: empty.theme
        iconName: "add"
        text: i18n.tr("profiles.import")
        onClicked: empty.importAsked()
    }
}
