// Primary action: accent background, light text.
StudioButton {
    backgroundColor: Theme.brushAccent
    hoverBackgroundColor: Theme.brushAccentHover
    foregroundColor: Theme.brushTextPrimary
}
