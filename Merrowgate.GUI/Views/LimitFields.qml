import QtQuick
import QtQuick.Layouts
import Tallowick

// The upload and download limits as the speed-limits window and the settings panel both show them: per
// direction a check box, then the value box and the unit box (index 0 "MB/s", 1 "Mbps"), enabled by the
// check box and keeping their values while disabled; a hint below. Every edit goes straight into the view
// model's fields.
ColumnLayout {
    id: fields
    required property MainWindowViewModel vm

    spacing: 6

    StudioCheckBox {
        objectName: "UploadLimitCheckBox"
        text: "Enable upload limit"
        checked: fields.vm.IsUploadLimitEnabled
        onToggled: fields.vm.IsUploadLimitEnabled = checked
    }
    RowLayout {
        spacing: 0
        Layout.fillWidth: true
        Layout.bottomMargin: 8
        StudioInput {
            objectName: "UploadLimitBox"
            placeholderText: "Upload Limit"
            text: fields.vm.UploadLimitValueText
            enabled: fields.vm.IsUploadLimitEnabled
            opacity: enabled ? 1 : 0.55 // a disabled box keeps its text, dimmed
            onTextEdited: fields.vm.UploadLimitValueText = text
            Layout.fillWidth: true
        }
        UnitComboBox {
            objectName: "UploadUnitBox"
            currentIndex: fields.vm.UploadLimitUnitIndex
            enabled: fields.vm.IsUploadLimitEnabled
            onActivated: (index) => fields.vm.UploadLimitUnitIndex = index
            Layout.leftMargin: 8
        }
    }

    StudioCheckBox {
        objectName: "DownloadLimitCheckBox"
        text: "Enable download limit"
        checked: fields.vm.IsDownloadLimitEnabled
        onToggled: fields.vm.IsDownloadLimitEnabled = checked
    }
    RowLayout {
        spacing: 0
        Layout.fillWidth: true
        StudioInput {
            objectName: "DownloadLimitBox"
            placeholderText: "Download Limit"
            text: fields.vm.DownloadLimitValueText
            enabled: fields.vm.IsDownloadLimitEnabled
            opacity: enabled ? 1 : 0.55 // a disabled box keeps its text, dimmed
            onTextEdited: fields.vm.DownloadLimitValueText = text
            Layout.fillWidth: true
        }
        UnitComboBox {
            objectName: "DownloadUnitBox"
            currentIndex: fields.vm.DownloadLimitUnitIndex
            enabled: fields.vm.IsDownloadLimitEnabled
            onActivated: (index) => fields.vm.DownloadLimitUnitIndex = index
            Layout.leftMargin: 8
        }
    }

    Text {
        text: "1 MB/s = 8 Mbps"
        textFormat: Text.PlainText
        font.pixelSize: 11
        color: Theme.brushTextSecondary
        Layout.topMargin: 4
    }
}
