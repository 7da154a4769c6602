import QtQuick
import Tallowick

// An indeterminate progress bar: an accent segment sweeping across the second-surface track.
Rectangle {
    id: bar
    implicitHeight: 6
    implicitWidth: 200
    radius: 3
    color: Theme.brushSurface2
    clip: true

    Rectangle {
        id: segment
        width: bar.width * 0.3
        height: bar.height
        radius: bar.radius
        color: Theme.brushAccent
        NumberAnimation on x {
            running: bar.visible
            loops: Animation.Infinite
            from: -segment.width
            to: bar.width
            duration: 1400
        }
    }
}
