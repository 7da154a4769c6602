import QtQuick
import QtTest
import Tallowick

// Every QML file of the module builds without errors or warnings (a missing QML module package fails here).
TestCase {
    id: test
    name: "LoadViews"
    when: windowShown

    Item {
        id: host
        width: 1000
        height: 580
    }

    function test_everyFileLoads() {
        const files = harness.moduleFiles()
        verify(files.length >= 20, "module files: " + files.length)
        for (let i = 0; i < files.length; ++i) {
            const url = files[i]
            const component = Qt.createComponent(url)
            verify(component.status === Component.Ready, url + ": " + component.errorString())
            if (url.endsWith("Theme.qml"))
                continue // a singleton
            if (url.endsWith("FileOfferDialog.qml"))
                continue // a window with its own view model: tst_transfer.qml builds it
            const isWindow = url.endsWith("MainWindow.qml")
            const isPicker = url.endsWith("PickerWindow.qml") // a hidden window until started
            const properties = isWindow ? { vm: harness.vm, ui: harness.ui }
                             : isPicker ? { ui: harness.ui, requestId: 0, mode: 0, pickTitle: "Select files to send",
                                            startFolder: "", owner: null, nativeChooser: false }
                             : url.indexOf("/Views/") >= 0 && !url.endsWith("Overlay.qml") && !url.endsWith("Waves.qml")
                               && !url.endsWith("ToastHost.qml") && !url.endsWith("SleepBadge.qml")
                               && !url.endsWith("FileChooser.qml") ? { vm: harness.vm } : {}
            const object = component.createObject(isWindow || isPicker ? null : host, properties)
            verify(object !== null, url)
            if (url.endsWith("MainWindow.qml"))
                object.close()
            object.destroy()
        }
    }

    function test_themeHasThePalette() {
        compare(Theme.colorBase.toString(), "#09090c")
        compare(Theme.brushAccent.toString(), "#3b82f6")
        compare(Theme.brushGlassPanel.a.toFixed(2), (128 / 255).toFixed(2))
    }
}
