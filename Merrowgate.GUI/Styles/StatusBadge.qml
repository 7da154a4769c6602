import QtQuick

// A small badge: corner radius 6, padding 8,4, a one-pixel border; variants success, warning, info, danger.
Rectangle {
    id: badge
    property string variant: ""
    property alias text: label.text
    property color textColor: Theme.brushTextPrimary

    radius: 6
    border.width: 1
    color: variant === "success" ? "#1A22C55E" : variant === "warning" ? "#1AF2C94C"
         : variant === "info" ? "#1A3B82F6" : variant === "danger" ? "#1AEF4444" : "transparent"
    border.color: variant === "success" ? Theme.brushSuccess : variant === "warning" ? Theme.brushWarning
                : variant === "info" ? Theme.brushAccent : variant === "danger" ? Theme.brushDanger : "transparent"
    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 8

    Text {
        id: label
        anchors.centerIn: parent
        textFormat: Text.PlainText
        color: badge.textColor
        font.pixelSize: 12
    }
}
