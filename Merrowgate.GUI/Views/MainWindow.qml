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

    // The place of one panel in the content cell, as large as the cell. The panel is built the first time
    // it is shown and kept from then on: the window opens with only the panels of its first screen built.
    // A panel with a view model follows the slot's.
    component PanelSlot: Item {
        id: slot
        property bool shown: false
        property Component panel: null
        property MainWindowViewModel vm: null
        property Item built: null

        anchors.fill: parent
        visible: slot.shown

        function build(): void {
            if (!slot.shown || slot.built || !slot.panel)
                return
            const made = slot.panel.createObject(slot, slot.vm ? { vm: slot.vm } : {})
            if (made && slot.vm)
                made.vm = Qt.binding(() => slot.vm)
            slot.built = made as Item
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
                vm: window.vm
                panel: Component {
                    EulaCard {
                        objectName: "EulaCard"
                        anchors.centerIn: parent
                    }
                }
            }
            PanelSlot {
                shown: window.stateIs(AppState.Lobby)
                vm: window.vm
                panel: Component {
                    LobbyPanel {
                        objectName: "LobbyPanel"
                        anchors.fill: parent
                    }
                }
            }
            PanelSlot {
                shown: window.stateIs(AppState.WaitingForConnection)
                vm: window.vm
                panel: Component {
                    WaitingCard {
                        objectName: "WaitingCard"
                        anchors.centerIn: parent
                    }
                }
            }
            PanelSlot {
                shown: window.stateIs(AppState.WaitingForConnection)
                panel: Component {
                    SleepBadge {
                        objectName: "SleepBadge"
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                    }
                }
            }
            PanelSlot {
                shown: window.vm.IsInRoom
                vm: window.vm
                panel: Component {
                    RoomView {
                        objectName: "RoomView"
                        anchors.fill: parent
                    }
                }
            }
            PanelSlot {
                shown: window.stateIs(AppState.TwoFactorVerification)
                vm: window.vm
                panel: Component {
                    TwoFactorCard {
                        objectName: "TwoFactorCard"
                        anchors.centerIn: parent
                    }
                }
            }
            PanelSlot {
                shown: window.stateIs(AppState.Account)
                vm: window.vm
                panel: Component {
                    AccountCard {
                        objectName: "AccountCard"
                        anchors.centerIn: parent
                    }
                }
            }
            PanelSlot {
                shown: window.stateIs(AppState.Settings)
                vm: window.vm
                panel: Component {
                    SettingsPanel {
                        objectName: "SettingsPanel"
                        anchors.fill: parent
                    }
                }
            }
            PanelSlot {
                shown: window.stateIs(AppState.About)
                vm: window.vm
                panel: Component {
                    AboutPanel {
                        objectName: "AboutPanel"
                        anchors.fill: parent
                    }
                }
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
        const opened = pickerComponent.createObject(window, {
            ui: window.ui, requestId: id, mode: mode, pickTitle: title, startFolder: startFolder,
            owner: owner, nativeChooser: window.ui.NativePickers
        }) as PickerWindow
        if (!opened) {
            window.ui.CompletePick(id, [])
            return
        }
        window.pickers[id] = opened
        opened.Component.destruction.connect(() => delete window.pickers[id])
        opened.start()
    }
    function withdrawPicker(id: int): void {
        const opened = window.pickers[id] as PickerWindow
        if (opened)
            opened.withdraw()
    }

    Component {
        id: pickerComponent
        PickerWindow {}
    }

    // The incoming-offer dialog: a modal window of its own; the flow that asked for it awaits its closing.
    Component {
        id: fileOfferDialog
        FileOfferDialog {}
    }
    // While it is open this window takes no input (the dialog stays over it), but it can still be closed:
    // closing it rejects the offer and ends the program as any other close does.
    property Window offerDialog: null

    function openModal(id: int, kind: int, viewModel: QtObject) {
        if (kind !== 1) // only the offer dialog here
            return
        const dialogWindow = fileOfferDialog.createObject(window, { dialogVm: viewModel, transientParent: window })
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
