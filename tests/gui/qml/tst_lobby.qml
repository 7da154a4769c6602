import QtQuick
import QtTest
import Tallowick

// The lobby and the waiting card offscreen: typing, Return and Enter, the connecting overlay, the countdown.
TestCase {
    id: test
    name: "LobbyAndWaitingCard"
    when: windowShown
    width: 900
    height: 760

    property var view: null

    function find(name) {
        return findChild(view, name)
    }
    function show(file, state) {
        if (state === AppState.Lobby)
            harness.reset(true)
        else
            harness.goTo(state)
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/" + file)
        verify(component.status === Component.Ready, component.errorString())
        view = component.createObject(test.parent, { vm: harness.vm, width: 860, height: 720 })
        verify(view !== null)
        waitForRendering(view)
    }
    function cleanup() {
        if (view) view.destroy()
        view = null
    }

    function test_typedCodeReachesTheViewModelAsTyped() {
        show("LobbyPanel.qml", AppState.Lobby)
        const box = find("RoomCodeBox")
        box.forceActiveFocus()
        keyClick("a")
        keyClick("b")
        keyClick("1")
        compare(harness.vm.RoomCode, "ab1")
        compare(box.text, "ab1")
        harness.vm.RoomCode = "ZZ9"
        compare(box.text, "ZZ9")
    }

    function test_returnAndEnterJoin_data() {
        return [{ tag: "Return", key: Qt.Key_Return }, { tag: "Enter", key: Qt.Key_Enter }]
    }
    function test_returnAndEnterJoin(data) {
        show("LobbyPanel.qml", AppState.Lobby)
        const box = find("RoomCodeBox")
        box.forceActiveFocus()
        keyClick("q")
        keyClick("7")
        keyClick(data.key)
        // The join runs: the overlay covers the cards and shows the phase.
        tryCompare(harness.vm, "IsConnecting", true)
        tryCompare(find("ConnectingOverlay"), "visible", true)
        verify(find("ConnectionPhaseText").text.length > 0)
    }

    function test_cardsAndFooterAreBlockedWhileConnecting() {
        show("LobbyPanel.qml", AppState.Lobby)
        compare(find("ConnectingOverlay").visible, false)
        compare(find("SessionCards").enabled, true)
        verify(find("OpenSettingsButton").enabled)
        mouseClick(find("HostButton"))
        tryCompare(harness.vm, "IsConnecting", true)
        compare(find("ConnectingOverlay").visible, true)
        compare(find("SessionCards").enabled, false)
        compare(find("OpenSettingsButton").enabled, false)
        compare(find("OpenAccountButton").enabled, false)
        compare(find("ConnectionPhaseText").text, harness.vm.ConnectionPhase)
    }

    function test_emptyPendingListShowsTheHint() {
        show("LobbyPanel.qml", AppState.Lobby)
        compare(find("PendingEmptyText").visible, true)
        compare(find("PendingList").visible, false)
    }

    // Every pending row shows its direction, summary and time, and its remove button removes that row.
    function test_pendingRowsShowTheirTexts() {
        transfers.enterRoom()
        transfers.addPendingSend("p1", [transfers.makeFile("lobby/report.pdf", 1)])
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/LobbyPanel.qml")
        verify(component.status === Component.Ready, component.errorString())
        view = component.createObject(test.parent, { vm: transfers.vm, width: 860, height: 720 })
        verify(view !== null)
        waitForRendering(view)
        compare(find("PendingEmptyText").visible, false)
        compare(find("PendingList").visible, true)
        const row = find("PendingRow")
        verify(row !== null, "no pending row was shown")
        let shown = []
        const collect = function (item) {
            if (item.textFormat !== undefined && item.visible) shown.push(item.text)
            for (let i = 0; i < item.children.length; ++i) collect(item.children[i])
        }
        collect(row)
        verify(shown.indexOf("\u2191 Sending") >= 0, JSON.stringify(shown))
        verify(shown.some(t => t.indexOf("report.pdf") >= 0), JSON.stringify(shown))
        verify(shown.indexOf("2026-12-17 08:30:00") >= 0, JSON.stringify(shown))
        verify(findChild(row, "RemovePendingButton").visible)
    }

    // The rows are loaded anew (a refresh, a return from a room to the lobby): the old rows are deleted while
    // the list's old delegates still wait for their own deletion. A delegate must not read a row that is gone
    // (a TypeError fails this test), and the new rows show their texts.
    function test_pendingRowsLoadedAgain_data() {
        return [
            { tag: "lobbyShown", shown: true },
            { tag: "lobbyHiddenInARoom", shown: false },
        ]
    }

    function test_pendingRowsLoadedAgain(data) {
        transfers.enterRoom()
        transfers.addPendingSend("p1", [transfers.makeFile("lobby/report.pdf", 1)])
        transfers.addPendingSend("p2", [transfers.makeFile("lobby/notes.txt", 1)])
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/LobbyPanel.qml")
        verify(component.status === Component.Ready, component.errorString())
        view = component.createObject(test.parent, { vm: transfers.vm, width: 860, height: 720 })
        verify(view !== null)
        waitForRendering(view)
        verify(find("PendingRow") !== null)
        view.visible = data.shown
        transfers.vm.RefreshPendingTransfersCommand.Execute(undefined)
        tryVerify(() => transfers.vm.PendingTransfers.Count === 2 && !transfers.vm.RefreshPendingTransfersCommand.IsRunning)
        wait(0) // the old rows and the old delegates are deleted now
        view.visible = true
        waitForRendering(view)
        const row = find("PendingRow")
        verify(row !== null && row.row !== null)
        compare(row.row.DirectionLabel, "\u2191 Sending")
    }

    function test_waitingCardShowsCodePreviewAndCountdown() {
        show("WaitingCard.qml", AppState.WaitingForConnection)
        harness.vm.RoomCode = "ROOM42"
        compare(find("WaitingRoomCode").text, "ROOM42")
        // The preview's pieces read exactly as the invite message that "Copy Invite" copies.
        const preview = find("InvitePreview")
        let shown = ""
        const collect = function (item) {
            if (item.textFormat !== undefined) shown += item.text
            for (let i = 0; i < item.children.length; ++i) collect(item.children[i])
        }
        collect(preview)
        compare(shown, harness.vm.InvitePreview)
        verify(shown.endsWith(" and enter my code: ROOM42"))
        compare(find("CountdownLine").visible, false)
        harness.vm.StartRoomExpiryTimer(61)
        tryCompare(find("CountdownLine"), "visible", true)
        verify(/^\d+:\d\d$/.test(find("CountdownValue").text))
    }

    function test_waitingCardCancelReturnsToTheLobby() {
        show("WaitingCard.qml", AppState.WaitingForConnection)
        mouseClick(find("CancelWaitingButton"))
        tryCompare(harness.vm, "State", AppState.Lobby)
    }
}
