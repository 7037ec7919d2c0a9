import QtQuick
import QtQuick.Controls
import Lumaris

// An icon button that opens a menu of values; the current one carries a
// check mark. Entries are keyed "menu-<TypeName>.<value>" unless keyOf says
// otherwise.
ToolButton {
    id: button
    required property Theme theme
    property string iconName
    property string tooltip
    property string typeName
    property var values: []
    property string current
    property bool isDefault: true
    property var labelOf: function(v) { return v }
    property var keyOf: function(v) { return "menu-" + typeName + "." + v }
    signal selected(string value)

    contentItem: Icon { name: button.iconName; size: 22; color: button.isDefault ? button.theme.onSurfaceVariant : button.theme.primary }
    Accessible.name: tooltip
    ToolTip.visible: hovered || visualFocus
    ToolTip.text: tooltip
    onClicked: menu.opened ? menu.close() : menu.open()

    AppMenu {
        id: menu
        y: button.height
        theme: button.theme
        Repeater {
            model: button.values
            MenuItem {
                required property string modelData
                objectName: button.keyOf(modelData)
                text: button.labelOf(modelData)
                icon.width: 18
                contentItem: Row {
                    spacing: 8
                    Icon { objectName: modelData === button.current ? button.keyOf(modelData) + "-check" : ""; width: 18; name: modelData === button.current ? "check" : ""; size: 18; color: button.theme.primary }
                    PlainLabel { text: button.labelOf(modelData); color: button.theme.onSurface }
                }
                onTriggered: button.selected(modelData)
            }
        }
    }
}
