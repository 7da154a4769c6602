import QtQuick
import QtQuick.Templates as T

// A link: underlined text at weight 500 in a fixed blue, lighter under the pointer, darker while pressed.
T.Button {
    id: control
    leftPadding: 4
    rightPadding: 4
    topPadding: 2
    bottomPadding: 2
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font.pixelSize: control.font.pixelSize
        font.underline: true
        font.weight: 500
        color: control.down ? Theme.hyperlinkPressed : (control.hovered ? Theme.hyperlinkHover : Theme.hyperlink)
    }
    background: Rectangle {
        color: Theme.transparent
    }
}
