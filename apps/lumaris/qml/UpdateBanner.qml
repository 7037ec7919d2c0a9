import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumaris

// The strip at the top of the home screen: a mandatory or required update,
// or a newer version the user may dismiss.
Rectangle {
    id: banner
    required property UpdateVerdicts updates
    required property UiKit ui
    readonly property Theme theme: ui.theme
    readonly property string kind: updates.bannerKind
    readonly property string prefix: kind === "mandatory" ? "update.mandatory" : (kind === "available" ? "update.available" : "update.required")
    readonly property color textColor: kind === "mandatory" ? theme.onErrorContainer : (kind === "available" ? theme.onSecondaryContainer : theme.onTertiaryContainer)
    objectName: kind === "" ? "" : "update-banner-" + kind
    visible: kind !== ""
    implicitHeight: visible ? row.implicitHeight + 20 : 0
    color: kind === "mandatory" ? theme.errorContainer : (kind === "available" ? theme.secondaryContainer : theme.tertiaryContainer)
    Behavior on color { ColorAnimation { duration: 200 } }

    RowLayout {
        id: row
        anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; leftMargin: 16; rightMargin: 8 }
        spacing: 12
        Icon { objectName: "update-banner-icon"; name: banner.kind === "mandatory" ? "block" : "system_update"; size: 24; color: banner.textColor }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            PlainLabel { text: i18n.tr(banner.prefix + ".title"); font.bold: true; color: banner.textColor }
            PlainLabel { objectName: "update-banner-body"; Layout.fillWidth: true; wrapMode: Text.Wrap; text: i18n.tr(banner.prefix + ".body", { current: banner.updates.current, latest: banner.updates.latest }); color: banner.textColor }
        }
        TextButton {
            objectName: "update-banner-open"
            theme: banner.ui.theme
            ink: banner.textColor
            visible: banner.updates.storePageLink.toString() !== ""
            text: i18n.tr("update.action")
            onClicked: banner.ui.openLink(banner.updates.storePageLink, "", banner)
        }
        ToolButton {
            objectName: "update-banner-dismiss"
            visible: banner.kind === "available"
            contentItem: Icon { name: "close"; size: 20; color: banner.textColor }
            Accessible.name: i18n.tr("update.dismiss")
            ToolTip.visible: hovered || visualFocus
            ToolTip.text: i18n.tr("update.dismiss")
            onClicked: banner.updates.dismissOffer()
        }
    }
}
