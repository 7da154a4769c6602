import QtQuick
import QtQuick.Window
import QtTest
import Tallowick

// The room's transfer views offscreen: drops on the drop zone (real drag-and-drop events), the transfer
// card in its states, the incoming-transfer dialog's pages and buttons, and file names as plain text.
TestCase {
    id: test
    name: "TransferViews"
    when: windowShown
    width: 1000
    height: 560

    property var roomWindow: null

    Component {
        id: windowComponent
        Window {
            width: 1000
            height: 560
            visible: true
            color: Theme.brushBase
        }
    }

    function cleanup() {
        if (test.roomWindow) {
            test.roomWindow.destroy()
            test.roomWindow = null
        }
    }

    function makeRoom() {
        transfers.enterRoom()
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/RoomView.qml")
        verify(component.status === Component.Ready, component.errorString())
        test.roomWindow = windowComponent.createObject(null)
        const room = component.createObject(test.roomWindow.contentItem, { vm: transfers.vm, width: 1000, height: 560 })
        verify(room !== null)
        waitForRendering(room)
        return room
    }

    function fileUrl(path) { return "file://" + path }
    function stagedAt(row) {
        const rows = transfers.vm.StagedItems
        return rows.data(rows.index(row, 0), Qt.UserRole + 1)
    }

    function test_dropStagesLocalFilesOnly() {
        const room = makeRoom()
        const zone = findChild(room, "DropZone")
        verify(zone !== null)
        const a = transfers.makeFile("drop/a.txt", 3)
        const b = transfers.makeFile("drop/b.txt", 4)
        compare(findChild(room, "EmptyHint").visible, true)
        compare(findChild(room, "SendButton").enabled, false)

        transfers.drop(zone, [fileUrl(a), fileUrl(b)], "")
        compare(transfers.vm.StagedItems.Count, 2)
        compare(stagedAt(0), a)
        compare(findChild(room, "EmptyHint").visible, false)
        compare(findChild(room, "StagedList").visible, true)
        compare(findChild(room, "SendButton").enabled, true)

        // A web address and a remote share are left out; the local folder is staged.
        const folder = transfers.makeFolder("drop/folder")
        transfers.drop(zone, ["https://example.com/c.txt", "file://otherhost/share/d.txt", fileUrl(folder)], "")
        compare(transfers.vm.StagedItems.Count, 3)
        compare(stagedAt(2), folder)

        // Text only: nothing.
        transfers.drop(zone, [], "/etc/passwd")
        compare(transfers.vm.StagedItems.Count, 3)
    }

    function test_stagedChipsShowPathsAsPlainText() {
        const room = makeRoom()
        const odd = transfers.makeFile("<b>bold</b>.txt", 1)
        transfers.vm.AddStagedItems([odd])
        waitForRendering(room)
        const path = findChild(room, "StagedPath")
        verify(path !== null)
        compare(path.textFormat, Text.PlainText)
        compare(path.text, odd)
    }

    // The room's pending sends are loaded anew and the room is resized before it is drawn again: the rows a
    // load lets go of must neither be read once their objects are gone nor be arranged once they are deleted.
    function test_pendingSendsLoadedAgainThenResized_data() {
        return [
            { tag: "narrower", width: 860 },
            { tag: "wider", width: 1000 },
        ]
    }

    function test_pendingSendsLoadedAgainThenResized(data) {
        const room = makeRoom()
        transfers.addPendingSend("p1", [transfers.makeFile("p/report.pdf", 1)])
        transfers.addPendingSend("p2", [transfers.makeFile("p/notes.txt", 1)])
        waitForRendering(room)
        verify(findChild(room, "PendingSendRow") !== null)
        room.width = 940
        waitForRendering(room)
        transfers.vm.RefreshPendingTransfersCommand.Execute(undefined)
        tryVerify(() => !transfers.vm.RefreshPendingTransfersCommand.IsRunning)
        wait(0) // the old rows and their objects are deleted now, before the next polish
        room.width = data.width
        waitForRendering(room)
        const row = findChild(room, "PendingSendRow")
        verify(row !== null && row.row !== null)
        verify(row.width > 0 && row.width < data.width, "row width " + row.width)
        verify(row.row.Summary.length > 0)
    }

    function test_transferCardStates() {
        const room = makeRoom()
        // Idle: ready to receive, the pending sends (none yet).
        compare(findChild(room, "ReceiveNotice").visible, true)
        compare(findChild(room, "PendingSendGroup").visible, true)
        compare(findChild(room, "NoPendingNote").visible, true)
        compare(findChild(room, "ProgressGroup").visible, false)
        compare(findChild(room, "CompleteBox").visible, false)

        transfers.addPendingSend("p1", [transfers.makeFile("p/report.pdf", 1)])
        waitForRendering(room)
        compare(findChild(room, "NoPendingNote").visible, false)
        verify(findChild(room, "PendingSendRow") !== null)

        // Sending: gathering, then the offer waits.
        transfers.vm.AddStagedItems([transfers.makeFile("s/a.bin", 5)])
        transfers.sendFilesNow()
        compare(transfers.vm.State, AppState.InRoom_Gathering)
        compare(findChild(room, "SendingIndicator").visible, true)
        compare(findChild(room, "StatusText").text, "Gathering files...")
        compare(findChild(room, "CancelOfferButton").visible, true)
        compare(findChild(room, "ReceiveNotice").visible, false)
        compare(findChild(room, "PendingSendGroup").visible, false)
        compare(findChild(room, "SendButton").enabled, false)
        compare(findChild(room, "BrowseFilesButton").enabled, false)
        transfers.peerTransition(2, 2) // Negotiating by OfferSent
        compare(findChild(room, "StatusText").text, "Waiting for peer to accept transfer...")

        // Transferring with progress.
        transfers.peerTransition(3, 4) // Transferring by Accept
        transfers.progress(500, 1000, 0)
        compare(transfers.vm.State, AppState.InRoom_Transferring)
        compare(findChild(room, "ProgressGroup").visible, true)
        compare(findChild(room, "PauseButton").visible, true)
        compare(findChild(room, "ResumeButton").visible, false)
        compare(findChild(room, "IndeterminateBar").visible, false)
        compare(findChild(room, "ProgressBar").value, 50)
        compare(findChild(room, "EndSessionButton").enabled, false)

        // Paused by the peer: Resume shown but disabled, Cancel usable.
        transfers.setPauseInitiator(2)
        transfers.peerTransition(4, 7) // Paused by Pause
        compare(findChild(room, "PauseButton").visible, false)
        compare(findChild(room, "ResumeButton").visible, true)
        compare(findChild(room, "ResumeButton").enabled, false)
        compare(findChild(room, "CancelButton").enabled, true)
        compare(findChild(room, "StatusText").text, "Transfer paused by peer.")

        // Finished: the outcome box, no "Open Received Item" for a batch this side sent.
        transfers.peerTransition(3, 8) // Transferring by Resume
        transfers.peerTransition(5, 9) // Completed by Finish
        transfers.outcome(5)
        waitForRendering(room)
        compare(transfers.vm.State, AppState.InRoom_Idle)
        compare(findChild(room, "CompleteBox").visible, true)
        compare(findChild(room, "OutcomeText").text, "Transfer completed successfully.")
        compare(findChild(room, "OpenReceivedButton").visible, false)
        compare(findChild(room, "EndSessionButton").enabled, true)
        // A received item can be shown.
        transfers.received("/tmp/received.bin")
        compare(findChild(room, "OpenReceivedButton").visible, true)
    }

    function makeDialog(names, calculating) {
        const dialogVm = transfers.offerDialog(names, calculating)
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/FileOfferDialog.qml")
        verify(component.status === Component.Ready, component.errorString())
        const dialog = component.createObject(null, { dialogVm: dialogVm })
        verify(dialog !== null)
        dialog.show()
        waitForRendering(dialog.contentItem)
        return dialog
    }

    function test_offerDialogPagesAndButtons() {
        let names = []
        for (let i = 0; i < 120; ++i)
            names.push("f" + (1000 + i) + ".bin")
        const dialog = makeDialog(names, false)
        const root = dialog.contentItem
        compare(findChild(root, "PageIndicator").text, "1 of 3")
        compare(findChild(root, "PreviousButton").enabled, false)
        compare(findChild(root, "NextButton").enabled, true)
        compare(findChild(root, "AcceptButton").enabled, true)
        compare(findChild(root, "OfferMessage").text, "Incoming batch: 120 files (1.17 KB)")
        mouseClick(findChild(root, "NextButton"))
        compare(findChild(root, "PageIndicator").text, "2 of 3")
        mouseClick(findChild(root, "NextButton"))
        compare(findChild(root, "PageIndicator").text, "3 of 3")
        compare(findChild(root, "NextButton").enabled, false)
        compare(findChild(root, "FilesScrollViewer").count, 20)
        // Reject closes the window with the rejection.
        mouseClick(findChild(root, "RejectButton"))
        tryCompare(dialog, "visible", false)
        dialog.destroy()
    }

    function test_offerDialogWhileCounting() {
        const dialog = makeDialog(["a.bin"], true)
        const root = dialog.contentItem
        compare(findChild(root, "AcceptButton").enabled, false)
        compare(findChild(root, "ChangeFolderButton").enabled, false)
        compare(findChild(root, "ErrorText").visible, false)
        dialog.close()
        dialog.destroy()
    }

    function test_offerDialogNamesArePlainAndEscaped() {
        const dialog = makeDialog(["invoice\u202Efdp.exe", "<b>bold</b>.txt"], false)
        const root = dialog.contentItem
        const list = findChild(root, "FilesScrollViewer")
        verify(list !== null)
        tryCompare(list, "count", 2)
        let texts = []
        for (let i = 0; i < list.contentItem.children.length; ++i) {
            const row = list.contentItem.children[i]
            const path = findChild(row, "FileRowPath")
            if (path !== null) {
                compare(path.textFormat, Text.PlainText)
                texts.push(path.text)
            }
        }
        verify(texts.indexOf("invoice<U+202E>fdp.exe") >= 0, texts.join(" | "))
        verify(texts.indexOf("<b>bold</b>.txt") >= 0, texts.join(" | "))
        dialog.close()
        dialog.destroy()
    }
}
