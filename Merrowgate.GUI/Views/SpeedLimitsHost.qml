import QtQuick
import Tallowick

// Opens the speed-limits window when the view model asks for it (a modal request of the window services
// for ModalWindow::SpeedLimits), over the owner window, and answers the request when the window has closed.
Item {
    id: host

    required property MainWindowViewModel vm
    // The window services whose requests it answers and the window it opens over (both set by the main window).
    property UiServices ui: null
    property Window owner: null

    readonly property int speedLimitsWindow: 0

    function open(id: int, kind: int): void {
        if (kind !== host.speedLimitsWindow)
            return
        // Its type is loaded the first time it is asked for, not when the main window opens.
        const component = Qt.createComponent("SpeedLimitsWindow.qml")
        const opened = component.createObject(host, { vm: host.vm, transientParent: host.owner })
        if (!opened) {
            console.error("SpeedLimitsWindow.qml: " + component.errorString())
            host.ui.CompleteModal(id)
            return
        }
        host.show(id, opened)
    }
    function show(id: int, opened: var): void {
        opened.closing.connect(() => {
            host.ui.CompleteModal(id)
            opened.destroy()
        })
        opened.show()
    }

    Component.onCompleted: {
        if (host.ui)
            host.ui.ModalRequested.connect(host.open)
    }
    Component.onDestruction: {
        if (host.ui)
            host.ui.ModalRequested.disconnect(host.open)
    }
}
