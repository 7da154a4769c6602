import QtQuick
import QtQuick.Layouts
import Tallowick

// The room: header bar, drop zone with the staged items, the transfer card.
// PLACEHOLDER: built by the sending/receiving work.
Item {
    id: room
    required property MainWindowViewModel vm

    ColumnLayout {
        anchors.fill: parent
        spacing: 12

        GlassCard {
            Layout.fillWidth: true
            Layout.preferredHeight: 64
            RowLayout {
                width: parent.width
                Text {
                    text: "Connected"
                    textFormat: Text.PlainText
                    font.pixelSize: 16
                    font.weight: 700
                    color: Theme.brushTextPrimary
                    Layout.fillWidth: true
                }
                PrimaryButton {
                    objectName: "PauseButton"
                    text: "Pause"
                    visible: room.vm.State === AppState.InRoom_Transferring
                    enabled: room.vm.PauseTransferCommand.CanExecute
                    onClicked: room.vm.PauseTransferCommand.Execute(undefined)
                }
                PrimaryButton {
                    objectName: "ResumeButton"
                    text: "Resume"
                    visible: room.vm.State === AppState.InRoom_Paused
                    enabled: room.vm.ResumeTransferCommand.CanExecute
                    onClicked: room.vm.ResumeTransferCommand.Execute(undefined)
                }
                DangerButton {
                    objectName: "LeaveButton"
                    text: "Leave"
                    enabled: room.vm.CanExitRoom && room.vm.BackToLobbyCommand.CanExecute
                    onClicked: room.vm.BackToLobbyCommand.Execute(undefined)
                }
            }
        }
        GlassCard {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Text {
                anchors.centerIn: parent
                text: "Drop files here"
                textFormat: Text.PlainText
                color: Theme.brushTextSecondary
            }
        }
        StudioProgressBar {
            visible: room.vm.IsProgressVisible
            from: 0
            to: 100
            value: room.vm.ProgressPercentage
            Layout.fillWidth: true
        }
    }
}
