import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick

// The waiting-for-peer card: the room code, the copy buttons, the invite preview, the waiting line with the
// time left before the room expires, and "Cancel".
GlassCard {
    id: panel
    required property MainWindowViewModel vm

    width: 420
    padding: 32
    implicitHeight: content.implicitHeight + 2 * padding
    height: implicitHeight

    ColumnLayout {
        id: content
        width: parent.width
        spacing: 24

        Text {
            text: "Share This Code With Your Peer"
            textFormat: Text.PlainText
            font.pixelSize: 20
            font.weight: 700
            color: Theme.brushTextPrimary
            Layout.alignment: Qt.AlignHCenter
        }

        Rectangle {
            objectName: "CodeFrame"
            Layout.fillWidth: true
            radius: 12
            color: Theme.brushSurface2
            border.width: 1
            border.color: Theme.hairlineTop
            implicitHeight: frameColumn.implicitHeight + 32

            ColumnLayout {
                id: frameColumn
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 20
                anchors.topMargin: 16
                anchors.bottomMargin: 16
                spacing: 16

                TextEdit {
                    objectName: "WaitingRoomCode"
                    text: panel.vm.RoomCode
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    font.pixelSize: 36
                    font.weight: 700
                    font.family: "Cascadia Code"
                    color: Theme.brushAccent
                    selectionColor: Theme.brushAccent
                    Layout.alignment: Qt.AlignHCenter
                    Component.onCompleted: {
                        // The first installed of the listed fonts, else the monospace default.
                        const families = Qt.fontFamilies()
                        for (const name of ["Cascadia Code", "Consolas", "Menlo"]) {
                            if (families.indexOf(name) >= 0) {
                                font.family = name
                                return
                            }
                        }
                        font.family = Theme.monospaceFamily
                    }
                }

                GridLayout {
                    columns: 3
                    columnSpacing: 0
                    Layout.fillWidth: true
                    GhostButton {
                        objectName: "CopyCodeButton"
                        text: "Copy Code"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        ToolTip.text: "Copies only the 6-digit invite code"
                        ToolTip.visible: hovered
                        onClicked: panel.vm.CopyRoomCodeCommand.Execute(panel.Window.window)
                    }
                    Item {
                        Layout.preferredWidth: 12
                    }
                    PrimaryButton {
                        objectName: "CopyInviteButton"
                        text: "Copy Invite"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        ToolTip.text: "Copies an invite message with the link and code"
                        ToolTip.visible: hovered
                        onClicked: panel.vm.CopyInviteCommand.Execute(panel.Window.window)
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    radius: 6
                    color: Qt.rgba(Theme.brushBase.r, Theme.brushBase.g, Theme.brushBase.b, 0.6)
                    implicitHeight: preview.implicitHeight + 20
                    TextEdit {
                        id: preview
                        objectName: "InvitePreview"
                        anchors.fill: parent
                        anchors.margins: 10
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        horizontalAlignment: TextEdit.AlignHCenter
                        font.pixelSize: 12
                        textFormat: TextEdit.RichText
                        color: Theme.brushTextSecondary
                        // Four runs; the two data runs are escaped.
                        text: "<i>Join my Tallowick session! Download the app at </i>"
                              + "<b><span style='color:" + Theme.brushAccent + "'>" + panel.escapeHtml(panel.downloadAddress) + "</span></b>"
                              + "<i> and enter my code: </i>"
                              + "<b><span style='color:" + Theme.brushAccent + "'>" + panel.escapeHtml(panel.vm.RoomCode) + "</span></b>"
                    }
                }
            }
        }

        // Waiting line: the dots, the text and the time left, each centred.
        Column {
            objectName: "WaitingLine"
            spacing: 12
            Layout.fillWidth: true
            Row {
                spacing: 8
                anchors.horizontalCenter: parent.horizontalCenter
                PulseDot { delayMs: 0; color: Theme.brushTextSecondary }
                PulseDot { delayMs: 200; color: Theme.brushTextSecondary }
                PulseDot { delayMs: 400; color: Theme.brushTextSecondary }
            }
            Text {
                text: "Waiting for peer to accept..."
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.weight: 600
                color: Theme.brushTextSecondary
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Row {
                objectName: "CountdownLine"
                spacing: 6
                visible: panel.vm.RoomExpiryCountdown.trim().length > 0
                anchors.horizontalCenter: parent.horizontalCenter
                Text {
                    text: "Time left to accept:"
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: Theme.brushTextSecondary
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "CountdownValue"
                    text: panel.vm.RoomExpiryCountdown
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    font.weight: 700
                    color: Theme.brushAccent
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }

        DangerButton {
            objectName: "CancelWaitingButton"
            text: "Cancel"
            Layout.fillWidth: true
            enabled: panel.vm.CancelWaitingForPeerCommand.CanExecute
            onClicked: panel.vm.CancelWaitingForPeerCommand.Execute(undefined)
        }
    }

    // The download page's address without its scheme: the invite message's own text, less its fixed parts.
    readonly property string downloadAddress: {
        const text = panel.vm.InvitePreview
        const head = "Join my Tallowick session! Download the app at "
        const tail = " and enter my code: " + panel.vm.RoomCode
        return text.startsWith(head) && text.endsWith(tail) ? text.substring(head.length, text.length - tail.length) : ""
    }
    function escapeHtml(value: string): string {
        return value.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }
}
