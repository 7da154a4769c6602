// Secondary action: accent outline and text.
StudioButton {
    backgroundColor: Theme.transparent
    hoverBackgroundColor: "#1A3B82F6"
    borderColor: Theme.brushAccent
    borderWidth: 1
    foregroundColor: Theme.brushAccent
}
