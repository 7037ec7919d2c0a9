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
    Button {
        objectName: "profiles-import-empty"
        highlighted: true
        Material.background: empty.theme.primary
        contentItem: Row {
            spacing: 8
            Icon { name: "add"; size: 20; color: empty.theme.onPrimary; anchors.verticalCenter: parent.verticalCenter }
            PlainLabel { text: i18n.tr("profiles.import"); color: empty.theme.onPrimary; anchors.verticalCenter: parent.verticalCenter }
        }
        onClicked: empty.importAsked()
    }
}
