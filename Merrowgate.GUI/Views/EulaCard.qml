import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick

// The EULA card: the agreement in a scrolling frame and "I Accept", enabled once the text has been seen to
// its end (or fits without scrolling).
GlassCard {
    id: card
    required property MainWindowViewModel vm

    width: 640
    height: 440
    padding: 32

    // The read-to-end test: the text fits, or the view is within 2 units of its end. A text that has not
    // been laid out yet (no size) counts as unread; the flag is never taken back.
    function checkReadToEnd() {
        const extent = eulaText.implicitHeight
        const viewport = scroller.height
        if (extent <= 0 || viewport <= 0 || eulaText.text.length === 0 || eulaText.width <= 0)
            return
        if (extent <= viewport || scroller.contentY >= extent - viewport - 2)
            card.vm.CanAcceptEula = true
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Text {
            text: "End User License Agreement"
            textFormat: Text.PlainText
            font.pixelSize: 20
            font.weight: 700
            color: Theme.brushTextPrimary
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 16
        }

        Rectangle {
            color: Theme.brushSurface2
            radius: 8
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.bottomMargin: 24

            Flickable {
                id: scroller
                objectName: "EulaScrollViewer"
                anchors.fill: parent
                anchors.margins: 12
                clip: true
                contentWidth: width
                contentHeight: eulaText.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                flickableDirection: Flickable.VerticalFlick
                // As needed: shown (and kept visible) only when the text is longer than the frame.
                ScrollBar.vertical: ScrollBar {
                    policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                }

                onContentYChanged: card.checkReadToEnd()
                onContentHeightChanged: card.checkReadToEnd()
                onHeightChanged: card.checkReadToEnd()

                Text {
                    id: eulaText
                    objectName: "EulaText"
                    width: scroller.width - 16
                    // The licence keeps its stored line breaks (its hash is what was accepted); a lone break
                    // inside a paragraph is shown as a space so the text wraps to the card's width.
                    text: card.vm.EulaText.replace(/([^\n])\n(?=[^\n])/g, "$1 ")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    color: Theme.brushTextSecondary
                }
            }
        }

        PrimaryButton {
            objectName: "AcceptEulaButton"
            text: "I Accept"
            Layout.fillWidth: true
            enabled: card.vm.AcceptEulaCommand.CanExecute
            onClicked: card.vm.AcceptEulaCommand.Execute(undefined)
        }
    }
}
