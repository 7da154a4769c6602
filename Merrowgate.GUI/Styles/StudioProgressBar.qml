import QtQuick
import QtQuick.Templates as T

// The determinate progress bar: a rounded second-surface track, the accent indicator clipped inside.
T.ProgressBar {
    id: control
    implicitHeight: 22
    implicitWidth: 200
    background: Rectangle {
        radius: 6
        color: Theme.brushSurface2
    }
    contentItem: Item {
        clip: true
        Rectangle {
            objectName: "PART_Indicator"
            width: control.visualPosition * parent.width
            height: parent.height
            radius: 6
            color: Theme.brushAccent
        }
    }
}
