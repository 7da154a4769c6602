pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick

// The transfer card: progress with Pause/Resume/Cancel, the "open to receive" notice, the outcome of the
// last batch, the feedback of a send being prepared or offered, and the pending sends that can be resumed.
GlassCard {
    id: card
    required property MainWindowViewModel vm

    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: scroller.availableWidth
            spacing: 12

            // 1. Progress.
            ColumnLayout {
                objectName: "ProgressGroup"
                Layout.fillWidth: true
                visible: card.vm.IsProgressVisible
                spacing: 10
                StudioProgressBar {
                    objectName: "ProgressBar"
                    Layout.fillWidth: true
                    from: 0
                    to: 100
                    value: card.vm.ProgressPercentage
                }
                Text {
                    objectName: "ProgressText"
                    Layout.fillWidth: true
                    text: card.vm.ProgressText
                    textFormat: Text.PlainText
                    font.weight: 700
                    color: Theme.brushTextPrimary
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                Row {
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 12
                    PrimaryButton {
                        objectName: "PauseButton"
                        text: "Pause"
                        visible: card.vm.State === AppState.InRoom_Transferring
                        enabled: card.vm.PauseTransferCommand.CanExecute
                        onClicked: card.vm.PauseTransferCommand.Execute(undefined)
                    }
                    PrimaryButton {
                        objectName: "ResumeButton"
                        text: "Resume"
                        visible: card.vm.State === AppState.InRoom_Paused
                        enabled: card.vm.CanResume && card.vm.ResumeTransferCommand.CanExecute
                        onClicked: card.vm.ResumeTransferCommand.Execute(undefined)
                    }
                    DangerButton {
                        objectName: "CancelButton"
                        text: "Cancel"
                        enabled: card.vm.CancelTransferCommand.CanExecute
                        onClicked: card.vm.CancelTransferCommand.Execute(undefined)
                    }
                }
                Rectangle {
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    Layout.bottomMargin: 16
                    implicitHeight: 1
                    color: Theme.hairlineTop
                }
            }

            // 2. Ready to receive.
            Rectangle {
                objectName: "ReceiveNotice"
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                visible: !card.vm.IsTransferInitiated
                radius: 6
                color: "#08274839"
                border.color: "#60366B52"
                border.width: 1
                implicitHeight: noticeText.implicitHeight + 10
                Text {
                    id: noticeText
                    anchors.centerIn: parent
                    text: "\u25CF Open to receive transfers"
                    textFormat: Text.PlainText
                    color: "#FF5FA882"
                    font.weight: 600
                    font.pixelSize: 12
                }
            }

            // 3. The outcome of the last batch.
            Rectangle {
                objectName: "CompleteBox"
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                visible: card.vm.SuccessMessage.trim().length > 0
                radius: 8
                color: "#1022C55E"
                border.color: "#3022C55E"
                border.width: 1
                implicitHeight: completeColumn.implicitHeight + 32
                ColumnLayout {
                    id: completeColumn
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 10
                    Row {
                        Layout.alignment: Qt.AlignHCenter
                        spacing: 6
                        VectorIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 16
                            height: 16
                            fillColor: "#FF22C55E"
                            path: "M9,16.17 L4.83,12 L3.41,13.41 L9,19 L21,7 L19.59,5.59 L9,16.17 Z"
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Transfer Complete"
                            textFormat: Text.PlainText
                            color: "#FF22C55E"
                            font.weight: 700
                            font.pixelSize: 14
                        }
                    }
                    Text {
                        objectName: "OutcomeText"
                        Layout.fillWidth: true
                        text: card.vm.SuccessMessage
                        textFormat: Text.PlainText
                        color: Theme.brushTextSecondary
                        font.pixelSize: 12
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                    }
                    GhostButton {
                        objectName: "OpenReceivedButton"
                        Layout.alignment: Qt.AlignHCenter
                        text: "Open Received Item"
                        foregroundColor: "#FF22C55E"
                        visible: card.vm.CanOpenReceivedPath
                        enabled: card.vm.OpenReceivedPathCommand.CanExecute
                        onClicked: card.vm.OpenReceivedPathCommand.Execute(undefined)
                    }
                }
            }

            // 4. Sending indicator.
            Item {
                objectName: "SendingIndicator"
                Layout.fillWidth: true
                visible: card.vm.IsSending
                implicitHeight: indeterminate.visible ? indeterminate.implicitHeight : 0
                StudioIndeterminateProgressBar {
                    id: indeterminate
                    objectName: "IndeterminateBar"
                    width: parent.width
                    visible: !card.vm.IsProgressVisible
                }
            }

            // 5. Status text.
            Text {
                objectName: "StatusText"
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.bottomMargin: 8
                visible: card.vm.StatusMessage.trim().length > 0
                text: card.vm.StatusMessage
                textFormat: Text.PlainText
                color: Theme.brushTextSecondary
                font.pixelSize: 13
                font.weight: 500
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }

            // 6. Cancel Offer.
            DangerButton {
                objectName: "CancelOfferButton"
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 8
                text: "Cancel Offer"
                visible: card.vm.CanCancelBatchOffer
                enabled: card.vm.CancelBatchOfferCommand.CanExecute
                onClicked: card.vm.CancelBatchOfferCommand.Execute(undefined)
            }

            // 7. Pending to send.
            ColumnLayout {
                objectName: "PendingSendGroup"
                Layout.fillWidth: true
                visible: !card.vm.IsTransferInitiated
                spacing: 8
                Row {
                    spacing: 6
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Pending to Send"
                        textFormat: Text.PlainText
                        color: Theme.brushTextPrimary
                        font.weight: 700
                        font.pixelSize: 13
                    }
                    IconButton {
                        id: refreshButton
                        objectName: "RefreshPendingButton"
                        anchors.verticalCenter: parent.verticalCenter
                        enabled: card.vm.RefreshPendingTransfersCommand.CanExecute
                        onClicked: card.vm.RefreshPendingTransfersCommand.Execute(undefined)
                        ToolTip.visible: refreshButton.hovered
                        ToolTip.text: "Refresh pending transfers"
                        contentItem: Text {
                            text: "\u21BB"
                            textFormat: Text.PlainText
                            color: Theme.brushTextPrimary
                            font.weight: 700
                            font.pixelSize: 13
                            topPadding: 2
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                }
                Text {
                    objectName: "NoPendingNote"
                    Layout.fillWidth: true
                    visible: !card.vm.HasPendingSendTransfers
                    text: "No pending transfers ready to send."
                    textFormat: Text.PlainText
                    color: Theme.brushTextSecondary
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignHCenter
                }
                // The rows sit in a Column, not in the layout: a Repeater destroys its rows when the pending
                // list is loaded anew, and a layout resized before its next polish still arranges the items it
                // has lost. The old rows' objects may also be gone before those rows are.
                Column {
                    id: rows
                    Layout.fillWidth: true
                    visible: card.vm.HasPendingSendTransfers
                    topPadding: 2
                    bottomPadding: 2
                    spacing: 12
                    Repeater {
                        objectName: "PendingSendRows"
                        model: card.vm.PendingSendTransfers
                        delegate: Rectangle {
                            id: pendingRow
                            required property PendingTransferDisplay row
                            objectName: "PendingSendRow"
                            width: rows.width
                            radius: 6
                            color: "#20FFFFFF"
                            implicitHeight: rowLayout.implicitHeight + 12
                            RowLayout {
                                id: rowLayout
                                anchors.fill: parent
                                anchors.leftMargin: 10
                                anchors.rightMargin: 8
                                spacing: 0
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    Layout.alignment: Qt.AlignVCenter
                                    Layout.rightMargin: 8
                                    spacing: 2
                                    Text {
                                        Layout.fillWidth: true
                                        text: pendingRow.row?.Summary ?? ""
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        color: Theme.brushTextPrimary
                                        font.pixelSize: 12
                                        font.weight: 600
                                    }
                                    Text {
                                        Layout.fillWidth: true
                                        text: pendingRow.row?.Timestamp ?? ""
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        color: Theme.brushTextSecondary
                                        font.pixelSize: 11
                                    }
                                }
                                PrimaryButton {
                                    objectName: "PendingSendButton"
                                    Layout.leftMargin: 8
                                    text: "Send"
                                    fontPixelSize: 11
                                    leftPadding: 8
                                    rightPadding: 8
                                    topPadding: 3
                                    bottomPadding: 3
                                    enabled: card.vm.SendPendingTransferCommand.CanExecute
                                    onClicked: card.vm.SendPendingTransferCommand.Execute(pendingRow.row)
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
