// Destructive action: red tint.
StudioButton {
    backgroundColor: "#1AEF4444"
    hoverBackgroundColor: "#33EF4444"
    borderColor: "#50EF4444"
    hoverBorderColor: "#66EF4444"
    borderWidth: 1
    foregroundColor: Theme.brushDanger
}
