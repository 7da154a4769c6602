import QtQuick
import Tallowick

// The toasts in the window's bottom-right corner, newest at the bottom, styled by kind. The model is the
// window's ToastQueue; a toast goes by itself when its time is up.
ListView {
    id: host

    spacing: 8
    width: 320
    height: contentHeight
    interactive: false
    verticalLayoutDirection: ListView.TopToBottom

    delegate: Rectangle {
        id: toast
        required property string title
        required property string message
        required property int kind
        required property int toastId

        width: ListView.view.width
        implicitHeight: texts.implicitHeight + 24
        radius: 10
        color: Theme.brushSurface1
        border.width: 1
        border.color: toast.kind === NotificationType.Success ? Theme.brushSuccess
                    : toast.kind === NotificationType.Warning ? Theme.brushWarning
                    : toast.kind === NotificationType.Error ? Theme.brushDanger : Theme.brushAccent

        Rectangle {
            width: 4
            radius: 2
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.margins: 8
            color: toast.border.color
        }
        Column {
            id: texts
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.leftMargin: 20
            anchors.rightMargin: 12
            anchors.topMargin: 12
            spacing: 4
            Text {
                width: parent.width
                text: toast.title
                textFormat: Text.PlainText
                color: Theme.brushTextPrimary
                font.pixelSize: 14
                font.weight: 600
                elide: Text.ElideRight
            }
            Text {
                width: parent.width
                text: toast.message
                textFormat: Text.PlainText
                color: Theme.brushTextSecondary
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
        }
    }
}
