import QtQuick
import QtQuick.Controls

// The studio text box: second surface, light text, accent caret, selection and focus border.
TextField {
    id: field
    color: Theme.brushTextPrimary
    placeholderTextColor: Theme.brushTextSecondary
    selectionColor: Theme.brushAccent
    selectedTextColor: Theme.brushTextPrimary
    font.pixelSize: 14
    font.weight: 400
    leftPadding: 10
    rightPadding: 10
    topPadding: 7
    bottomPadding: 7
    background: Rectangle {
        radius: 8
        color: Theme.brushSurface2
        border.width: 1
        border.color: field.activeFocus ? Theme.brushAccent : "#40FFFFFF"
    }
}
