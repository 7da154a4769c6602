import QtQuick
import Tallowick

// The global alert: a coloured bar across the top with a title, a selectable text and a close button.
// Its texts use fixed dark colours on the coloured background.
Item {
    id: bar
    required property MainWindowViewModel vm

    visible: bar.vm.IsGlobalAlertVisible
    implicitHeight: inner.implicitHeight
    height: inner.implicitHeight

    // The drop shadow below the bar (offset 4, blur 12), drawn from the nine-patch shadow image.
    BorderImage {
        anchors.fill: inner
        anchors.leftMargin: -12
        anchors.rightMargin: -12
        anchors.topMargin: -8
        anchors.bottomMargin: -16
        source: "qrc:/qt/qml/Tallowick/Assets/shadow.png"
        border { left: 40; top: 40; right: 40; bottom: 40 }
        opacity: 0.8
    }

    Rectangle {
        id: inner
        anchors.left: parent.left
        anchors.right: parent.right
        color: bar.vm.GlobalAlertColor
        implicitHeight: texts.implicitHeight + 24
        clip: true

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: "#30FFFFFF"
        }

        Column {
            id: texts
            anchors.left: parent.left
            anchors.right: dismiss.left
            anchors.top: parent.top
            anchors.leftMargin: 16
            anchors.rightMargin: 12
            anchors.topMargin: 12
            spacing: 4
            Text {
                objectName: "AlertTitle"
                width: parent.width
                text: bar.vm.GlobalAlertTitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 14
                font.weight: 700
                color: "#FF111111"
            }
            TextEdit {
                objectName: "AlertText"
                width: parent.width
                text: bar.vm.GlobalAlertText
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: 13
                color: "#FF222222"
            }
        }
        IconButton {
            id: dismiss
            objectName: "AlertDismiss"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: "✕"
            foregroundColor: hovered ? "#FF000000" : "#FF333333"
            hoverBackgroundColor: "#20000000"
            enabled: bar.vm.DismissGlobalAlertCommand.CanExecute
            onClicked: bar.vm.DismissGlobalAlertCommand.Execute(undefined)
        }
    }
}
