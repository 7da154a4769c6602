import QtQuick
import QtQuick.Layouts
import Tallowick

// The waiting-for-peer card: the room code, copy buttons, the invite preview, the countdown, cancel.
// PLACEHOLDER: built by the hosting work.
GlassCard {
    id: panel
    required property MainWindowViewModel vm

    width: 520
    height: 360

    ColumnLayout {
        width: parent.width
        spacing: 12
        Text {
            text: "Waiting for your peer"
            textFormat: Text.PlainText
            font.pixelSize: 20
            font.weight: 700
            color: Theme.brushTextPrimary
        }
        Text {
            objectName: "WaitingRoomCode"
            text: panel.vm.RoomCode
            textFormat: Text.PlainText
            font.pixelSize: 32
            font.family: Theme.monospaceFamily
            color: Theme.brushTextPrimary
        }
        Text {
            text: panel.vm.RoomExpiryCountdown
            textFormat: Text.PlainText
            color: Theme.brushTextSecondary
        }
        DangerButton {
            text: "Cancel"
            enabled: panel.vm.CancelWaitingForPeerCommand.CanExecute
            onClicked: panel.vm.CancelWaitingForPeerCommand.Execute(undefined)
        }
    }
}
