import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Tallowick

// The speed-limits window: the upload and download limits of the running session, over the main window
// (modal to it, without blocking the program). "Save" checks, stores and applies the limits; the view model
// then asks the window to close. Closed any other way, nothing is stored and the edits stay in the fields.
Window {
    id: limitsWindow
    objectName: "SpeedLimitsWindow"

    required property MainWindowViewModel vm

    title: "Speed Limits"
    width: 400
    height: 360
    minimumWidth: 400
    maximumWidth: 400
    minimumHeight: 360
    maximumHeight: 360
    flags: Qt.Dialog
    modality: Qt.WindowModal
    color: Theme.brushBase

    Component.onCompleted: limitsWindow.vm.CloseSpeedLimitsRequested.connect(limitsWindow.close)
    Component.onDestruction: limitsWindow.vm.CloseSpeedLimitsRequested.disconnect(limitsWindow.close)

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 16

        Text {
            text: "Speed Limits"
            textFormat: Text.PlainText
            font.pixelSize: 18
            font.weight: 700
            color: Theme.brushTextPrimary
            Layout.bottomMargin: 8
        }

        LimitFields {
            vm: limitsWindow.vm
            Layout.fillWidth: true
        }

        RowLayout {
            spacing: 8
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: 16
            PrimaryButton {
                objectName: "SaveSpeedLimitsButton"
                text: "Save"
                enabled: limitsWindow.vm.SaveSpeedLimitsCommand.CanExecute
                onClicked: limitsWindow.vm.SaveSpeedLimitsCommand.Execute(limitsWindow)
            }
        }

        Item {
            Layout.fillHeight: true
        }
    }
}
