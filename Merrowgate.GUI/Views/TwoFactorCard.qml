import QtQuick
import QtQuick.Layouts
import Tallowick

// The two-factor card: the code the account service asked for. "Verify" (or Return in the code box) signs
// in again with the e-mail and password of the account card plus the code; "✕" and "Back" return to the
// account card. The box takes any text; the view model decides.
GlassCard {
    id: card
    required property MainWindowViewModel vm

    width: 420
    padding: 32
    implicitHeight: column.implicitHeight + 2 * padding
    height: implicitHeight

    // The code is typed as soon as the card shows.
    onVisibleChanged: if (card.visible) codeBox.forceActiveFocus()
    Component.onCompleted: if (card.visible) codeBox.forceActiveFocus()

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 20

        RowLayout {
            Layout.fillWidth: true
            Text {
                text: "2FA Verification"
                textFormat: Text.PlainText
                font.pixelSize: 20
                font.weight: 700
                color: Theme.brushTextPrimary
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
            }
            GhostButton {
                objectName: "Close2faButton"
                text: "\u2715"
                leftPadding: 8
                rightPadding: 8
                topPadding: 4
                bottomPadding: 4
                enabled: card.vm.Close2faCommand.CanExecute
                onClicked: card.vm.Close2faCommand.Execute(undefined)
            }
        }

        Text {
            text: "A verification code was sent to your email."
            textFormat: Text.PlainText
            font.pixelSize: 13
            wrapMode: Text.Wrap
            color: Theme.brushTextSecondary
            Layout.fillWidth: true
        }

        StudioInput {
            id: codeBox
            objectName: "OtpCodeBox"
            placeholderText: "6-digit code"
            text: card.vm.LoginOtpCode
            onTextEdited: card.vm.LoginOtpCode = text
            Keys.onReturnPressed: card.vm.LoginCommand.Execute(undefined)
            Keys.onEnterPressed: card.vm.LoginCommand.Execute(undefined)
            Layout.fillWidth: true
        }

        Text {
            objectName: "TwoFactorErrorLine"
            text: card.vm.LoginErrorMessage
            textFormat: Text.PlainText
            visible: card.vm.LoginErrorMessage.trim().length > 0
            font.pixelSize: 12
            wrapMode: Text.Wrap
            color: Theme.brushDanger
            Layout.fillWidth: true
        }

        PrimaryButton {
            objectName: "VerifyButton"
            text: "Verify"
            enabled: card.vm.LoginCommand.CanExecute
            onClicked: card.vm.LoginCommand.Execute(undefined)
            Layout.fillWidth: true
        }

        GhostButton {
            objectName: "Back2faButton"
            text: "Back"
            enabled: card.vm.Close2faCommand.CanExecute
            onClicked: card.vm.Close2faCommand.Execute(undefined)
            Layout.fillWidth: true
        }
    }
}
