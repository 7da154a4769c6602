import QtQuick
import QtQuick.Layouts
import Tallowick

// A message box shown as an overlay inside the window: a dimmed backdrop and a card with the title, the
// text, an icon and the buttons. Answers through answered(id, result) (MessageBoxResult numbers:
// 1 OK, 2 Cancel, 3 Yes, 4 No).
Item {
    id: overlay
    signal answered(int id, int result)

    property int requestId: 0
    property string title: ""
    property string text: ""
    property int icon: 0
    property int buttons: 0

    visible: false

    function open(id: int, title: string, text: string, icon: int, buttons: int) {
        overlay.requestId = id
        overlay.title = title
        overlay.text = text
        overlay.icon = icon
        overlay.buttons = buttons
        overlay.visible = true
        firstButton.forceActiveFocus()
    }
    function answer(result: int) {
        overlay.visible = false
        overlay.answered(overlay.requestId, result)
    }

    Rectangle {
        anchors.fill: parent
        color: "#99000000"
        MouseArea {
            anchors.fill: parent
        }
    }

    GlassCard {
        anchors.centerIn: parent
        width: 420
        height: box.implicitHeight + 48
        padding: 24
        backgroundColor: Theme.brushSurface1

        ColumnLayout {
            id: box
            width: parent.width
            spacing: 12

            RowLayout {
                spacing: 10
                Rectangle {
                    visible: overlay.icon !== 0
                    width: 24
                    height: 24
                    radius: 12
                    color: overlay.icon === 3 ? Theme.brushDanger : overlay.icon === 2 ? Theme.brushWarning : Theme.brushAccent
                    Text {
                        anchors.centerIn: parent
                        text: overlay.icon === 3 ? "✕" : overlay.icon === 4 ? "?" : "!"
                        textFormat: Text.PlainText
                        color: Theme.brushTextPrimary
                        font.pixelSize: 13
                        font.weight: 700
                    }
                }
                Text {
                    objectName: "MessageBoxTitle"
                    text: overlay.title
                    textFormat: Text.PlainText
                    color: Theme.brushTextPrimary
                    font.pixelSize: 16
                    font.weight: 700
                    Layout.fillWidth: true
                }
            }
            Text {
                objectName: "MessageBoxText"
                text: overlay.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.brushTextSecondary
                font.pixelSize: 13
                Layout.fillWidth: true
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8
                GhostButton {
                    visible: overlay.buttons !== 0
                    text: overlay.buttons === 2 ? "No" : "Cancel"
                    onClicked: overlay.answer(overlay.buttons === 2 ? 4 : 2)
                }
                PrimaryButton {
                    id: firstButton
                    objectName: "MessageBoxOk"
                    text: overlay.buttons === 2 ? "Yes" : "OK"
                    onClicked: overlay.answer(overlay.buttons === 2 ? 3 : 1)
                }
            }
        }
    }
}
