import QtQuick
import QtTest
import Qt.labs.folderlistmodel
import Tallowick

// The program's own file chooser offscreen over a folder of folders, files and hidden entries: the order of
// the rows, what clicks with and without Ctrl and Shift and the keys select and pick, entering folders and
// coming back, typed paths, cancelling.
TestCase {
    id: test
    name: "FileChooser"
    when: windowShown
    width: 760
    height: 520

    // Rows in the order the chooser must show them: folders first, then files, by name whatever the case.
    readonly property var shownNames: ["Alpha", "beta", "zeta", "bravo.txt", "Charlie.txt", "delta.txt", "echo.txt"]
    property url fixture
    property var chooser: null

    SignalSpy {
        id: pickedSpy
        signalName: "picked"
    }
    SignalSpy {
        id: cancelledSpy
        signalName: "cancelled"
    }

    function initTestCase(): void {
        test.fixture = harness.makeFolder(["beta/", "Alpha/", "zeta/", "delta.txt", "Charlie.txt", "echo.txt",
                                           "bravo.txt", ".hidden.txt", ".hiddenfolder/", "beta/inner.txt"])
    }

    function init(): void {
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/FileChooser.qml")
        verify(component.status === Component.Ready, component.errorString())
        verify(test.parent !== null)
        test.chooser = component.createObject(test.parent, { folder: test.fixture, width: 760, height: 520 })
        verify(test.chooser !== null)
        pickedSpy.target = test.chooser
        cancelledSpy.target = test.chooser
        pickedSpy.clear()
        cancelledSpy.clear()
        waitForRows(test.shownNames)
        test.chooser.focusList()
    }

    function cleanup(): void {
        if (test.chooser)
            test.chooser.destroy()
        test.chooser = null
        wait(0)
    }

    function part(name: string): var {
        const found = findChild(test.chooser, name)
        verify(found !== null, name)
        return found
    }
    function rowNames(): var {
        const model = part("FolderRows").model
        const names = []
        for (let i = 0; i < model.count; ++i)
            names.push(model.get(i, "fileName"))
        return names
    }
    // The rows of a folder read to its end: the chooser places its cursor and shows the empty-folder text only
    // once the read has ended, which can be after the rows are there.
    function waitForRows(names: var): void {
        const rows = part("FolderRows")
        tryVerify(() => rows.model.status === FolderListModel.Ready && rows.count === names.length
                        && (names.length === 0 || rows.itemAtIndex(names.length - 1) !== null), 5000,
                  "the folder's rows are shown")
        compare(test.rowNames(), names)
    }
    function row(name: string): var {
        const rows = part("FolderRows")
        const index = test.rowNames().indexOf(name)
        verify(index >= 0, name)
        const item = rows.itemAtIndex(index)
        verify(item !== null, name)
        return item
    }
    function pickedNames(): var {
        compare(pickedSpy.count, 1)
        const urls = pickedSpy.signalArguments[0][0]
        const names = []
        for (let i = 0; i < urls.length; ++i) {
            verify(String(urls[i]).startsWith(String(test.fixture) + "/"), urls[i])
            names.push(decodeURIComponent(String(urls[i]).split("/").pop()))
        }
        return names
    }
    // Typed into what has the focus, key by key.
    function type(text: string): void {
        for (let i = 0; i < text.length; ++i)
            keyClick(text[i])
    }
    function shownFolder(): string {
        return part("FolderPathField").text
    }

    function test_foldersFirstByNameWithoutHidden(): void {
        compare(test.rowNames(), test.shownNames)
        compare(part("SelectionText").text, "No files selected")
        verify(!part("ChooserOpenButton").enabled)
    }

    // Each step: a click on a row with modifiers, or a key with modifiers; then Return picks the selection
    // (in the rows' order).
    function test_selection_data() {
        const ctrl = Qt.ControlModifier
        const shift = Qt.ShiftModifier
        return [
            { tag: "click", steps: [["bravo.txt", 0]], picked: ["bravo.txt"] },
            { tag: "clickReplaces", steps: [["bravo.txt", 0], ["delta.txt", 0]], picked: ["delta.txt"] },
            { tag: "ctrlClickAdds", steps: [["echo.txt", 0], ["bravo.txt", ctrl]], picked: ["bravo.txt", "echo.txt"] },
            { tag: "ctrlClickRemoves", steps: [["bravo.txt", 0], ["delta.txt", ctrl], ["bravo.txt", ctrl]],
              picked: ["delta.txt"] },
            { tag: "shiftClickExtends", steps: [["bravo.txt", 0], ["delta.txt", shift]],
              picked: ["bravo.txt", "Charlie.txt", "delta.txt"] },
            { tag: "shiftClickUpwards", steps: [["echo.txt", 0], ["Charlie.txt", shift]],
              picked: ["Charlie.txt", "delta.txt", "echo.txt"] },
            { tag: "shiftClickReplacesTheRange", steps: [["delta.txt", 0], ["echo.txt", shift], ["bravo.txt", shift]],
              picked: ["bravo.txt", "Charlie.txt", "delta.txt"] },
            { tag: "shiftClickFromAFolderTakesOnlyFiles", steps: [["beta", 0], ["Charlie.txt", shift]],
              picked: ["bravo.txt", "Charlie.txt"] },
            { tag: "ctrlShiftClickAdds", steps: [["bravo.txt", 0], ["delta.txt", ctrl], ["echo.txt", ctrl | shift]],
              picked: ["bravo.txt", "delta.txt", "echo.txt"] },
            { tag: "ctrlA", steps: [["beta", 0], [Qt.Key_A, ctrl]],
              picked: ["bravo.txt", "Charlie.txt", "delta.txt", "echo.txt"] },
            { tag: "downMovesTheSelection", steps: [["bravo.txt", 0], [Qt.Key_Down, 0]], picked: ["Charlie.txt"] },
            { tag: "shiftDownExtends", steps: [["bravo.txt", 0], [Qt.Key_Down, shift], [Qt.Key_Down, shift]],
              picked: ["bravo.txt", "Charlie.txt", "delta.txt"] },
            { tag: "ctrlDownAndSpaceAdd", steps: [["bravo.txt", 0], [Qt.Key_Down, ctrl], [Qt.Key_Down, ctrl],
                                                   [Qt.Key_Space, 0]], picked: ["bravo.txt", "delta.txt"] },
            { tag: "endFromAFolder", steps: [["Alpha", 0], [Qt.Key_End, 0]], picked: ["echo.txt"] },
        ]
    }

    function test_selection(data) {
        for (const [what, modifiers] of data.steps) {
            if (typeof what === "string")
                mouseClick(test.row(what), 20, 10, Qt.LeftButton, modifiers)
            else
                keyClick(what, modifiers)
        }
        compare(part("SelectionText").text, data.picked.length === 1 ? "1 file selected"
                                                                      : data.picked.length + " files selected")
        verify(part("ChooserOpenButton").enabled)
        compare(pickedSpy.count, 0)
        keyClick(Qt.Key_Return)
        compare(test.pickedNames(), data.picked)
    }

    function test_openButtonPicksTheSelection(): void {
        mouseClick(test.row("Charlie.txt"))
        mouseClick(test.row("echo.txt"), 20, 10, Qt.LeftButton, Qt.ControlModifier)
        mouseClick(part("ChooserOpenButton"))
        compare(test.pickedNames(), ["Charlie.txt", "echo.txt"])
    }

    function test_doubleClickOnAFilePicksIt(): void {
        mouseClick(test.row("bravo.txt"))
        mouseDoubleClickSequence(test.row("delta.txt"))
        compare(test.pickedNames(), ["delta.txt"])
    }

    // A folder is never picked: clicking one empties the selection, and Return enters it.
    function test_aFolderIsEnteredNotPicked_data() {
        return [
            { tag: "doubleClick", enter: () => mouseDoubleClickSequence(test.row("beta")) },
            { tag: "clickAndReturn", enter: () => { mouseClick(test.row("bravo.txt")); mouseClick(test.row("beta"))
                                                    verify(!part("ChooserOpenButton").enabled); keyClick(Qt.Key_Return) } },
            { tag: "typedRelativePath", enter: () => { keyClick(Qt.Key_L, Qt.ControlModifier); test.type("beta")
                                                       keyClick(Qt.Key_Return) } },
        ]
    }

    function test_aFolderIsEnteredNotPicked(data) {
        const top = test.shownFolder()
        data.enter()
        test.waitForRows(["inner.txt"])
        compare(pickedSpy.count, 0)
        compare(test.shownFolder(), top + "/beta")
        // Nothing chosen in the folder left behind goes with it.
        compare(part("SelectionText").text, "No files selected")
        mouseClick(test.row("inner.txt"))
        keyClick(Qt.Key_Backspace)
        test.waitForRows(test.shownNames)
        compare(test.shownFolder(), top)
        // Back up, the cursor is on the folder just left: Return enters it again.
        compare(part("FolderRows").currentIndex, test.shownNames.indexOf("beta"))
        keyClick(Qt.Key_Return)
        test.waitForRows(["inner.txt"])
        mouseClick(part("FolderUpButton"))
        test.waitForRows(test.shownNames)
        compare(pickedSpy.count, 0)
    }

    // Picking folders: only folders are listed; several, or one when only one is asked for.
    function test_pickingFolders_data() {
        const ctrl = Qt.ControlModifier
        const shift = Qt.ShiftModifier
        return [
            { tag: "click", several: true, steps: [["beta", 0]], picked: ["beta"] },
            { tag: "ctrlClick", several: true, steps: [["Alpha", 0], ["zeta", ctrl]], picked: ["Alpha", "zeta"] },
            { tag: "shiftClick", several: true, steps: [["Alpha", 0], ["zeta", shift]], picked: ["Alpha", "beta", "zeta"] },
            { tag: "oneCtrlClick", several: false, steps: [["Alpha", 0], ["zeta", ctrl]], picked: ["zeta"] },
            { tag: "oneShiftClick", several: false, steps: [["Alpha", 0], ["zeta", shift]], picked: ["zeta"] },
            { tag: "oneCtrlA", several: false, steps: [["beta", 0], [Qt.Key_A, ctrl]], picked: ["beta"] },
        ]
    }

    function test_pickingFolders(data) {
        test.chooser.pickFolders = true
        test.chooser.several = data.several
        test.waitForRows(["Alpha", "beta", "zeta"])
        for (const [what, modifiers] of data.steps) {
            if (typeof what === "string")
                mouseClick(test.row(what), 20, 10, Qt.LeftButton, modifiers)
            else
                keyClick(what, modifiers)
        }
        mouseClick(part("ChooserOpenButton"))
        compare(test.pickedNames(), data.picked)
    }

    // Picking folders with none selected, "Open" takes the folder entered last.
    function test_openWithoutASelectionTakesTheShownFolder(): void {
        test.chooser.pickFolders = true
        test.waitForRows(["Alpha", "beta", "zeta"])
        mouseDoubleClickSequence(test.row("beta"))
        test.waitForRows([])
        verify(part("ChooserOpenButton").enabled)
        mouseClick(part("ChooserOpenButton"))
        compare(test.pickedNames(), ["beta"])
    }

    // A double click enters a folder also when folders are picked; a typed file is not taken for one.
    function test_pickingFoldersEntersThem(): void {
        test.chooser.pickFolders = true
        test.waitForRows(["Alpha", "beta", "zeta"])
        const top = test.shownFolder()
        mouseDoubleClickSequence(test.row("beta"))
        compare(test.shownFolder(), top + "/beta")
        test.waitForRows([])
        verify(part("EmptyFolderText").visible)
        compare(pickedSpy.count, 0)
        keyClick(Qt.Key_Backspace)
        test.waitForRows(["Alpha", "beta", "zeta"])
        keyClick(Qt.Key_L, Qt.ControlModifier)
        test.type("bravo.txt")
        keyClick(Qt.Key_Return)
        verify(part("FolderPathError").visible)
        compare(pickedSpy.count, 0)
    }

    // Up from the folder the chooser opened in: the folder that holds it, the cursor on the folder left.
    function test_upFromTheFolderItOpensIn(): void {
        test.chooser.destroy()
        test.chooser = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/FileChooser.qml").createObject(test.parent,
            { folder: String(test.fixture) + "/beta", width: 760, height: 520 })
        test.waitForRows(["inner.txt"])
        verify(part("FolderUpButton").enabled)
        mouseClick(part("FolderUpButton"))
        test.waitForRows(test.shownNames)
        compare(part("FolderRows").currentIndex, test.shownNames.indexOf("beta"))
    }

    function test_typedFilePathPicksIt(): void {
        const path = test.shownFolder() + "/Charlie.txt"
        keyClick(Qt.Key_L, Qt.ControlModifier)
        verify(part("FolderPathField").activeFocus)
        test.type(path)
        compare(part("FolderPathField").text, path)
        keyClick(Qt.Key_Return)
        compare(test.pickedNames(), ["Charlie.txt"])
    }

    function test_typedPathThatNamesNothing(): void {
        keyClick(Qt.Key_L, Qt.ControlModifier)
        test.type("no such folder")
        keyClick(Qt.Key_Return)
        verify(part("FolderPathError").visible)
        compare(test.rowNames(), test.shownNames)
        compare(pickedSpy.count, 0)
        // Typing again clears the line.
        keyClick(Qt.Key_X)
        verify(!part("FolderPathError").visible)
    }

    function test_escapeCancels_data() {
        return [
            { tag: "fromTheRows", path: false },
            { tag: "fromThePathBar", path: true },
        ]
    }

    function test_escapeCancels(data) {
        mouseClick(test.row("bravo.txt"))
        if (data.path)
            keyClick(Qt.Key_L, Qt.ControlModifier)
        keyClick(Qt.Key_Escape)
        compare(cancelledSpy.count, 1)
        compare(pickedSpy.count, 0)
    }

    function test_cancelButton(): void {
        mouseClick(part("ChooserCancelButton"))
        compare(cancelledSpy.count, 1)
        compare(pickedSpy.count, 0)
    }
}
