import QtQuick
import QtTest
import Tallowick

// The program opens the main window before its content is built: the content's types load in the
// background and the content is built once they are. A message box asked for meanwhile opens with it; a
// window destroyed meanwhile is left alone. (This file's engine has not loaded the content's types before.)
TestCase {
    id: test
    name: "BackgroundContent"
    when: windowShown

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

    function test_contentArrivesWithTheMessageBoxAskedMeanwhile() {
        harness.reset(true)
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/MainWindow.qml")
        const properties = { vm: harness.vm, ui: harness.ui, progressive: true }
        const gone = component.createObject(null, properties)
        const window = component.createObject(null, properties)
        verify(gone.content === null && window.content === null, "the content's types are still loading")
        gone.destroy()
        harness.askMessageBox("Saved", "The limits are saved.")

        tryVerify(() => window.content !== null)
        const overlay = findByName(window.contentItem, "MessageBoxOverlay")
        verify(overlay.visible)
        compare(findByName(overlay, "MessageBoxTitle").text, "Saved")
        const lobby = findByName(window.contentItem, "LobbyPanel")
        verify(lobby !== null && lobby.visible)
        // The content follows the window's view model.
        harness.goTo(AppState.Settings)
        window.vm = harness.vm
        verify(findByName(window.contentItem, "SettingsPanel").visible)

        mouseClick(findByName(overlay, "MessageBoxOk"))
        tryVerify(() => {
            harness.drain()
            return harness.messageBoxAnswer() === 1
        })
        verify(!overlay.visible)
        window.close()
        window.destroy()
    }
}
