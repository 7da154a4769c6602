import QtQuick
import QtQuick.Controls

// The badge in the bottom-right corner while waiting for a peer: the computer is kept awake (a cup on a saucer).
Rectangle {
    id: badge
    radius: 6
    color: "#2022C55E"
    implicitWidth: icon.width + 16
    implicitHeight: icon.height + 8
    width: implicitWidth
    height: implicitHeight

    ToolTip.text: "Preventing device sleep"
    ToolTip.visible: hover.hovered
    HoverHandler {
        id: hover
    }

    Canvas {
        id: icon
        objectName: "SleepBadgeIcon"
        anchors.centerIn: parent
        width: 16
        height: 16
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.scale(16 / 24, 16 / 24)
            ctx.fillStyle = "#FF22C55E"
            ctx.path = "M4,19H20V21H4V19M20,3H4V13A4,4 0 0,0 8,17H14A4,4 0 0,0 18,13V10H20A2,2 0 0,0 22,8V5A2,2 0 0,0 20,3M16,13A2,2 0 0,1 14,15"
            ctx.fill()
        }
    }
}
