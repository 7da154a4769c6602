import QtQuick

// A small accent chip naming a direction ("↑ Sending", "↓ Receiving"): bold 11 px light text.
Rectangle {
    id: chip
    property alias text: label.text

    radius: 6
    color: Theme.brushAccent
    implicitWidth: label.implicitWidth + 12
    implicitHeight: label.implicitHeight + 4

    Text {
        id: label
        anchors.centerIn: parent
        textFormat: Text.PlainText
        font.pixelSize: 11
        font.weight: 700
        color: Theme.brushTextPrimary
    }
}
