import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick

// The About panel: version, credits, the agreement.
// PLACEHOLDER: built by the settings work.
ScrollView {
    id: panel
    required property MainWindowViewModel vm
    contentWidth: availableWidth

    ColumnLayout {
        width: panel.availableWidth
        spacing: 12
        Text {
            text: "About"
            textFormat: Text.PlainText
            font.pixelSize: 20
            font.weight: 700
            color: Theme.brushTextPrimary
        }
        Text {
            text: panel.vm.AppVersionText
            textFormat: Text.PlainText
            color: Theme.brushTextSecondary
        }
        GhostButton {
            objectName: "CloseAboutButton"
            text: "Back"
            enabled: panel.vm.CloseAboutCommand.CanExecute
            onClicked: panel.vm.CloseAboutCommand.Execute(undefined)
        }
    }
}
