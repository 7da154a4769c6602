import QtQuick
import QtQuick.Controls
import Tallowick

// What the main window shows over its background: the panels in one content cell (only the one that belongs
// to the state is visible, two while waiting), the alert bar above them, the toasts and the message box. It
// is a control so that the controls in every panel take the window's font.
Control {
    id: area

    property MainWindowViewModel vm: null
    property UiServices ui: null
    property ToastQueue toasts: null

    objectName: "WindowContent"
    font.pixelSize: Theme.fontSize

    function stateIs(s: int): bool {
        return area.vm !== null && area.vm.State === s
    }

    function openMessageBox(id: int, title: string, text: string, icon: int, buttons: int): void {
        messageBox.open(id, title, text, icon, buttons)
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

    Item {
        objectName: "ContentArea"
        z: 1
        anchors.fill: parent
        anchors.margins: 16

        PanelSlot {
            shown: area.stateIs(AppState.Eula)
            source: "EulaCard.qml"
            name: "EulaCard"
            placement: "centre"
            vm: area.vm
        }
        PanelSlot {
            shown: area.stateIs(AppState.Lobby)
            source: "LobbyPanel.qml"
            name: "LobbyPanel"
            vm: area.vm
        }
        PanelSlot {
            shown: area.stateIs(AppState.WaitingForConnection)
            source: "WaitingCard.qml"
            name: "WaitingCard"
            placement: "centre"
            vm: area.vm
        }
        PanelSlot {
            shown: area.stateIs(AppState.WaitingForConnection)
            source: "SleepBadge.qml"
            name: "SleepBadge"
            placement: "corner"
        }
        PanelSlot {
            shown: area.vm !== null && area.vm.IsInRoom
            source: "RoomView.qml"
            name: "RoomView"
            vm: area.vm
        }
        PanelSlot {
            shown: area.stateIs(AppState.TwoFactorVerification)
            source: "TwoFactorCard.qml"
            name: "TwoFactorCard"
            placement: "centre"
            vm: area.vm
        }
        PanelSlot {
            shown: area.stateIs(AppState.Account)
            source: "AccountCard.qml"
            name: "AccountCard"
            placement: "centre"
            vm: area.vm
        }
        PanelSlot {
            shown: area.stateIs(AppState.Settings)
            source: "SettingsPanel.qml"
            name: "SettingsPanel"
            vm: area.vm
        }
        PanelSlot {
            shown: area.stateIs(AppState.About)
            source: "AboutPanel.qml"
            name: "AboutPanel"
            vm: area.vm
        }
    }

    AlertBar {
        objectName: "AlertBar"
        z: 100
        vm: area.vm
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
    }

    ToastHost {
        z: 200
        model: area.toasts
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
    }

    MessageBoxOverlay {
        id: messageBox
        objectName: "MessageBoxOverlay"
        z: 300
        anchors.fill: parent
        onAnswered: (id, result) => area.ui.CompleteMessageBox(id, result)
    }
}
