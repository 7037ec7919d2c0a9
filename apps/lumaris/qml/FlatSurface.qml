import QtQuick
import Lumaris

// Material raises drawers, menus, filled buttons and switch handles with a
// shadow drawn by a shader; the software renderer runs no shaders, and the
// surface would vanish with its shadow. There it is drawn flat instead; with
// a GPU the style's own binding stays.
Binding {
    property Item surface
    target: surface ? surface.layer : null
    property: "enabled"
    value: false
    when: surface !== null && ScreenGeometry.softwareScene
}
