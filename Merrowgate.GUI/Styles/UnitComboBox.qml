import QtQuick
import QtQuick.Controls

// The unit of a speed limit: index 0 "MB/s" (megabytes per second), index 1 "Mbps" (megabits per second).
ComboBox {
    model: ["MB/s", "Mbps"]
    implicitWidth: 110
}
