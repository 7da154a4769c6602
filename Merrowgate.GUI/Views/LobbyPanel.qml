import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick

// The lobby: the update banner, then hosting and joining, then the pending transfers.
// PLACEHOLDER FRAME: the hosting/joining work fills the two cards and the pending list.
ScrollView {
    id: lobby
    required property MainWindowViewModel vm

    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        width: lobby.availableWidth
        spacing: 0

        UpdateBanner {
            vm: lobby.vm
            Layout.fillWidth: true
        }

        RowLayout {
            spacing: 16
            Layout.fillWidth: true

            GlassCard {
                objectName: "HostCard"
                Layout.fillWidth: true
                Layout.preferredHeight: 200
                ColumnLayout {
                    width: parent.width
                    spacing: 12
                    Text {
                        text: "Host a session"
                        textFormat: Text.PlainText
                        font.pixelSize: 18
                        font.weight: 700
                        color: Theme.brushTextPrimary
                    }
                    Text {
                        text: "Create a room and share its code with your peer."
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        color: Theme.brushTextSecondary
                        Layout.fillWidth: true
                    }
                    PrimaryButton {
                        objectName: "HostButton"
                        text: "Host Session"
                        Layout.fillWidth: true
                        enabled: lobby.vm.CreateRoomCommand.CanExecute
                        onClicked: lobby.vm.CreateRoomCommand.Execute(undefined)
                    }
                }
            }

            GlassCard {
                objectName: "JoinCard"
                Layout.fillWidth: true
                Layout.preferredHeight: 200
                ColumnLayout {
                    width: parent.width
                    spacing: 12
                    Text {
                        text: "Join a session"
                        textFormat: Text.PlainText
                        font.pixelSize: 18
                        font.weight: 700
                        color: Theme.brushTextPrimary
                    }
                    StudioInput {
                        objectName: "RoomCodeBox"
                        placeholderText: "Enter invite code"
                        text: lobby.vm.RoomCode
                        onTextEdited: lobby.vm.RoomCode = text
                        Layout.fillWidth: true
                        Keys.onReturnPressed: lobby.vm.JoinRoomCommand.Execute(undefined)
                        Keys.onEnterPressed: lobby.vm.JoinRoomCommand.Execute(undefined)
                    }
                    OutlineButton {
                        objectName: "JoinButton"
                        text: "Join Session"
                        Layout.fillWidth: true
                        enabled: lobby.vm.JoinRoomCommand.CanExecute
                        onClicked: lobby.vm.JoinRoomCommand.Execute(undefined)
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 16
            spacing: 8
            Item {
                Layout.fillWidth: true
            }
            GhostButton {
                objectName: "OpenAccountButton"
                text: lobby.vm.IsLoggedIn ? lobby.vm.LoggedInEmail : "Account"
                enabled: lobby.vm.OpenAccountCommand.CanExecute
                onClicked: lobby.vm.OpenAccountCommand.Execute(undefined)
            }
            GhostButton {
                objectName: "OpenSettingsButton"
                text: "Settings"
                enabled: lobby.vm.OpenSettingsCommand.CanExecute
                onClicked: lobby.vm.OpenSettingsCommand.Execute(undefined)
            }
        }
    }
}
