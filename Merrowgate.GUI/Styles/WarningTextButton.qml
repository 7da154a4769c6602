// A text-only button in the warning colour; looks the same when disabled.
StudioButton {
    backgroundColor: Theme.transparent
    hoverBackgroundColor: "#20F2C94C"
    pressedBackgroundColor: "#35F2C94C"
    foregroundColor: Theme.brushWarning
    cornerRadius: 6
    pressedOpacity: 1
    disabledOpacity: 1
    brushTransitionMs: 120
    fontWeight: 400
    leftPadding: 6
    rightPadding: 6
    topPadding: 4
    bottomPadding: 4
}
