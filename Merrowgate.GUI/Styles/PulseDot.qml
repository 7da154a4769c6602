import QtQuick

// One of three dots that light up one after the other: opacity 0.25 -> 1 in 0.3 s, back over 0.9 s.
Rectangle {
    id: dot
    property int delayMs: 0
    width: 8
    height: 8
    radius: 4
    color: Theme.brushAccent
    opacity: 0.25

    SequentialAnimation {
        id: pulse
        running: dot.visible
        loops: 1
        onStopped: dot.opacity = 0.25
        PauseAnimation { duration: dot.delayMs }
        SequentialAnimation {
            loops: Animation.Infinite
            NumberAnimation { target: dot; property: "opacity"; from: 0.25; to: 1; duration: 300 }
            NumberAnimation { target: dot; property: "opacity"; from: 1; to: 0.25; duration: 900 }
        }
    }
}
