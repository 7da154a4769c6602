import QtQuick

// The card surface: translucent first surface, a hairline border brighter at the top, corner radius 12,
// padding 16 and a soft shadow drawn from a nine-patch image (no shader effects).
Item {
    id: card

    default property alias content: inner.data
    property real padding: 16
    property color backgroundColor: Theme.brushGlassPanel
    property color borderColor: "#2EFFFFFF"
    property real borderWidth: 1
    property bool shadow: true

    implicitWidth: 2 * padding
    implicitHeight: 2 * padding

    BorderImage {
        visible: card.shadow
        anchors.fill: parent
        anchors.margins: -24
        anchors.topMargin: -20
        anchors.bottomMargin: -28
        source: "qrc:/qt/qml/Tallowick/Assets/shadow.png"
        border { left: 40; top: 40; right: 40; bottom: 40 }
    }
    Rectangle {
        id: frame
        anchors.fill: parent
        radius: 12
        color: card.backgroundColor
        border.width: card.borderWidth
        border.color: card.borderColor
        Behavior on color {
            ColorAnimation { duration: 180 }
        }
    }
    // The hairline's bright top edge.
    Rectangle {
        visible: card.borderWidth === 1
        x: 12
        width: parent.width - 24
        height: 1
        color: Theme.hairlineTop
    }
    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: card.padding
    }
}
