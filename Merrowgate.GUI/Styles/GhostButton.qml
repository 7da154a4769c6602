// Quiet action: faint outline, secondary text.
StudioButton {
    backgroundColor: Theme.transparent
    hoverBackgroundColor: "#1AFFFFFF"
    pressedBackgroundColor: "#25FFFFFF"
    borderColor: "#38FFFFFF"
    hoverBorderColor: "#30FFFFFF"
    borderWidth: 1
    pressedOpacity: 1
    foregroundColor: Theme.brushTextSecondary
}
