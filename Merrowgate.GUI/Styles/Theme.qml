pragma Singleton
import QtQuick

// The palette: colours and brushes of the dark studio look, by key. Views name these, never literal
// palette colours (a few fixed colours stand in the views themselves).
QtObject {
    // Colours.
    property color colorBase: "#FF09090C"
    property color colorSurface1: "#FF1D1D21"
    property color colorSurface2: "#FF27272D"
    property color colorAccent: "#FF3B82F6"
    property color colorAccentHover: "#FF5B9EFF"
    property color colorTextPrimary: "#FFF1F5F9"
    property color colorTextSecondary: "#FF94A3B8"
    property color colorSuccess: "#FF22C55E"
    property color colorWarning: "#FFF2C94C"
    property color colorDanger: "#FFEF4444"
    property color darkShadow: "#FF000000"

    // Brushes that follow a colour (a binding, so replacing the colour repaints everything painted with it).
    readonly property color brushBase: colorBase
    readonly property color brushSurface1: colorSurface1
    readonly property color brushSurface2: colorSurface2
    readonly property color brushAccent: colorAccent
    readonly property color brushAccentHover: colorAccentHover
    readonly property color brushTextPrimary: colorTextPrimary
    readonly property color brushTextSecondary: colorTextSecondary
    readonly property color brushSuccess: colorSuccess
    readonly property color brushWarning: colorWarning
    readonly property color brushDanger: colorDanger
    readonly property color primaryBrush: colorSurface1
    readonly property color secondaryBrush: colorSurface2
    readonly property color accentBrush: colorAccent
    readonly property color textBrush: colorTextPrimary
    readonly property color successBrush: colorSuccess
    // A fixed colour: the first surface at alpha 128; it does not follow colorSurface1.
    readonly property color brushGlassPanel: "#801D1D21"
    // The hairline border: a vertical gradient, brighter along the top edge.
    readonly property color hairlineTop: "#48FFFFFF"
    readonly property color hairlineBottom: "#14FFFFFF"

    // Fixed colours of the button themes and style classes.
    readonly property color transparent: "#00FFFFFF"
    readonly property color hyperlink: "#FF3B82F6"
    readonly property color hyperlinkHover: "#FF60A5FA"
    readonly property color hyperlinkPressed: "#FF2563EB"

    // Type.
    readonly property int fontSize: 14
    readonly property string monospaceFamily: "monospace"
}
