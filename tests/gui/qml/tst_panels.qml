import QtQuick
import QtTest
import Tallowick

// The main window shows exactly the panel of the state (two elements while waiting), and the room's
// Pause and Resume buttons only in their states.
TestCase {
    id: test
    name: "Panels"
    when: windowShown

    property var window: null

    function init() {
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/MainWindow.qml")
        test.window = component.createObject(null, { vm: harness.vm, ui: harness.ui })
    }
    function cleanup() {
        test.window.close()
        test.window.destroy()
        test.window = null
    }

    function findByName(item, name) {
        if (item.objectName === name)
            return item
        const children = item.children !== undefined ? item.children : []
        for (let i = 0; i < children.length; ++i) {
            const found = findByName(children[i], name)
            if (found)
                return found
        }
        return null
    }

    readonly property var panels: ["EulaCard", "LobbyPanel", "WaitingCard", "SleepBadge", "RoomView",
                                   "TwoFactorCard", "AccountCard", "SettingsPanel", "AboutPanel"]

    function test_panelPerState_data() {
        return [
            { tag: "Eula", state: AppState.Eula, shown: ["EulaCard"] },
            { tag: "Lobby", state: AppState.Lobby, shown: ["LobbyPanel"] },
            { tag: "InRoom_Idle", state: AppState.InRoom_Idle, shown: ["RoomView"] },
            { tag: "InRoom_Gathering", state: AppState.InRoom_Gathering, shown: ["RoomView"] },
            { tag: "InRoom_Negotiating", state: AppState.InRoom_Negotiating, shown: ["RoomView"] },
            { tag: "InRoom_Transferring", state: AppState.InRoom_Transferring, shown: ["RoomView"], pause: true },
            { tag: "InRoom_Paused", state: AppState.InRoom_Paused, shown: ["RoomView"], resume: true },
            { tag: "WaitingForConnection", state: AppState.WaitingForConnection, shown: ["WaitingCard", "SleepBadge"] },
            { tag: "Account", state: AppState.Account, shown: ["AccountCard"] },
            { tag: "TwoFactorVerification", state: AppState.TwoFactorVerification, shown: ["TwoFactorCard"] },
            { tag: "Settings", state: AppState.Settings, shown: ["SettingsPanel"] },
            { tag: "About", state: AppState.About, shown: ["AboutPanel"] },
        ]
    }

    function test_panelPerState(data) {
        harness.goTo(data.state)
        // The window binds to the harness's new view model.
        test.window.vm = harness.vm
        compare(harness.vm.State, data.state)
        const root = test.window.contentItem
        for (let i = 0; i < panels.length; ++i) {
            const panel = findByName(root, panels[i])
            verify(panel !== null, panels[i])
            compare(panel.visible, data.shown.indexOf(panels[i]) >= 0, panels[i])
        }
        const pause = findByName(root, "PauseButton")
        const resume = findByName(root, "ResumeButton")
        compare(pause.visible, data.pause === true)
        compare(resume.visible, data.resume === true)
    }

    function test_bannerShowsAndDismisses() {
        harness.goTo(AppState.Lobby)
        test.window.vm = harness.vm
        const bar = findByName(test.window.contentItem, "AlertBar")
        verify(!bar.visible)
        harness.showBanner("Connection Error", "The room has expired.", NotificationType.Error)
        verify(bar.visible)
        compare(findByName(bar, "AlertTitle").text, "Connection Error")
        const d = findByName(bar, "AlertDismiss")
        const img = grabImage(d)
        let dark = 0
        for (let x = 0; x < d.width; ++x) for (let y = 0; y < d.height; ++y) if (img.red(x, y) < 150) ++dark
        // The ✕ is drawn (dark on the coloured bar), not squeezed away by the button's padding.
        verify(dark > 5, "dark pixels of the dismiss glyph: " + dark)
        mouseClick(findByName(bar, "AlertDismiss"))
        tryVerify(() => !bar.visible)
    }

    function test_updateBannerOnlyWithAStagedUpdate() {
        harness.setUpdateAvailable(false)
        test.window.vm = harness.vm
        verify(!findByName(test.window.contentItem, "UpdateBanner").visible)
        harness.setUpdateAvailable(true)
        test.window.vm = harness.vm
        verify(findByName(test.window.contentItem, "UpdateBanner").visible)
    }
}
