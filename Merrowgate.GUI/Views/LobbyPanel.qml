pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick

// The lobby: the update banner, the two session cards (accept an invite, host a session) under the connecting
// overlay while an attempt runs, the pending transfers, and the footer with the account and settings buttons.
ScrollView {
    id: lobby
    required property MainWindowViewModel vm

    contentWidth: availableWidth
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    clip: true

    ColumnLayout {
        width: lobby.availableWidth
        // The pending card takes the height the other rows leave; the whole scrolls when it does not fit.
        height: Math.max(lobby.availableHeight, implicitHeight)
        spacing: 0

        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 4
        }

        UpdateBanner {
            vm: lobby.vm
            Layout.fillWidth: true
        }

        // Cards row: the two cards, with the connecting overlay above them in the same cell.
        Item {
            objectName: "CardsRow"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(joinCard.implicitHeight, hostCard.implicitHeight)
            Layout.bottomMargin: 14

            RowLayout {
                id: cards
                objectName: "SessionCards"
                anchors.fill: parent
                spacing: 0
                // No pointer input reaches the cards while an attempt runs.
                enabled: !lobby.vm.IsConnecting

                GlassCard {
                    id: joinCard
                    objectName: "JoinCard"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: 1
                    Layout.rightMargin: 8
                    implicitHeight: joinColumn.implicitHeight + 2 * padding + 24

                    ColumnLayout {
                        id: joinColumn
                        anchors.centerIn: parent
                        width: parent.width
                        spacing: 14
                        Text {
                            text: "Accept an Invite"
                            textFormat: Text.PlainText
                            font.pixelSize: 18
                            font.weight: 700
                            color: Theme.brushTextPrimary
                            Layout.alignment: Qt.AlignHCenter
                        }
                        Text {
                            text: "Enter the invite code your peer shared with you to connect."
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignHCenter
                            font.pixelSize: 12
                            color: Theme.brushTextSecondary
                            Layout.fillWidth: true
                        }
                        RowLayout {
                            spacing: 10
                            Layout.alignment: Qt.AlignHCenter
                            StudioInput {
                                id: codeBox
                                objectName: "RoomCodeBox"
                                Layout.preferredWidth: 200
                                placeholderText: "Enter Invite Code..."
                                horizontalAlignment: TextInput.AlignHCenter
                                verticalAlignment: TextInput.AlignVCenter
                                font.weight: 700
                                leftPadding: 8
                                rightPadding: 8
                                topPadding: 6
                                bottomPadding: 6
                                text: lobby.vm.RoomCode
                                onTextEdited: lobby.vm.RoomCode = text
                                Keys.onReturnPressed: lobby.vm.JoinRoomCommand.Execute(undefined)
                                Keys.onEnterPressed: lobby.vm.JoinRoomCommand.Execute(undefined)
                            }
                            PrimaryButton {
                                objectName: "JoinButton"
                                text: "Join"
                                Layout.alignment: Qt.AlignVCenter
                                enabled: lobby.vm.JoinRoomCommand.CanExecute
                                onClicked: lobby.vm.JoinRoomCommand.Execute(undefined)
                            }
                        }
                    }
                }

                GlassCard {
                    id: hostCard
                    objectName: "HostCard"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: 1
                    Layout.leftMargin: 8
                    implicitHeight: hostColumn.implicitHeight + 2 * padding + 24

                    ColumnLayout {
                        id: hostColumn
                        anchors.centerIn: parent
                        width: parent.width
                        spacing: 14
                        Text {
                            text: "Host a Session"
                            textFormat: Text.PlainText
                            font.pixelSize: 18
                            font.weight: 700
                            color: Theme.brushTextPrimary
                            Layout.alignment: Qt.AlignHCenter
                        }
                        Text {
                            text: "Generate an invite code to share with the person you want to transfer files with."
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignHCenter
                            font.pixelSize: 12
                            color: Theme.brushTextSecondary
                            Layout.fillWidth: true
                        }
                        PrimaryButton {
                            objectName: "HostButton"
                            text: "Host Session"
                            Layout.alignment: Qt.AlignHCenter
                            enabled: lobby.vm.CreateRoomCommand.CanExecute
                            onClicked: lobby.vm.CreateRoomCommand.Execute(undefined)
                        }
                    }
                }
            }

            // Connecting overlay: covers both cards while a host or join attempt runs.
            GlassCard {
                objectName: "ConnectingOverlay"
                anchors.fill: parent
                z: 10
                visible: lobby.vm.IsConnecting
                backgroundColor: Theme.brushSurface1
                opacity: 0.95

                // Takes the pointer so that nothing below reacts.
                MouseArea {
                    anchors.fill: parent
                    hoverEnabled: true
                }
                ColumnLayout {
                    anchors.centerIn: parent
                    spacing: 16
                    StudioIndeterminateProgressBar {
                        objectName: "ConnectingProgress"
                        Layout.preferredWidth: 200
                        Layout.preferredHeight: 4
                        Layout.alignment: Qt.AlignHCenter
                    }
                    Text {
                        objectName: "ConnectionPhaseText"
                        text: lobby.vm.ConnectionPhase
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        font.weight: 600
                        color: Theme.brushTextPrimary
                        Layout.alignment: Qt.AlignHCenter
                    }
                }
            }
        }

        // Pending transfers.
        GlassCard {
            objectName: "PendingCard"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 160
            Layout.preferredHeight: pendingColumn.implicitHeight + 2 * padding
            Layout.bottomMargin: 12

            ColumnLayout {
                id: pendingColumn
                anchors.fill: parent
                spacing: 0
                RowLayout {
                    spacing: 8
                    Layout.bottomMargin: 10
                    Text {
                        text: "Pending Transfers"
                        textFormat: Text.PlainText
                        font.pixelSize: 15
                        font.weight: 700
                        color: Theme.brushTextPrimary
                        Layout.alignment: Qt.AlignVCenter
                    }
                    IconButton {
                        objectName: "RefreshPendingButton"
                        Layout.alignment: Qt.AlignVCenter
                        ToolTip.text: "Refresh pending transfers"
                        ToolTip.visible: hovered
                        onClicked: lobby.vm.RefreshPendingTransfersCommand.Execute(undefined)
                        contentItem: Text {
                            text: "↻"
                            textFormat: Text.PlainText
                            font.pixelSize: 14
                            font.weight: 700
                            topPadding: 2
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            color: Theme.brushTextPrimary
                        }
                    }
                }
                Text {
                    objectName: "PendingEmptyText"
                    visible: !lobby.vm.HasPendingTransfers
                    text: "No active transfers. Host a session or enter an invite code to begin."
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: Theme.brushTextSecondary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                }
                ListView {
                    objectName: "PendingList"
                    visible: lobby.vm.HasPendingTransfers
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredHeight: contentHeight
                    clip: true
                    spacing: 6
                    model: lobby.vm.PendingTransfers // qmllint disable
                    ScrollBar.vertical: ScrollBar {
                        policy: ScrollBar.AsNeeded
                    }
                    // When the rows are loaded anew, the old row objects are deleted while the old delegates
                    // still wait for their own deferred deletion: every read of the row allows for it being gone.
                    delegate: FileChip {
                        id: pendingRow
                        required property PendingTransferDisplay row
                        readonly property bool removing: pendingRow.row?.IsRemoving ?? false
                        objectName: "PendingRow"
                        width: ListView.view.width
                        height: rowLayout.implicitHeight + 16

                        RowLayout {
                            id: rowLayout
                            anchors.fill: parent
                            anchors.margins: 8
                            spacing: 0
                            DirectionChip {
                                text: pendingRow.row?.DirectionLabel ?? ""
                                Layout.alignment: Qt.AlignVCenter
                                Layout.rightMargin: 8
                            }
                            ColumnLayout {
                                spacing: 0
                                Layout.fillWidth: true
                                Layout.alignment: Qt.AlignVCenter
                                Layout.rightMargin: 8
                                Text {
                                    text: pendingRow.row?.Summary ?? ""
                                    textFormat: Text.PlainText
                                    font.pixelSize: 13
                                    font.weight: 600
                                    elide: Text.ElideRight
                                    color: Theme.brushTextPrimary
                                    Layout.fillWidth: true
                                }
                                Text {
                                    text: pendingRow.row?.Timestamp ?? ""
                                    textFormat: Text.PlainText
                                    font.pixelSize: 11
                                    elide: Text.ElideRight
                                    color: Theme.brushTextSecondary
                                    Layout.fillWidth: true
                                }
                            }
                            IconButton {
                                objectName: "RemovePendingButton"
                                visible: !pendingRow.removing
                                text: "✕"
                                Layout.leftMargin: 8
                                Layout.alignment: Qt.AlignVCenter
                                ToolTip.text: pendingRow.row?.RemoveTooltip ?? ""
                                ToolTip.visible: hovered
                                onClicked: lobby.vm.RemovePendingTransferCommand.Execute(pendingRow.row)
                            }
                            BusyIndicator {
                                visible: pendingRow.removing
                                running: visible
                                Layout.preferredWidth: 18
                                Layout.preferredHeight: 18
                                Layout.leftMargin: 8
                                Layout.alignment: Qt.AlignVCenter
                            }
                        }
                    }
                }
            }
        }

        // Footer: account on the left, settings on the right.
        RowLayout {
            objectName: "LobbyFooter"
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            spacing: 8
            GhostButton {
                objectName: "OpenAccountButton"
                enabled: lobby.vm.OpenAccountCommand.CanExecute
                onClicked: lobby.vm.OpenAccountCommand.Execute(undefined)
                contentItem: RowLayout {
                    spacing: 6
                    Text {
                        text: "👤"
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        color: Theme.brushTextSecondary
                        Layout.alignment: Qt.AlignVCenter
                    }
                    Text {
                        visible: lobby.vm.IsLoggedIn
                        text: lobby.vm.LoggedInEmail
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        elide: Text.ElideRight
                        Layout.maximumWidth: 140
                        color: Theme.brushTextSecondary
                        Layout.alignment: Qt.AlignVCenter
                    }
                    Text {
                        visible: !lobby.vm.IsLoggedIn
                        text: "Account"
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: Theme.brushTextPrimary
                        Layout.alignment: Qt.AlignVCenter
                    }
                    Text {
                        visible: lobby.vm.IsSubscriptionActive
                        text: "Complete Access"
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        font.weight: 700
                        color: Theme.brushSuccess
                        Layout.leftMargin: 4
                        Layout.alignment: Qt.AlignVCenter
                    }
                    Text {
                        visible: !lobby.vm.IsSubscriptionActive
                        text: "Incomplete Access"
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        font.weight: 700
                        color: Theme.brushDanger
                        Layout.leftMargin: 4
                        Layout.alignment: Qt.AlignVCenter
                    }
                }
            }
            Item {
                Layout.fillWidth: true
            }
            GhostButton {
                objectName: "OpenSettingsButton"
                text: "⚙ Settings"
                Layout.alignment: Qt.AlignVCenter
                enabled: lobby.vm.OpenSettingsCommand.CanExecute
                onClicked: lobby.vm.OpenSettingsCommand.Execute(undefined)
            }
        }
    }
}
