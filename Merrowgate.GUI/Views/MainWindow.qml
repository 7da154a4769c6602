import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tallowick

// The main window: the panels in one content cell (only the one that belongs to the state is visible; each
// is built when it is first shown), the alert bar above them and two background waves below. The window
// hands its toast host to the view model once it has opened, tells it when the EULA has been read to its
// end, feeds it dropped files and disposes it when it closes.
ApplicationWindow {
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
    font.pixelSize: Theme.fontSize

    property bool opened: false

    function stateIs(s: int): bool {
        return window.vm.State === s
    }

    // The place of one panel in the content cell, as large as the cell. The panel (a file of this module)
    // is built the first time it is shown and kept from then on: the window opens with only the panels of
    // its first screen built, and without even loading the others' types. The panel fills the cell, sits
    // in its centre or in its bottom-right corner; one with a view model follows the slot's.
    component PanelSlot: Item {
        id: slot
        property bool shown: false
        property string source: ""
        property string name: ""
        property string placement: "fill" // "fill", "centre" or "corner"
        property MainWindowViewModel vm: null
        property Item built: null

        anchors.fill: parent
        visible: slot.shown

        function build(): void {
            if (!slot.shown || slot.built || slot.source === "")
                return
            const component = Qt.createComponent(slot.source)
            const properties = slot.vm ? { objectName: slot.name, vm: slot.vm } : { objectName: slot.name }
            const made = component.createObject(slot, properties) as Item
            if (!made) {
                console.error(slot.source + ": " + component.errorString())
                return
            }
            if (slot.placement === "centre") {
                made.anchors.centerIn = slot
            } else if (slot.placement === "corner") {
                made.anchors.right = slot.right
                made.anchors.bottom = slot.bottom
            } else {
                made.anchors.fill = slot
            }
            if (slot.vm)
                slot.follow(made)
            slot.built = made
        }
        function follow(panel: var): void {
            panel.vm = Qt.binding(() => slot.vm)
        }
        onShownChanged: slot.build()
        Component.onCompleted: slot.build()
    }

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

        Item {
            id: content
            objectName: "ContentArea"
            z: 1
            anchors.fill: parent
            anchors.margins: 16

            PanelSlot {
                shown: window.stateIs(AppState.Eula)
                source: "EulaCard.qml"
                name: "EulaCard"
                placement: "centre"
                vm: window.vm
            }
            PanelSlot {
                shown: window.stateIs(AppState.Lobby)
                source: "LobbyPanel.qml"
                name: "LobbyPanel"
                vm: window.vm
            }
            PanelSlot {
                shown: window.stateIs(AppState.WaitingForConnection)
                source: "WaitingCard.qml"
                name: "WaitingCard"
                placement: "centre"
                vm: window.vm
            }
            PanelSlot {
                shown: window.stateIs(AppState.WaitingForConnection)
                source: "SleepBadge.qml"
                name: "SleepBadge"
                placement: "corner"
            }
            PanelSlot {
                shown: window.vm.IsInRoom
                source: "RoomView.qml"
                name: "RoomView"
                vm: window.vm
            }
            PanelSlot {
                shown: window.stateIs(AppState.TwoFactorVerification)
                source: "TwoFactorCard.qml"
                name: "TwoFactorCard"
                placement: "centre"
                vm: window.vm
            }
            PanelSlot {
                shown: window.stateIs(AppState.Account)
                source: "AccountCard.qml"
                name: "AccountCard"
                placement: "centre"
                vm: window.vm
            }
            PanelSlot {
                shown: window.stateIs(AppState.Settings)
                source: "SettingsPanel.qml"
                name: "SettingsPanel"
                vm: window.vm
            }
            PanelSlot {
                shown: window.stateIs(AppState.About)
                source: "AboutPanel.qml"
                name: "AboutPanel"
                vm: window.vm
            }
        }

        AlertBar {
            objectName: "AlertBar"
            z: 100
            vm: window.vm
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
        }

        ToastHost {
            z: 200
            model: toasts
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 16
        }

        MessageBoxOverlay {
            id: messageBox
            objectName: "MessageBoxOverlay"
            z: 300
            anchors.fill: parent
            onAnswered: (id, result) => window.ui.CompleteMessageBox(id, result)
        }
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
        // Centre of the screen at start.
        window.x = Math.max(0, (Screen.desktopAvailableWidth - window.width) / 2)
        window.y = Math.max(0, (Screen.desktopAvailableHeight - window.height) / 2)
        window.ui.MessageBoxRequested.connect(messageBox.open)
        window.ui.PickRequested.connect(window.openPicker)
        window.ui.PickWithdrawn.connect(window.withdrawPicker)
        window.ui.ModalRequested.connect(window.openModal)
    }
    Component.onDestruction: {
        window.ui.MessageBoxRequested.disconnect(messageBox.open)
        window.ui.PickRequested.disconnect(window.openPicker)
        window.ui.PickWithdrawn.disconnect(window.withdrawPicker)
        window.ui.ModalRequested.disconnect(window.openModal)
    }
}
