import QtQuick

// A country's flag by its code (upper-cased), scaled once to its size. The
// country list's flags are read off the event loop (asynchronous): a list
// of hundreds shows its cards without waiting for their pictures.
Image {
    property string code
    width: 36
    height: 24
    source: code === "" ? "" : "image://lumaris/flag/" + code.toUpperCase()
    sourceSize.width: width
    sourceSize.height: height
    cache: true
    asynchronous: false
    smooth: true
}
