import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick

// The About panel: the licence agreement and the credits (each in a frame that scrolls on its own and can be
// selected and copied), "Back" to the settings panel, and the version, the author and the web site.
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

    // A frame of at most 280 whose text scrolls inside it and can be selected.
    component TextFrame: Rectangle {
        id: textFrame
        property alias text: frameText.text
        property alias textObjectName: frameText.objectName
        color: Theme.brushSurface2
        radius: 8
        implicitHeight: Math.min(frameText.implicitHeight + 24, 280)
        Flickable {
            id: frameScroller
            anchors.fill: parent
            anchors.margins: 12
            clip: true
            contentWidth: width
            contentHeight: frameText.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.VerticalFlick
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
            }
            TextEdit {
                id: frameText
                width: frameScroller.width - 12
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                font.pixelSize: 12
                color: Theme.brushTextSecondary
                selectionColor: Theme.brushAccent
                selectedTextColor: Theme.brushTextPrimary
            }
        }
    }

    ColumnLayout {
        width: panel.availableWidth
        spacing: 16

        Item {
            Layout.preferredHeight: 4
        }

        GlassCard {
            objectName: "EulaCardAbout"
            Layout.fillWidth: true
            implicitHeight: eulaColumn.implicitHeight + 2 * padding
            ColumnLayout {
                id: eulaColumn
                width: parent.width
                spacing: 16
                SectionLabel {
                    text: "EULA"
                }
                TextFrame {
                    objectName: "AboutEulaFrame"
                    textObjectName: "AboutEulaText"
                    text: panel.vm.EulaText
                    Layout.fillWidth: true
                }
            }
        }

        GlassCard {
            objectName: "CreditsCard"
            Layout.fillWidth: true
            implicitHeight: creditsColumn.implicitHeight + 2 * padding
            ColumnLayout {
                id: creditsColumn
                width: parent.width
                spacing: 16
                SectionLabel {
                    text: "CREDITS"
                }
                TextFrame {
                    objectName: "CreditsFrame"
                    textObjectName: "CreditsText"
                    text: panel.vm.CreditsText
                    Layout.fillWidth: true
                }
            }
        }

        GhostButton {
            objectName: "CloseAboutButton"
            text: "Back"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 10
            enabled: panel.vm.CloseAboutCommand.CanExecute
            onClicked: panel.vm.CloseAboutCommand.Execute(undefined)
        }

        ColumnLayout {
            spacing: 4
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            Text {
                objectName: "VersionLine"
                text: panel.vm.AppVersionText
                textFormat: Text.PlainText
                font.pixelSize: 12
                font.weight: 600
                color: Theme.brushTextSecondary
                Layout.alignment: Qt.AlignHCenter
            }
            Text {
                text: "Made by the Tallowick developers"
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: Theme.brushTextSecondary
                Layout.alignment: Qt.AlignHCenter
            }
            TextEdit {
                objectName: "WebSiteHost"
                text: WebSiteLinks.Host
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                font.pixelSize: 12
                font.weight: 600
                color: Theme.brushTextSecondary
                selectionColor: Theme.brushAccent
                Layout.alignment: Qt.AlignHCenter
            }
        }

        Item {
            Layout.preferredHeight: 8
        }
    }
}
