pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Tallowick

// The incoming-transfer dialog: a window over the main window, without a nested event loop. It shows
// the offer page by page and closes itself once its view model has a decision; closing it any other way
// rejects the offer. File names are plain text with invisible characters escaped by the list model.
Window {
    id: dialog
    objectName: "FileOfferDialog"
    required property FileOfferDialogViewModel dialogVm

    title: "Incoming Transfer"
    width: 550
    height: 450
    minimumWidth: 400
    // Modal in effect: the main window takes no input while the dialog is open (it disables itself), but
    // its close button still works, which the window system's modality would block.
    modality: Qt.NonModal
    flags: Qt.Dialog
    color: Theme.brushSurface1

    signal finished()

    onClosing: dialog.dialogVm.OnClosed()
    onVisibleChanged: {
        if (!dialog.visible)
            dialog.finished()
    }

    // The file list takes the height the other parts leave, and never less than a few rows: a long folder
    // or an error line makes the window taller when it opens instead of squeezing the list.
    readonly property int listRows: 5
    minimumHeight: Math.max(350, content.implicitHeight + 40)
    Component.onCompleted: {
        dialog.height = Math.max(dialog.height, content.implicitHeight + 40)
        dialog.dialogVm.CloseRequested.connect(dialog.close)
        dialog.dialogVm.ScrollToTopRequested.connect(filesList.positionViewAtBeginning)
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 20
        spacing: 0

        Text {
            objectName: "OfferMessage"
            Layout.fillWidth: true
            Layout.bottomMargin: 16
            text: dialog.dialogVm.Message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.weight: 600
            font.pixelSize: 14
            color: Theme.brushTextPrimary
        }

        GlassCard {
            objectName: "FilesCard"
            Layout.fillWidth: true
            Layout.fillHeight: true
            // Padding, title, the rows, the paging line.
            Layout.minimumHeight: dialog.dialogVm.HasFiles ? 24 + 23 + dialog.listRows * 28 + 16 + 36 : 0
            Layout.preferredHeight: Layout.minimumHeight
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            padding: 12
            opacity: dialog.dialogVm.HasFiles ? 1 : 0
            enabled: dialog.dialogVm.HasFiles

            ColumnLayout {
                anchors.fill: parent
                spacing: 0
                Text {
                    Layout.fillWidth: true
                    Layout.bottomMargin: 8
                    text: "Files in transfer"
                    textFormat: Text.PlainText
                    font.weight: 700
                    font.pixelSize: 12
                    color: Theme.brushTextSecondary
                    horizontalAlignment: Text.AlignHCenter
                }
                Rectangle {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    radius: 8
                    color: Theme.brushSurface2
                    ListView {
                        id: filesList
                        objectName: "FilesScrollViewer"
                        anchors.fill: parent
                        anchors.margins: 8
                        clip: true
                        model: dialog.dialogVm.DisplayedFiles
                        // The bar sits beside the rows: they end where it begins.
                        ScrollBar.vertical: ScrollBar {
                            id: filesBar
                            objectName: "FilesScrollBar"
                            policy: ScrollBar.AsNeeded
                        }
                        delegate: RowLayout {
                            id: fileRow
                            required property string relativePath
                            required property string formattedSize
                            objectName: "FileRow"
                            width: filesList.width - (filesBar.size < 1 ? filesBar.width + 4 : 0)
                            spacing: 0
                            Text {
                                objectName: "FileRowPath"
                                Layout.fillWidth: true
                                Layout.topMargin: 4
                                Layout.bottomMargin: 4
                                text: fileRow.relativePath
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.pixelSize: 12
                                color: Theme.brushTextPrimary
                            }
                            Text {
                                Layout.leftMargin: 8
                                text: fileRow.formattedSize
                                textFormat: Text.PlainText
                                font.pixelSize: 12
                                color: Theme.brushTextSecondary
                            }
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    GhostButton {
                        objectName: "PreviousButton"
                        text: "Previous"
                        fontPixelSize: 12
                        leftPadding: 8
                        rightPadding: 8
                        topPadding: 4
                        bottomPadding: 4
                        enabled: dialog.dialogVm.CanGoPrevious && dialog.dialogVm.PreviousPageCommand.CanExecute
                        onClicked: dialog.dialogVm.PreviousPageCommand.Execute(undefined)
                    }
                    Text {
                        objectName: "PageIndicator"
                        Layout.fillWidth: true
                        text: dialog.dialogVm.CurrentPage + " of " + dialog.dialogVm.TotalPages
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: Theme.brushTextSecondary
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    GhostButton {
                        objectName: "NextButton"
                        text: "Next"
                        fontPixelSize: 12
                        leftPadding: 8
                        rightPadding: 8
                        topPadding: 4
                        bottomPadding: 4
                        enabled: dialog.dialogVm.CanGoNext && dialog.dialogVm.NextPageCommand.CanExecute
                        onClicked: dialog.dialogVm.NextPageCommand.Execute(undefined)
                    }
                }
            }
        }

        GlassCard {
            Layout.fillWidth: true
            Layout.topMargin: 16
            Layout.bottomMargin: 16
            implicitHeight: saveColumn.implicitHeight + 32
            ColumnLayout {
                id: saveColumn
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 10
                Text {
                    Layout.fillWidth: true
                    text: "Save to folder"
                    textFormat: Text.PlainText
                    font.weight: 700
                    font.pixelSize: 12
                    color: Theme.brushTextSecondary
                    horizontalAlignment: Text.AlignHCenter
                }
                Rectangle {
                    Layout.fillWidth: true
                    radius: 8
                    color: Theme.brushSurface2
                    implicitHeight: savePath.implicitHeight + 12
                    TextEdit {
                        id: savePath
                        objectName: "SavePathText"
                        anchors.fill: parent
                        anchors.leftMargin: 10
                        anchors.rightMargin: 10
                        text: dialog.dialogVm.SavePath
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        horizontalAlignment: TextEdit.AlignHCenter
                        verticalAlignment: TextEdit.AlignVCenter
                        font.weight: 600
                        font.pixelSize: 13
                        color: Theme.brushAccent
                    }
                }
                GhostButton {
                    objectName: "ChangeFolderButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Change Folder"
                    enabled: dialog.dialogVm.CanChangePath && dialog.dialogVm.SelectFolderCommand.CanExecute
                    onClicked: dialog.dialogVm.SelectFolderCommand.Execute(dialog)
                }
            }
        }

        Text {
            objectName: "ErrorText"
            Layout.fillWidth: true
            Layout.bottomMargin: 16
            visible: dialog.dialogVm.ErrorText.trim().length > 0
            text: dialog.dialogVm.ErrorText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.brushDanger
            font.weight: 600
            horizontalAlignment: Text.AlignHCenter
        }

        Row {
            Layout.alignment: Qt.AlignHCenter
            spacing: 14
            DangerButton {
                objectName: "RejectButton"
                text: "Reject"
                enabled: dialog.dialogVm.RejectCommand.CanExecute
                onClicked: dialog.dialogVm.RejectCommand.Execute(undefined)
            }
            PrimaryButton {
                objectName: "AcceptButton"
                text: "Accept"
                enabled: dialog.dialogVm.AcceptCommand.CanExecute
                onClicked: dialog.dialogVm.AcceptCommand.Execute(undefined)
            }
        }
    }
}
