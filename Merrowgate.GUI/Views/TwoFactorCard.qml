import QtQuick
import QtQuick.Layouts
import Tallowick

// The two-factor card: the code entry of a sign-in that needs a second factor.
// PLACEHOLDER: built by the account work.
GlassCard {
    id: panel
    required property MainWindowViewModel vm

    width: 420
    height: 300

    ColumnLayout {
        width: parent.width
        spacing: 12
        Text {
            text: "Two-factor verification"
            textFormat: Text.PlainText
            font.pixelSize: 20
            font.weight: 700
            color: Theme.brushTextPrimary
        }
        GhostButton {
            text: "Back"
            enabled: panel.vm.Close2faCommand.CanExecute
            onClicked: panel.vm.Close2faCommand.Execute(undefined)
        }
    }
}
