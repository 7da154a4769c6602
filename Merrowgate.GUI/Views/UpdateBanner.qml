import QtQuick
import QtQuick.Layouts
import Tallowick

// The update banner at the top of the lobby: shown once an update has been downloaded and staged. Its place
// stays when it is hidden (a 14-unit gap above the lobby's cards).
Item {
    id: strip
    required property MainWindowViewModel vm

    implicitHeight: (banner.visible ? banner.implicitHeight : 0) + 14

    GlassCard {
        id: banner
        objectName: "UpdateBanner"
        visible: strip.vm.IsUpdateAvailable
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        implicitHeight: row.implicitHeight + 32
        borderColor: Theme.brushAccent
        borderWidth: 2

        RowLayout {
            id: row
            width: parent.width
            anchors.verticalCenter: parent.verticalCenter
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                Text {
                    text: "Update Available"
                    textFormat: Text.PlainText
                    font.pixelSize: 16
                    font.weight: 700
                    color: Theme.brushTextPrimary
                }
                Text {
                    text: "A new version of Tallowick has been downloaded. Restart to install."
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    color: Theme.brushTextSecondary
                    Layout.fillWidth: true
                }
            }
            PrimaryButton {
                objectName: "ApplyUpdateButton"
                text: "Update & Restart"
                Layout.leftMargin: 12
                enabled: strip.vm.ApplyUpdateCommand.CanExecute
                onClicked: strip.vm.ApplyUpdateCommand.Execute(undefined)
            }
        }
    }
}
