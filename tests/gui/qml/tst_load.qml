import QtQuick
import QtTest
import Tallowick

// Every view of the module builds without errors (a missing QML module package fails here).
TestCase {
    id: test
    name: "LoadViews"
    when: windowShown

    function test_mainWindowLoads() {
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/MainWindow.qml")
        verify(component.status === Component.Ready, component.errorString())
        const window = component.createObject(null, { vm: harness.vm, ui: harness.ui })
        verify(window !== null)
        window.close()
        window.destroy()
    }
}
