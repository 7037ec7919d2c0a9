import QtQuick
import QtQuick.Controls

// A label for data from outside (names, addresses, messages): never markup.
Label {
    textFormat: Text.PlainText
}
