// The compact button for closing: red under the pointer, the glyph then dark.
IconButton {
    id: control
    hoverBackgroundColor: "#CCEF4444"
    pressedBackgroundColor: "#AAEF4444"
    foregroundColor: control.hovered ? Theme.brushBase : Theme.brushTextPrimary
}
