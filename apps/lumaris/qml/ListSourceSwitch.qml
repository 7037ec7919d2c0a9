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
        // One of two: a radio button to a screen reader, checked while it
        // is the list shown.
        RadioButton {
            id: sourceButton
            required property string modelData
            required property int index
            readonly property bool selected: sourceSwitch.current === modelData
            objectName: "source-" + modelData
            Layout.fillWidth: true
            Layout.maximumWidth: 240
            implicitHeight: 48
            topInset: 6
            bottomInset: 6
            leftPadding: 16
            rightPadding: 16
            indicator: null
            text: label.text
            Accessible.name: label.text
            Binding on checked { value: sourceButton.selected }
            background: Rectangle {
                radius: 2
                color: sourceButton.selected ? sourceSwitch.theme.secondaryContainer
                       : (sourceButton.down || sourceButton.hovered ? sourceSwitch.theme.alpha(sourceSwitch.theme.onSurface, 0.08) : "transparent")
            }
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
                    // The radio button says it; read once.
                    Accessible.ignored: true
                }
                Item { Layout.fillWidth: true }
            }
            onClicked: sourceSwitch.chosen(modelData)
        }
    }
    Item { Layout.fillWidth: true }
}
