import QtQuick
import QtQuick.Shapes

// A path icon drawn in a box of viewSize x viewSize units and stretched uniformly to the item's size.
Item {
    id: icon

    property string path: ""
    property real viewSize: 24
    property color fillColor: "transparent"
    property color strokeColor: "transparent"
    property real strokeWidth: 0

    implicitWidth: 16
    implicitHeight: 16

    Shape {
        width: icon.viewSize
        height: icon.viewSize
        scale: Math.min(icon.width, icon.height) / icon.viewSize
        transformOrigin: Item.TopLeft
        ShapePath {
            fillColor: icon.fillColor
            strokeColor: icon.strokeColor
            strokeWidth: icon.strokeWidth
            capStyle: ShapePath.RoundCap
            PathSvg { path: icon.path }
        }
    }
}
