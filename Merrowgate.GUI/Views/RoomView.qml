import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick

// The room: the header bar (room code, session badges, Speed Limits, End Session) over the drop zone card
// on the left and the transfer card on the right, in two equal columns.
Item {
    id: room
    required property MainWindowViewModel vm

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header bar: the left group takes the rest, the right group its own width.
        RowLayout {
            objectName: "RoomHeader"
            Layout.fillWidth: true
            Layout.bottomMargin: 10
            spacing: 0

            Row {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 12

                Rectangle {
                    objectName: "RoomCodeChip"
                    anchors.verticalCenter: parent.verticalCenter
                    radius: 8
                    color: Theme.brushSurface2
                    border.color: Theme.hairlineTop
                    border.width: 1
                    implicitWidth: roomCodeText.implicitWidth + 28
                    implicitHeight: roomCodeText.implicitHeight + 12
                    Text {
                        id: roomCodeText
                        objectName: "RoomCodeText"
                        anchors.centerIn: parent
                        text: room.vm.RoomCode
                        textFormat: Text.PlainText
                        color: Theme.brushAccent
                        font.weight: 700
                        font.pixelSize: 16
                        font.family: Theme.monospaceFamily
                    }
                }

                Rectangle {
                    objectName: "SleepBadge"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: room.vm.IsSleepPrevented
                    radius: 6
                    color: "#2022C55E"
                    implicitWidth: 16 + 16
                    implicitHeight: 16 + 8
                    VectorIcon {
                        anchors.centerIn: parent
                        width: 16
                        height: 16
                        fillColor: "#FF22C55E"
                        path: "M4,19H20V21H4V19M20,3H4V13A4,4 0 0,0 8,17H14A4,4 0 0,0 18,13V10H20A2,2 0 0,0 22,8V5A2,2 0 0,0 20,3M16,13A2,2 0 0,1 14,15H8A2,2 0 0,1 6,13V5H16V13M20,8H18V5H20V8Z"
                    }
                    HoverHandler { id: sleepHover }
                    ToolTip.visible: sleepHover.hovered
                    ToolTip.text: "Preventing device sleep"
                }

                Rectangle {
                    objectName: "SpeedBadge"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: room.vm.IsSpeedLimitsActive
                    radius: 6
                    color: "#20F2C94C"
                    implicitWidth: speedText.implicitWidth + 16
                    implicitHeight: speedText.implicitHeight + 8
                    Text {
                        id: speedText
                        anchors.centerIn: parent
                        text: "\u26A0\uFE0F Speed Limited"
                        textFormat: Text.PlainText
                        color: "#FFF2C94C"
                        font.pixelSize: 12
                        font.weight: 600
                    }
                    HoverHandler { id: speedHover }
                    ToolTip.visible: speedHover.hovered
                    ToolTip.text: "Speed limits are active"
                }

                WarningTextButton {
                    id: relayBadge
                    objectName: "RelayBadge"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: room.vm.IsRelayModeActive
                    enabled: room.vm.ShowRelayGuidanceCommand.CanExecute
                    onClicked: room.vm.ShowRelayGuidanceCommand.Execute(undefined)
                    ToolTip.visible: relayBadge.hovered
                    ToolTip.text: room.vm.RelayWarningTooltip
                    contentItem: Row {
                        spacing: 6
                        Item {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 14
                            height: 14
                            VectorIcon {
                                anchors.fill: parent
                                viewSize: 14
                                fillColor: Theme.brushWarning
                                path: "M7,0 L14,12 L0,12 Z"
                            }
                            Text {
                                anchors.centerIn: parent
                                anchors.verticalCenterOffset: 1
                                text: "!"
                                textFormat: Text.PlainText
                                font.weight: 700
                                font.pixelSize: 8
                                color: Theme.brushBase
                            }
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Relay active \u2014 click for tips"
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            font.weight: 600
                            color: Theme.brushWarning
                        }
                    }
                }
            }

            Row {
                Layout.alignment: Qt.AlignVCenter
                spacing: 12
                GhostButton {
                    objectName: "SpeedLimitsButton"
                    text: "Speed Limits"
                    enabled: room.vm.OpenSpeedLimitsCommand.CanExecute
                    onClicked: room.vm.OpenSpeedLimitsCommand.Execute(room.Window.window)
                }
                DangerButton {
                    objectName: "EndSessionButton"
                    text: "End Session"
                    enabled: room.vm.CanExitRoom && room.vm.BackToLobbyCommand.CanExecute
                    onClicked: room.vm.BackToLobbyCommand.Execute(undefined)
                }
            }
        }

        // Content: two equal columns.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            DropZone {
                objectName: "DropZoneCard"
                vm: room.vm
                x: 0
                width: parent.width / 2 - 8
                height: parent.height
            }
            TransferCard {
                objectName: "TransferCard"
                vm: room.vm
                x: parent.width / 2 + 8
                width: parent.width / 2 - 8
                height: parent.height
            }
        }
    }
}
