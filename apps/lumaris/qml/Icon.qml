import QtQuick
import Lumaris

// One glyph of the icon font, by icon name.
Text {
    property string name
    property real size: 24
    text: Icons.glyph(name)
    font.family: Icons.family
    font.pixelSize: size
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    // A glyph of the icon font means nothing read aloud; the control it
    // sits in carries the name.
    Accessible.ignored: true
}
