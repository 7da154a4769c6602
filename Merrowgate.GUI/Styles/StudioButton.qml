import QtQuick
import QtQuick.Templates as T

// The bordered button template shared by the button themes: a border (PART_Border) with background,
// border colour, border width, corner radius and padding, and the text centred inside. The themes set the
// colours and the state rules; a disabled bordered button fades to opacity 0.4.
T.Button {
    id: control

    property color backgroundColor: Theme.transparent
    property color hoverBackgroundColor: backgroundColor
    property color pressedBackgroundColor: hoverBackgroundColor
    property color borderColor: Theme.transparent
    property color hoverBorderColor: borderColor
    property color foregroundColor: Theme.brushTextPrimary
    property real borderWidth: 0
    property real cornerRadius: 8
    property real pressedOpacity: 0.82
    property real disabledOpacity: 0.4
    property int fontWeight: 600
    property int fontPixelSize: 13
    property int brushTransitionMs: 150

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 14
    rightPadding: 14
    topPadding: 7
    bottomPadding: 7
    opacity: enabled ? 1 : disabledOpacity
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus

    font.pixelSize: fontPixelSize
    font.weight: fontWeight

    // Return and Enter both press a focused button.
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.foregroundColor
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        objectName: "PART_Border"
        radius: control.cornerRadius
        border.width: control.borderWidth
        border.color: control.hovered ? control.hoverBorderColor : control.borderColor
        color: control.down ? control.pressedBackgroundColor
                            : (control.hovered ? control.hoverBackgroundColor : control.backgroundColor)
        opacity: control.down ? control.pressedOpacity : 1
        implicitHeight: 22

        Behavior on color {
            ColorAnimation { duration: control.brushTransitionMs }
        }
        Behavior on border.color {
            ColorAnimation { duration: control.brushTransitionMs }
        }
    }
}
