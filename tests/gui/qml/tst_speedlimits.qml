import QtQuick
import QtTest
import Tallowick

// The speed-limits window offscreen: its size, the fields enabled by their check boxes, and "Save", which
// closes the window only when the limits are valid.
TestCase {
    id: test
    name: "SpeedLimitsWindow"
    when: windowShown

    property var limits: null

    function init(): void {
        harness.goTo(AppState.InRoom_Idle)
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/SpeedLimitsWindow.qml")
        verify(component.status === Component.Ready, component.errorString())
        test.limits = component.createObject(null, { vm: harness.vm })
        verify(test.limits !== null)
        test.limits.show()
        tryCompare(test.limits, "visible", true)
    }

    function cleanup(): void {
        if (test.limits)
            test.limits.destroy()
        test.limits = null
        wait(0)
    }

    function part(name: string): var {
        const found = findChild(test.limits.contentItem, name)
        verify(found !== null, name)
        return found
    }

    function test_size(): void {
        compare(test.limits.width, 400)
        compare(test.limits.height, 360)
        compare(test.limits.minimumWidth, test.limits.maximumWidth)
        compare(test.limits.minimumHeight, test.limits.maximumHeight)
        compare(test.limits.title, "Speed Limits")
    }

    function test_checkBoxesEnableTheirFields(): void {
        harness.vm.UploadLimitValueText = "4"
        verify(!part("UploadLimitBox").enabled)
        verify(!part("UploadUnitBox").enabled)
        compare(part("UploadLimitBox").text, "4")
        mouseClick(part("UploadLimitCheckBox"))
        verify(harness.vm.IsUploadLimitEnabled)
        verify(part("UploadLimitBox").enabled)
        verify(part("UploadUnitBox").enabled)
        part("UploadUnitBox").activated(1)
        compare(harness.vm.UploadLimitUnitIndex, 1)
        compare(part("UploadLimitBox").placeholderText, "Upload Limit")
        compare(part("DownloadLimitBox").placeholderText, "Download Limit")
    }

    function test_saveClosesOnlyWhenValid_data() {
        return [
            { tag: "enabledZero", upload: true, text: "0", closes: false },
            { tag: "enabledEmpty", upload: true, text: "", closes: false },
            { tag: "enabledText", upload: true, text: "fast", closes: false },
            { tag: "enabledPositive", upload: true, text: "2.5", closes: true },
            { tag: "disabledAnything", upload: false, text: "fast", closes: true },
        ]
    }

    function test_saveClosesOnlyWhenValid(data) {
        if (data.upload)
            mouseClick(part("UploadLimitCheckBox"))
        harness.vm.UploadLimitValueText = data.text
        mouseClick(part("SaveSpeedLimitsButton"))
        if (data.closes)
            tryCompare(test.limits, "visible", false)
        else
            verify(test.limits.visible)
    }

    // The main window opens the window when the view model asks for it, and it goes again when saved.
    function test_theMainWindowOpensItOnRequest(): void {
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/MainWindow.qml")
        verify(component.status === Component.Ready, component.errorString())
        const main = component.createObject(null, { vm: harness.vm, ui: harness.ui })
        harness.ui.ModalRequested(41, 0, harness.vm)
        const opened = findChild(main, "SpeedLimitsWindow")
        verify(opened !== null)
        tryCompare(opened, "visible", true)
        compare(opened.transientParent, main)
        harness.vm.SaveSpeedLimitsCommand.Execute(undefined)
        tryVerify(() => findChild(main, "SpeedLimitsWindow") === null)
        main.close()
        main.destroy()
        wait(0)
    }
}
