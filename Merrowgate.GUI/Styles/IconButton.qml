// A compact 28 x 28 button for a glyph; looks the same when disabled.
StudioButton {
    backgroundColor: Theme.transparent
    hoverBackgroundColor: "#20FFFFFF"
    pressedBackgroundColor: "#35FFFFFF"
    cornerRadius: 6
    pressedOpacity: 1
    disabledOpacity: 1
    brushTransitionMs: 120
    fontWeight: 400
    fontPixelSize: 14
    leftPadding: 4
    rightPadding: 4
    topPadding: 4
    bottomPadding: 4
    implicitWidth: 28
    implicitHeight: 28
}
