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
                    implicitHeight: preview.height + 20
                    // Four runs as plain text pieces (word by word, so that the lines wrap and centre):
                    // italic secondary text, the download address and the code in bold accent.
                    Column {
                        id: preview
                        objectName: "InvitePreview"
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 10
                        readonly property string text: panel.vm.InvitePreview
                        Repeater {
                            model: panel.previewLines(preview.width)
                            delegate: Row {
                                id: line
                                required property var modelData
                                anchors.horizontalCenter: parent.horizontalCenter
                                Repeater {
                                    model: line.modelData
                                    delegate: Text {
                                        required property var modelData
                                        text: modelData.text
                                        textFormat: Text.PlainText
                                        font.pixelSize: 12
                                        font.italic: !modelData.strong
                                        font.weight: modelData.strong ? 700 : 400
                                        color: modelData.strong ? Theme.brushAccent : Theme.brushTextSecondary
                                    }
                                }
                            }
                        }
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
    FontMetrics {
        id: plainMetrics
        font.pixelSize: 12
        font.italic: true
    }
    FontMetrics {
        id: strongMetrics
        font.pixelSize: 12
        font.weight: 700
    }
    // The preview's pieces grouped into lines that fit the width: [[{text, strong}, ...], ...].
    function previewLines(width: real): var {
        const runs = [
            { text: "Join my Tallowick session! Download the app at ", strong: false },
            { text: panel.downloadAddress, strong: true },
            { text: " and enter my code: ", strong: false },
            { text: panel.vm.RoomCode, strong: true }
        ]
        const lines = [[]]
        let used = 0
        for (const run of runs) {
            for (const word of run.text.split(/(?<= )/)) {
                if (word.length === 0)
                    continue
                const w = (run.strong ? strongMetrics : plainMetrics).advanceWidth(word)
                if (used > 0 && used + w > width && width > 0) {
                    lines.push([])
                    used = 0
                }
                lines[lines.length - 1].push({ text: word, strong: run.strong })
                used += w
            }
        }
        return lines
    }
}
