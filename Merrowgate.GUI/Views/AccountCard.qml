import QtQuick
import QtQuick.Layouts
import Tallowick

// The account card: sign-in form, or the signed-in account with its plan and workspace.
// PLACEHOLDER: built by the account work.
GlassCard {
    id: panel
    required property MainWindowViewModel vm

    width: 520
    height: 420

    ColumnLayout {
        width: parent.width
        spacing: 12
        Text {
            text: "Account"
            textFormat: Text.PlainText
            font.pixelSize: 20
            font.weight: 700
            color: Theme.brushTextPrimary
        }
        Text {
            text: panel.vm.FormattedPlanType
            textFormat: Text.PlainText
            color: Theme.brushTextSecondary
        }
        GhostButton {
            objectName: "CloseAccountButton"
            text: "Back"
            enabled: panel.vm.CloseAccountCommand.CanExecute
            onClicked: panel.vm.CloseAccountCommand.Execute(undefined)
        }
    }
}
