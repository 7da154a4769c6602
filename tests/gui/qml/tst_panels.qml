import QtQuick
import QtTest
import Tallowick

// The main window shows exactly the panel of the state (two elements while waiting), and the room's
// Pause and Resume buttons only in their states; a panel once built is kept.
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
        for (let i = 0; i < panels.length; ++i)
            compare(isShown(findPanel(panels[i])), data.shown.indexOf(panels[i]) >= 0, panels[i])
        compare(isShown(findByName(root, "PauseButton")), data.pause === true)
        compare(isShown(findByName(root, "ResumeButton")), data.resume === true)
    }

    // A panel is built when it is first shown: one not built yet is not shown either.
    function isShown(item) {
        return item !== null && item.visible
    }

    // A panel of the window's content cell (each sits in a place of its own there), not an element of the
    // same name inside another panel; null while it is not built.
    function findPanel(name) {
        const places = findByName(test.window.contentItem, "ContentArea").children
        for (let i = 0; i < places.length; ++i) {
            const inside = places[i].children
            for (let j = 0; j < inside.length; ++j)
                if (inside[j].objectName === name)
                    return inside[j]
        }
        return null
    }

    // A panel once built stays, hidden, when the window moves on, and shows again when the state comes back.
    function test_panelsStayBuilt() {
        harness.goTo(AppState.Settings)
        test.window.vm = harness.vm
        const settings = findPanel("SettingsPanel")
        verify(isShown(settings))
        harness.goTo(AppState.About)
        test.window.vm = harness.vm
        verify(isShown(findPanel("AboutPanel")))
        verify(!settings.visible)
        harness.goTo(AppState.Settings)
        test.window.vm = harness.vm
        compare(findPanel("SettingsPanel"), settings)
        verify(settings.visible)
        verify(!findPanel("AboutPanel").visible)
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
