import QtQuick
import QtTest
import Tallowick

// The settings panel offscreen at the window's narrowest width: what "Exit without saving" brings back,
// what unticking does, edits across a visit to About, and the limits shared with the speed-limits window.
TestCase {
    id: test
    name: "SettingsPanel"
    when: windowShown
    width: 820
    height: 900

    property var panel: null

    function init(): void {
        harness.goTo(AppState.Settings)
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/SettingsPanel.qml")
        verify(component.status === Component.Ready, component.errorString())
        // On the window's own item: a TestCase is not visible itself.
        verify(test.parent !== null)
        test.panel = component.createObject(test.parent, { vm: harness.vm, width: 820, height: 900 })
        verify(test.panel !== null)
        waitForRendering(test.panel)
    }

    function cleanup(): void {
        if (test.panel)
            test.panel.destroy()
        test.panel = null
        wait(0)
    }

    function field(name: string): var {
        const found = findChild(test.panel, name)
        verify(found !== null, name)
        return found
    }

    // Types into a box as a user does (replacing what it holds).
    function type(box: var, text: string): void {
        box.forceActiveFocus()
        box.selectAll()
        keyClick(Qt.Key_Delete)
        for (let i = 0; i < text.length; ++i)
            keyClick(text[i])
    }

    // Stores these values through the panel's own "Exit and save", then opens the panel again.
    function store(port: string, fixed: bool, upload: string, uploadUnit: int): void {
        const vm = harness.vm
        vm.FixedPortText = port
        vm.UseFixedPort = fixed
        vm.IsUploadLimitEnabled = upload !== ""
        vm.UploadLimitValueText = upload
        vm.UploadLimitUnitIndex = uploadUnit
        vm.SaveSettingsCommand.Execute(undefined)
        compare(vm.State, AppState.Lobby)
        vm.OpenSettingsCommand.Execute(undefined)
        compare(vm.State, AppState.Settings)
    }

    function test_exitWithoutSaving_data() {
        return [
            { tag: "port", box: "FixedPortBox", typed: "4321" },
            { tag: "upload", box: "UploadLimitBox", typed: "77" },
            { tag: "download", box: "DownloadLimitBox", typed: "12" },
        ]
    }

    function test_exitWithoutSaving(data) {
        store("3000", true, "2", 1)
        const box = field(data.box)
        const before = box.text
        if (!box.enabled)
            mouseClick(field(data.box === "DownloadLimitBox" ? "DownloadLimitCheckBox" : "UploadLimitCheckBox"))
        verify(box.enabled)
        type(box, data.typed)
        compare(box.text, data.typed)
        mouseClick(field("UseFixedPortCheckBox"))
        field("UploadUnitBox").activated(0)
        compare(field("UploadUnitBox").currentIndex, 0)

        mouseClick(field("CloseSettingsButton"))
        compare(harness.vm.State, AppState.Lobby)
        // Every field shows what is stored again.
        compare(box.text, before)
        compare(field("FixedPortBox").text, "3000")
        verify(field("UseFixedPortCheckBox").checked)
        compare(field("UploadLimitBox").text, "2")
        verify(field("UploadLimitCheckBox").checked)
        compare(field("UploadUnitBox").currentIndex, 1)
        verify(!field("DownloadLimitCheckBox").checked)
        compare(field("DownloadLimitBox").text, "")
    }

    function test_untickingDisablesAndKeepsTheText_data() {
        return [
            { tag: "port", check: "UseFixedPortCheckBox", box: "FixedPortBox", unit: "" },
            { tag: "upload", check: "UploadLimitCheckBox", box: "UploadLimitBox", unit: "UploadUnitBox" },
            { tag: "download", check: "DownloadLimitCheckBox", box: "DownloadLimitBox", unit: "DownloadUnitBox" },
        ]
    }

    function test_untickingDisablesAndKeepsTheText(data) {
        const check = field(data.check)
        const box = field(data.box)
        if (!check.checked)
            mouseClick(check)
        verify(check.checked)
        verify(box.enabled)
        type(box, "2500")
        mouseClick(check)
        verify(!check.checked)
        verify(!box.enabled)
        compare(box.text, "2500")
        if (data.unit !== "")
            verify(!field(data.unit).enabled)
        mouseClick(check)
        verify(box.enabled)
        compare(box.text, "2500")
    }

    function test_editsSurviveAVisitToAbout(): void {
        mouseClick(field("UseFixedPortCheckBox"))
        type(field("FixedPortBox"), "2999")
        mouseClick(field("UploadLimitCheckBox"))
        type(field("UploadLimitBox"), "3")
        mouseClick(field("AboutButton"))
        compare(harness.vm.State, AppState.About)
        harness.vm.CloseAboutCommand.Execute(undefined)
        compare(harness.vm.State, AppState.Settings)
        compare(field("FixedPortBox").text, "2999")
        verify(field("UseFixedPortCheckBox").checked)
        verify(field("UploadLimitCheckBox").checked)
        compare(field("UploadLimitBox").text, "3")
    }

    function test_theUnitIsSharedWithTheSpeedLimitsWindow(): void {
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/SpeedLimitsWindow.qml")
        verify(component.status === Component.Ready, component.errorString())
        const limits = component.createObject(null, { vm: harness.vm })
        mouseClick(field("UploadLimitCheckBox"))
        const settingsUnit = field("UploadUnitBox")
        settingsUnit.activated(1)
        compare(harness.vm.UploadLimitUnitIndex, 1)
        const windowUnit = findChild(limits.contentItem, "UploadUnitBox")
        compare(windowUnit.currentIndex, 1)
        verify(windowUnit.enabled)
        windowUnit.activated(0)
        compare(settingsUnit.currentIndex, 0)
        limits.destroy()
        wait(0)
    }

    function test_saveWithABadPortStaysWithTheTypedText(): void {
        mouseClick(field("UseFixedPortCheckBox"))
        type(field("FixedPortBox"), "12a")
        mouseClick(field("SaveSettingsButton"))
        compare(harness.vm.State, AppState.Settings)
        compare(field("FixedPortBox").text, "12a")
        type(field("FixedPortBox"), "")
        mouseClick(field("SaveSettingsButton"))
        compare(harness.vm.State, AppState.Lobby)
        compare(field("FixedPortBox").text, "39805")
        verify(!field("UseFixedPortCheckBox").checked)
    }
}
