import QtQuick
import QtQuick.Dialogs
import QtQuick.Window
import Tallowick

// One file or folder picker, made for one request of the window services and destroyed once answered.
// With the desktop's own chooser (native) the chooser itself is the window over the owner and this window
// stays hidden; otherwise this window opens over the owner and modal to it, filled by the program's own
// chooser (FileChooser) of files or folders.
// The request is answered exactly once: the chosen items, or nothing when cancelled or closed; when the
// owner closes first, the window services have answered already (withdraw) and nothing picked counts.
Window {
    id: picker
    objectName: "PickerWindow"

    required property UiServices ui
    required property int requestId
    // 0 files (several), 1 folders, 2 one folder.
    required property int mode
    required property string pickTitle
    // A file URL or empty.
    required property string startFolder
    required property Window owner
    required property bool nativeChooser

    property bool answered: false
    // The program's own chooser unless the desktop has one.
    readonly property bool ownChooser: !picker.nativeChooser

    title: picker.pickTitle
    transientParent: picker.owner
    modality: Qt.WindowModal
    flags: Qt.Dialog
    width: 760
    height: 520
    minimumWidth: 520
    minimumHeight: 360
    color: Theme.brushSurface1

    function answer(urls: list<string>): void {
        if (picker.answered)
            return
        picker.answered = true
        picker.ui.CompletePick(picker.requestId, urls)
        picker.close()
        picker.destroy()
    }

    // The owner has closed: the request is answered already.
    function withdraw(): void {
        picker.answered = true
        fileChooser.close()
        folderChooser.close()
        picker.close()
        picker.destroy()
    }

    function start(): void {
        if (picker.ownChooser) {
            const chooser = ownChooserLoader.item as FileChooser
            chooser.pickFolders = picker.mode !== 0
            chooser.several = picker.mode !== 2
            chooser.picked.connect(picker.answer)
            chooser.cancelled.connect(() => picker.answer([]))
            if (picker.startFolder.length > 0)
                chooser.openFolder(picker.startFolder)
            picker.x = picker.owner.x + (picker.owner.width - picker.width) / 2
            picker.y = picker.owner.y + (picker.owner.height - picker.height) / 2
            picker.show()
            picker.requestActivate()
            chooser.focusList()
        } else if (picker.mode === 0) {
            if (picker.startFolder.length > 0)
                fileChooser.currentFolder = picker.startFolder
            fileChooser.open()
        } else {
            if (picker.startFolder.length > 0)
                folderChooser.currentFolder = picker.startFolder
            folderChooser.open()
        }
    }

    onClosing: {
        if (!picker.answered) {
            fileChooser.close()
            folderChooser.close()
            picker.answer([])
        }
    }

    Loader {
        id: ownChooserLoader
        anchors.fill: parent
        active: picker.ownChooser
        focus: true
        sourceComponent: FileChooser {}
    }

    FileDialog {
        id: fileChooser
        parentWindow: picker.nativeChooser ? picker.owner : picker
        title: picker.pickTitle
        fileMode: FileDialog.OpenFiles
        onAccepted: {
            let urls = []
            for (let i = 0; i < fileChooser.selectedFiles.length; ++i)
                urls.push(String(fileChooser.selectedFiles[i]))
            picker.answer(urls)
        }
        onRejected: picker.answer([])
    }

    FolderDialog {
        id: folderChooser
        parentWindow: picker.nativeChooser ? picker.owner : picker
        title: picker.pickTitle
        onAccepted: picker.answer([String(folderChooser.selectedFolder)])
        onRejected: picker.answer([])
    }
}
