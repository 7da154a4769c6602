pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick

// The drop zone card: files and folders dropped here or picked with the two pickers are staged as chips;
// Clear empties the list, Send sends it as one batch. Only local files and folders are staged from a drop.
GlassCard {
    id: card
    required property MainWindowViewModel vm

    borderColor: Theme.brushAccent
    borderWidth: 2

    DropArea {
        id: dropArea
        objectName: "DropZone"
        anchors.fill: parent
        anchors.margins: -card.padding
        keys: ["text/uri-list"]
        onEntered: (drag) => {
            drag.accepted = drag.hasUrls
            if (drag.hasUrls)
                drag.action = Qt.CopyAction
        }
        onDropped: (drop) => {
            if (!drop.hasUrls)
                return
            const paths = DroppedUrls.localPaths(drop.urls)
            drop.acceptProposedAction()
            if (paths.length > 0)
                card.vm.AddStagedItems(paths)
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Text {
                objectName: "EmptyHint"
                anchors.fill: parent
                visible: card.vm.StagedItems.Count === 0
                text: "Drag & drop files or folders here"
                textFormat: Text.PlainText
                font.weight: 700
                font.pixelSize: 14
                color: Theme.brushTextSecondary
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.Wrap
            }

            ListView {
                id: chips
                objectName: "StagedList"
                anchors.fill: parent
                visible: card.vm.StagedItems.Count !== 0
                clip: true
                spacing: 4
                model: card.vm.StagedItems
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: Rectangle {
                    id: chip
                    required property string path
                    objectName: "StagedChip"
                    width: chips.width
                    implicitHeight: chipRow.implicitHeight + 12
                    radius: 6
                    color: "#20FFFFFF"
                    RowLayout {
                        id: chipRow
                        anchors.fill: parent
                        anchors.leftMargin: 10
                        anchors.rightMargin: 6
                        spacing: 6
                        Text {
                            objectName: "StagedPath"
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                            text: chip.path
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.brushTextPrimary
                            font.weight: 600
                            font.pixelSize: 12
                        }
                        IconButton {
                            objectName: "RemoveStagedButton"
                            Layout.alignment: Qt.AlignVCenter
                            enabled: !card.vm.IsTransferInitiated && card.vm.RemoveStagedItemCommand.CanExecute
                            onClicked: card.vm.RemoveStagedItemCommand.Execute(chip.path)
                            contentItem: Item {
                                implicitWidth: 8
                                implicitHeight: 8
                                VectorIcon {
                                    anchors.centerIn: parent
                                    width: 8
                                    height: 8
                                    viewSize: 8
                                    strokeColor: Theme.brushTextSecondary
                                    strokeWidth: 1.5
                                    path: "M0,0 L8,8 M8,0 L0,8"
                                }
                            }
                            HoverHandler { cursorShape: Qt.PointingHandCursor }
                        }
                    }
                }
            }
        }

        Flow {
            objectName: "DropZoneButtons"
            // Centred: as wide as the four buttons on one line, narrower (wrapping) when the card is.
            Layout.preferredWidth: Math.min(card.width - 2 * card.padding,
                                            browseFiles.implicitWidth + browseFolders.implicitWidth
                                            + clearButton.implicitWidth + sendButton.implicitWidth + 3 * 8)
            Layout.topMargin: 10
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            OutlineButton {
                id: browseFiles
                objectName: "BrowseFilesButton"
                text: "Browse Files"
                enabled: !card.vm.IsTransferInitiated && card.vm.BrowseFilesCommand.CanExecute
                onClicked: card.vm.BrowseFilesCommand.Execute(undefined)
            }
            OutlineButton {
                id: browseFolders
                objectName: "BrowseFoldersButton"
                text: "Browse Folders"
                enabled: !card.vm.IsTransferInitiated && card.vm.BrowseFoldersCommand.CanExecute
                onClicked: card.vm.BrowseFoldersCommand.Execute(undefined)
            }
            GhostButton {
                id: clearButton
                objectName: "ClearButton"
                text: "Clear"
                visible: true
                enabled: !card.vm.IsTransferInitiated && card.vm.ClearStagedItemsCommand.CanExecute
                onClicked: card.vm.ClearStagedItemsCommand.Execute(undefined)
            }
            PrimaryButton {
                id: sendButton
                objectName: "SendButton"
                text: "Send"
                enabled: card.vm.CanSend && card.vm.SendFilesCommand.CanExecute
                onClicked: card.vm.SendFilesCommand.Execute(undefined)
            }
        }
    }
}
