import QtQuick

// A chip for one staged or offered item: a faint white background, semi-bold 12 px light text.
Rectangle {
    id: chip
    property alias text: label.text
    property alias elide: label.elide

    radius: 6
    color: "#20FFFFFF"
    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 8

    Text {
        id: label
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        textFormat: Text.PlainText
        font.pixelSize: 12
        font.weight: 600
        color: Theme.brushTextPrimary
        elide: Text.ElideMiddle
    }
}
