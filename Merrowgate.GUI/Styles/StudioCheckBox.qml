import QtQuick
import QtQuick.Controls

// A check box of the panels: the toolkit's box with its label in the primary text colour at weight 600.
CheckBox {
    id: box
    font.weight: 600
    contentItem: Text {
        leftPadding: box.indicator.width + box.spacing
        text: box.text
        textFormat: Text.PlainText
        font: box.font
        color: Theme.brushTextPrimary
        opacity: box.enabled ? 1 : 0.5
        verticalAlignment: Text.AlignVCenter
    }
}
