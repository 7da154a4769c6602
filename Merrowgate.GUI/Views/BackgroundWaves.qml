import QtQuick
import QtQuick.Shapes
import Tallowick

// Two soft waves along the bottom edge, filled with the first surface colour.
Item {
    id: waves
    implicitHeight: 160
    height: 160

    Shape {
        anchors.fill: parent
        opacity: 0.18
        ShapePath {
            strokeWidth: -1
            fillColor: Theme.brushSurface1
            PathSvg {
                // The path "M0,389 C225,333 450,444 900,356 L900,500 L0,500 Z" stretched to the strip.
                path: "M 0 " + waves.sy(389) + " C " + waves.sx(225) + " " + waves.sy(333) + " " + waves.sx(450) + " "
                      + waves.sy(444) + " " + waves.sx(900) + " " + waves.sy(356) + " L " + waves.sx(900) + " "
                      + waves.sy(500) + " L 0 " + waves.sy(500) + " Z"
            }
        }
    }
    Shape {
        anchors.fill: parent
        opacity: 0.1
        ShapePath {
            strokeWidth: -1
            fillColor: Theme.brushSurface1
            PathSvg {
                path: "M 0 " + waves.sy(422) + " C " + waves.sx(281) + " " + waves.sy(367) + " " + waves.sx(619) + " "
                      + waves.sy(467) + " " + waves.sx(900) + " " + waves.sy(389) + " L " + waves.sx(900) + " "
                      + waves.sy(500) + " L 0 " + waves.sy(500) + " Z"
            }
        }
    }

    // The geometry spans x 0..900 and y 333..500: stretched to fill the strip.
    function sx(x: real): real {
        return x / 900 * waves.width
    }
    function sy(y: real): real {
        return (y - 333) / (500 - 333) * waves.height
    }
}
