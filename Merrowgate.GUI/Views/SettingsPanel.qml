import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick

// The settings panel: the logs, the fixed port and the speed limits (the same fields as the speed-limits
// window), the support link and About, and the two ways out. The boxes take any text; "Exit and save"
// checks it, "Exit without saving" reloads what is stored.
ScrollView {
    id: panel
    required property MainWindowViewModel vm

    contentWidth: availableWidth
    clip: true
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    ScrollBar.vertical.policy: ScrollBar.AsNeeded

    component SectionLabel: Text {
        textFormat: Text.PlainText
        font.pixelSize: 10
        font.weight: 700
        color: Theme.brushTextSecondary
        opacity: 0.7
    }

    ColumnLayout {
        width: panel.availableWidth
        spacing: 16

        Item {
            Layout.preferredHeight: 4
        }

        GlassCard {
            objectName: "LogsCard"
            Layout.fillWidth: true
            implicitHeight: logsColumn.implicitHeight + 2 * padding
            ColumnLayout {
                id: logsColumn
                width: parent.width
                spacing: 16
                SectionLabel {
                    text: "LOGS"
                }
                GhostButton {
                    objectName: "SeeLogsButton"
                    text: "See Debug Logs"
                    enabled: panel.vm.SeeLogsCommand.CanExecute
                    onClicked: panel.vm.SeeLogsCommand.Execute(undefined)
                }
            }
        }

        GlassCard {
            objectName: "PortAndSpeedCard"
            Layout.fillWidth: true
            implicitHeight: Math.max(portColumn.implicitHeight, speedColumn.implicitHeight) + 2 * padding
            RowLayout {
                id: portAndSpeed
                width: parent.width
                spacing: 28

                ColumnLayout {
                    id: portColumn
                    spacing: 16
                    Layout.preferredWidth: (portAndSpeed.width - portAndSpeed.spacing) / 2
                    Layout.alignment: Qt.AlignTop
                    SectionLabel {
                        text: "PORT"
                    }
                    StudioCheckBox {
                        objectName: "UseFixedPortCheckBox"
                        text: "Use fixed port"
                        checked: panel.vm.UseFixedPort
                        onToggled: panel.vm.UseFixedPort = checked
                    }
                    ColumnLayout {
                        spacing: 6
                        Layout.fillWidth: true
                        Text {
                            text: "Port number (2000\u201349000)"
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            color: Theme.brushTextSecondary
                        }
                        StudioInput {
                            objectName: "FixedPortBox"
                            text: panel.vm.FixedPortText
                            enabled: panel.vm.UseFixedPort
                            opacity: enabled ? 1 : 0.55 // a disabled box keeps its text, dimmed
                            onTextEdited: panel.vm.FixedPortText = text
                            Layout.fillWidth: true
                        }
                    }
                }

                ColumnLayout {
                    id: speedColumn
                    spacing: 16
                    Layout.preferredWidth: (portAndSpeed.width - portAndSpeed.spacing) / 2
                    Layout.alignment: Qt.AlignTop
                    SectionLabel {
                        text: "SPEED THROTTLING"
                    }
                    LimitFields {
                        objectName: "SettingsLimitFields"
                        vm: panel.vm
                        Layout.fillWidth: true
                    }
                }
            }
        }

        GlassCard {
            objectName: "SupportCard"
            Layout.fillWidth: true
            implicitHeight: supportColumn.implicitHeight + 2 * padding
            ColumnLayout {
                id: supportColumn
                width: parent.width
                spacing: 16
                SectionLabel {
                    text: "SUPPORT & ABOUT"
                }
                ColumnLayout {
                    spacing: 6
                    Text {
                        text: "For help and troubleshooting, visit:"
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: Theme.brushTextSecondary
                    }
                    HyperlinkButton {
                        objectName: "SupportLink"
                        text: WebSiteLinks.Host + "/support"
                        font.pixelSize: 13
                        onClicked: panel.vm.OpenUrlCommand.Execute(WebSiteLinks.Support)
                    }
                }
                GhostButton {
                    objectName: "AboutButton"
                    text: "About Tallowick"
                    enabled: panel.vm.OpenAboutCommand.CanExecute
                    onClicked: panel.vm.OpenAboutCommand.Execute(undefined)
                }
            }
        }

        Text {
            text: "Leave empty and save to use defaults."
            textFormat: Text.PlainText
            font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.brushTextSecondary
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 600
        }

        // The way out: each button with the margin 0,0,10,10.
        RowLayout {
            spacing: 10
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 10
            Layout.bottomMargin: 10

            GhostButton {
                objectName: "CloseSettingsButton"
                text: "Exit without saving"
                enabled: panel.vm.CloseSettingsCommand.CanExecute
                onClicked: panel.vm.CloseSettingsCommand.Execute(undefined)
            }
            PrimaryButton {
                objectName: "SaveSettingsButton"
                text: "Exit and save"
                enabled: panel.vm.SaveSettingsCommand.CanExecute
                onClicked: panel.vm.SaveSettingsCommand.Execute(undefined)
            }
        }

        Item {
            Layout.preferredHeight: 8
        }
    }
}
