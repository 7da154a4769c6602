import QtQuick
import QtQuick.Templates as T

// The busy bar: 6 px high, a second-surface track and an accent segment sliding across it.
T.ProgressBar {
    id: control
    indeterminate: true
    implicitHeight: 6
    implicitWidth: 200

    background: Rectangle {
        radius: 3
        color: Theme.brushSurface2
    }
    contentItem: Item {
        clip: true
        Rectangle {
            width: parent.width * 0.3
            height: parent.height
            radius: 3
            color: Theme.brushAccent
            NumberAnimation on x {
                running: control.visible && control.indeterminate
                loops: Animation.Infinite
                from: -control.width * 0.3
                to: control.width
                duration: 1200
            }
        }
    }
}
