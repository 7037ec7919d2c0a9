import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaris

// The home list's source: the service's countries ("ours") or the user's
// own profiles ("theirs"); exactly one segment is selected.
RowLayout {
    id: sourceSwitch
    required property string current
    required property Theme theme
    property int ownCount: 0

    signal chosen(string source)

    objectName: "source-switch"
    spacing: 0
    Repeater {
        model: ["ours", "theirs"]
        Button {
            id: sourceButton
            required property string modelData
            required property int index
            FlatSurface { surface: sourceButton.background }
            readonly property bool selected: sourceSwitch.current === modelData
            objectName: "source-" + modelData
            Layout.fillWidth: true
            Layout.maximumWidth: 240
            checkable: false
            text: label.text
            Accessible.name: label.text
            Accessible.role: Accessible.RadioButton
            Accessible.checkable: true
            Accessible.checked: selected
            flat: !selected
            highlighted: selected
            Material.background: selected ? sourceSwitch.theme.secondaryContainer : "transparent"
            Material.foreground: selected ? sourceSwitch.theme.onSecondaryContainer : sourceSwitch.theme.onSurfaceVariant
            contentItem: RowLayout {
                spacing: 6
                Item { Layout.fillWidth: true }
                Icon {
                    name: modelData === "ours" ? "public" : "vpn_key"
                    size: 18
                    color: selected ? sourceSwitch.theme.onSecondaryContainer : sourceSwitch.theme.onSurfaceVariant
                }
                PlainLabel {
                    id: label
                    objectName: "source-label"
                    Layout.maximumWidth: 190
                    text: modelData === "ours" ? i18n.tr("profiles.ours")
                          : (sourceSwitch.ownCount !== 0 ? i18n.tr("profiles.theirs_count", { n: sourceSwitch.ownCount })
                                                         : i18n.tr("profiles.theirs"))
                    elide: Text.ElideRight
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 10
                    maximumLineCount: 1
                    color: selected ? sourceSwitch.theme.onSecondaryContainer : sourceSwitch.theme.onSurfaceVariant
                }
                Item { Layout.fillWidth: true }
            }
            onClicked: sourceSwitch.chosen(modelData)
        }
    }
    Item { Layout.fillWidth: true }
}
