import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick

// The settings panel: fixed port, speed limits, support links, "Exit and save" / "Exit without saving".
// PLACEHOLDER: built by the settings work.
ScrollView {
    id: panel
    required property MainWindowViewModel vm
    contentWidth: availableWidth

    ColumnLayout {
        width: panel.availableWidth
        spacing: 12
        Text {
            text: "Settings"
            textFormat: Text.PlainText
            font.pixelSize: 20
            font.weight: 700
            color: Theme.brushTextPrimary
        }
        RowLayout {
            spacing: 8
            GhostButton {
                text: "About"
                enabled: panel.vm.OpenAboutCommand.CanExecute
                onClicked: panel.vm.OpenAboutCommand.Execute(undefined)
            }
            GhostButton {
                objectName: "CloseSettingsButton"
                text: "Exit without saving"
                enabled: panel.vm.CloseSettingsCommand.CanExecute
                onClicked: panel.vm.CloseSettingsCommand.Execute(undefined)
            }
        }
    }
}
