import QtQuick
import QtQuick.Window
import Tallowick

// The main window: its background (two waves) and, over it, its content (WindowContent.qml: the panels,
// the alert bar, the toasts and the message box). The window hands its toast host to the view model once it
// has opened and disposes it when it closes; it opens the pickers and the offer dialog as their own windows.
//
// The window itself needs no Qt Quick Controls. The program opens it with its background while the content's
// types (the controls among them) load in the background, and builds the content once they are loaded; the
// tests build it with the window (progressive off).
Window {
    id: window

    required property MainWindowViewModel vm
    required property UiServices ui

    title: "Tallowick"
    width: 1000
    height: 580
    minimumWidth: 820
    minimumHeight: 520
    visible: true
    color: Theme.brushBase

    property bool opened: false
    // Whether the content's types load in the background (set by the program when it builds the window).
    property bool progressive: false

    onFrameSwapped: {
        if (window.opened)
            return
        window.opened = true
        window.vm.AttachToastHost(toasts)
        window.vm.StartQuicSupportCheck()
    }
    onClosing: {
        if (window.offerDialog)
            window.offerDialog.close()
        window.vm.Dispose()
    }

    // The toast host: at most four toasts at a time (the queue's default), bottom right.
    ToastQueue {
        id: toasts
    }

    // The speed-limits window, opened over this window when the view model asks for it.
    SpeedLimitsHost {
        vm: window.vm
        ui: window.ui
        owner: window
    }

    Item {
        id: root
        anchors.fill: parent
        enabled: window.offerDialog === null

        BackgroundWaves {
            z: 0
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
        }
    }

    // The content, once built. Its type is not named here: naming it would load its types with the window's.
    property var content: null
    readonly property bool contentReady: window.content !== null

    function buildContent(component: Component): void {
        const made = component.createObject(root, { vm: window.vm, ui: window.ui, toasts: toasts, z: 1 }) as Item
        if (!made) {
            console.error("WindowContent.qml: " + component.errorString())
            return
        }
        made.anchors.fill = root
        window.content = made
        window.content.vm = Qt.binding(() => window.vm)
        // Message boxes asked for while the content was loading.
        for (const box of window.queuedBoxes.splice(0))
            window.content.openMessageBox(box.id, box.title, box.text, box.icon, box.buttons)
    }

    // A message box goes to the content; one asked for before the content is loaded waits for it.
    property var queuedBoxes: []

    function openMessageBox(id: int, title: string, text: string, icon: int, buttons: int): void {
        if (window.content)
            window.content.openMessageBox(id, title, text, icon, buttons)
        else
            window.queuedBoxes.push({ id: id, title: title, text: text, icon: icon, buttons: buttons })
    }

    // A click into this window while the offer dialog is open brings the dialog to the front.
    MouseArea {
        objectName: "OfferDialogShield"
        anchors.fill: parent
        z: 1000
        visible: window.offerDialog !== null
        acceptedButtons: Qt.AllButtons
        onPressed: {
            window.offerDialog.raise()
            window.offerDialog.requestActivate()
        }
    }

    // The pickers: one window per request of the window services, over the window that asked (the main
    // window or the offer dialog); a withdrawn request (its owner closed) closes its picker.
    property var pickers: ({})

    function openPicker(id: int, title: string, mode: int, startFolder: string, owner: Window): void {
        const opened = window.create("PickerWindow.qml", {
            ui: window.ui, requestId: id, mode: mode, pickTitle: title, startFolder: startFolder,
            owner: owner, nativeChooser: window.ui.NativePickers
        })
        if (!opened) {
            window.ui.CompletePick(id, [])
            return
        }
        window.pickers[id] = opened
        opened.Component.destruction.connect(() => delete window.pickers[id])
        opened.start()
    }
    function withdrawPicker(id: int): void {
        const opened = window.pickers[id]
        if (opened)
            opened.withdraw()
    }

    // A window of this module (a picker, the offer dialog), made when it is first asked for: the types of
    // the windows the person may never open are not loaded at start.
    function create(file: string, properties: var): var {
        const component = Qt.createComponent(file)
        const made = component.createObject(window, properties)
        if (!made)
            console.error(file + ": " + component.errorString())
        return made
    }

    // The incoming-offer dialog: a modal window of its own; the flow that asked for it awaits its closing.
    // While it is open this window takes no input (the dialog stays over it), but it can still be closed:
    // closing it rejects the offer and ends the program as any other close does.
    property Window offerDialog: null

    function openModal(id: int, kind: int, viewModel: QtObject) {
        if (kind !== 1) // only the offer dialog here
            return
        const dialogWindow = window.create("FileOfferDialog.qml", { dialogVm: viewModel, transientParent: window })
        if (!dialogWindow) {
            window.ui.CompleteModal(id)
            return
        }
        window.offerDialog = dialogWindow
        dialogWindow.finished.connect(() => {
            if (window.offerDialog === dialogWindow)
                window.offerDialog = null
            window.ui.CompleteModal(id)
            dialogWindow.destroy()
        })
        dialogWindow.show()
    }

    Component.onCompleted: {
        // The window owns the component: a pending load ends with the window, and the garbage collector
        // cannot take the component while it loads.
        const component = Qt.createComponent("WindowContent.qml",
                                             window.progressive ? Component.Asynchronous : Component.PreferSynchronous,
                                             window)
        if (component.status === Component.Loading)
            component.statusChanged.connect(() => window.buildContent(component))
        else
            window.buildContent(component)
        // Centre of the screen at start.
        window.x = Math.max(0, (Screen.desktopAvailableWidth - window.width) / 2)
        window.y = Math.max(0, (Screen.desktopAvailableHeight - window.height) / 2)
        window.ui.MessageBoxRequested.connect(window.openMessageBox)
        window.ui.PickRequested.connect(window.openPicker)
        window.ui.PickWithdrawn.connect(window.withdrawPicker)
        window.ui.ModalRequested.connect(window.openModal)
    }
    Component.onDestruction: {
        window.ui.MessageBoxRequested.disconnect(window.openMessageBox)
        window.ui.PickRequested.disconnect(window.openPicker)
        window.ui.PickWithdrawn.disconnect(window.withdrawPicker)
        window.ui.ModalRequested.disconnect(window.openModal)
    }
}
