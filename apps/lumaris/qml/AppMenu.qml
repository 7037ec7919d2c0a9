import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lumaris

// A menu of the app: a popup keeps the style it was made with, so the scheme
// is bound here and the menu follows a change of theme while it is open;
// without a GPU its surface is drawn flat.
Menu {
    id: menu
    required property Theme theme
    Material.theme: theme.dark ? Material.Dark : Material.Light
    Material.background: theme.surfaceContainer
    Material.foreground: theme.onSurface
    FlatSurface { surface: menu.background }
}
