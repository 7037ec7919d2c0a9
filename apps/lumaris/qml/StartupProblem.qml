import QtQuick
import QtQuick.Controls

// The one window of a start that cannot go on: one sentence that says why.
ApplicationWindow {
    id: window

    required property string message

    title: "Lumaris"
    width: 520
    height: 200
    visible: true

    Label {
        objectName: "startup-problem"
        anchors.fill: parent
        anchors.margins: 24
        text: window.message
        wrapMode: Text.WordWrap
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
}
