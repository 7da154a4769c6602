pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt.labs.folderlistmodel
import Tallowick

// The program's own chooser of files (or of folders), for desktops that offer no chooser of their own: a path
// bar (up, and a path to type), the folder's folders and then its files by name (hidden ones left out), and
// Open / Cancel. A click selects one file, Ctrl+click adds or removes one, Shift+click takes the files from
// the row last clicked to this one, Ctrl+A takes every file of the folder; a double click enters a folder or
// picks a file, Return picks the selection (or enters the folder under the cursor), Escape cancels. Picking
// files, the selection holds files only: a folder is entered, never picked. Picking folders, only folders
// are listed, a click selects one (and the keys above select several unless only one is asked for), and a
// double click enters it; with none selected, "Open" picks the folder shown (the one entered last).
FocusScope {
    id: chooser
    objectName: "FileChooser"

    // Folders are picked instead of files; `several` of them (or of the files) at once.
    property bool pickFolders: false
    property bool several: true
    // The folder shown (a file URL); home until set, never the process's working folder.
    property url folder: LocalFolders.homeFolder()
    // The selected items: file URL (as text) -> true. Replaced, never changed in place, so bindings follow.
    property var selection: ({})
    readonly property int selectionCount: Object.keys(chooser.selection).length
    // Where Shift extends from: the row last clicked, or moved to without Shift.
    property int anchorRow: -1
    // Shown under the path bar after a typed path that names nothing.
    property string pathError: ""
    // The row to put the cursor on once the folder has been read (the folder just left, going up).
    property url cursorTarget

    readonly property int sizeColumnWidth: 90
    readonly property int modifiedColumnWidth: 130
    readonly property int rowHeight: 30

    // urls: the file URLs (as text) of the picked items.
    signal picked(var urls)
    signal cancelled()

    implicitWidth: 720
    implicitHeight: 480

    function openFolder(url: url): void {
        chooser.cursorTarget = ""
        chooser.selection = {}
        chooser.anchorRow = -1
        chooser.pathError = ""
        pathField.text = LocalFolders.displayPath(url)
        if (String(chooser.folder) !== String(url)) {
            rows.currentIndex = -1
            chooser.folder = url
        }
        rows.forceActiveFocus()
    }
    function goUp(): void {
        const parentFolder = LocalFolders.parentFolder(chooser.folder)
        if (String(parentFolder).length === 0)
            return
        const left = chooser.folder
        chooser.openFolder(parentFolder)
        chooser.cursorTarget = left
    }
    function goToTyped(): void {
        const target = LocalFolders.resolve(pathField.text, chooser.folder)
        if (String(target).length > 0 && LocalFolders.isFolder(target))
            chooser.openFolder(target)
        else if (String(target).length > 0 && !chooser.pickFolders)
            chooser.picked([String(target)])
        else if (String(target).length > 0)
            chooser.pathError = qsTr("This path names a file, not a folder.")
        else
            chooser.pathError = qsTr("There is no file or folder at this path.")
    }
    function focusList(): void {
        rows.forceActiveFocus()
    }

    function urlAt(row: int): string {
        return String(folderModel.get(row, "fileUrl"))
    }
    function isFolderRow(row: int): bool {
        return folderModel.isFolder(row)
    }
    function selectable(row: int): bool {
        return chooser.isFolderRow(row) === chooser.pickFolders
    }
    function selectOnly(row: int): void {
        const chosen = {}
        if (chooser.selectable(row))
            chosen[chooser.urlAt(row)] = true
        chooser.selection = chosen
        chooser.anchorRow = row
    }
    function toggle(row: int): void {
        chooser.anchorRow = row
        if (!chooser.selectable(row))
            return
        const chosen = chooser.several ? Object.assign({}, chooser.selection) : {}
        const url = chooser.urlAt(row)
        if (chosen[url])
            delete chosen[url]
        else
            chosen[url] = true
        chooser.selection = chosen
    }
    // The items from the anchor to the row, added to the selection (keep) or instead of it.
    function extendTo(row: int, keep: bool): void {
        if (!chooser.several) {
            chooser.selectOnly(row)
            return
        }
        const from = chooser.anchorRow >= 0 && chooser.anchorRow < folderModel.count ? chooser.anchorRow : row
        const chosen = keep ? Object.assign({}, chooser.selection) : {}
        for (let i = Math.min(from, row); i <= Math.max(from, row); ++i) {
            if (chooser.selectable(i))
                chosen[chooser.urlAt(i)] = true
        }
        chooser.selection = chosen
        if (chooser.anchorRow < 0)
            chooser.anchorRow = row
    }
    function selectAll(): void {
        if (!chooser.several)
            return
        const chosen = {}
        for (let i = 0; i < folderModel.count; ++i) {
            if (chooser.selectable(i))
                chosen[chooser.urlAt(i)] = true
        }
        chooser.selection = chosen
    }
    function clickRow(row: int, modifiers: int): void {
        rows.currentIndex = row
        rows.forceActiveFocus()
        if (modifiers & Qt.ShiftModifier)
            chooser.extendTo(row, (modifiers & Qt.ControlModifier) !== 0)
        else if (modifiers & Qt.ControlModifier)
            chooser.toggle(row)
        else
            chooser.selectOnly(row)
    }
    // The cursor moves to the row; without Ctrl it takes the selection with it (Shift: extends it).
    function moveTo(row: int, modifiers: int): void {
        if (folderModel.count === 0)
            return
        const target = Math.max(0, Math.min(folderModel.count - 1, row))
        rows.currentIndex = target
        if (modifiers & Qt.ShiftModifier)
            chooser.extendTo(target, false)
        else if (!(modifiers & Qt.ControlModifier))
            chooser.selectOnly(target)
    }
    function activateRow(row: int): void {
        if (chooser.isFolderRow(row)) {
            chooser.openFolder(chooser.urlAt(row))
            return
        }
        if (!chooser.selection[chooser.urlAt(row)])
            chooser.selectOnly(row)
        chooser.pick()
    }
    // Return: the selection, else the folder under the cursor is entered.
    function activateSelection(): void {
        if (chooser.selectionCount > 0)
            chooser.pick()
        else if (rows.currentIndex >= 0 && rows.currentIndex < folderModel.count && chooser.isFolderRow(rows.currentIndex))
            chooser.openFolder(chooser.urlAt(rows.currentIndex))
    }
    // The selected items in the list's order.
    function pick(): void {
        const urls = []
        for (let i = 0; i < folderModel.count; ++i) {
            const url = chooser.urlAt(i)
            if (chooser.selection[url])
                urls.push(url)
        }
        if (urls.length === 0 && chooser.pickFolders)
            urls.push(String(chooser.folder))
        if (urls.length > 0)
            chooser.picked(urls)
    }

    Component.onCompleted: pathField.text = LocalFolders.displayPath(chooser.folder)

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Escape) {
            chooser.cancelled()
            event.accepted = true
        } else if (event.matches(StandardKey.SelectAll)) {
            chooser.selectAll()
            event.accepted = true
        } else if (event.key === Qt.Key_L && (event.modifiers & Qt.ControlModifier)) {
            pathField.selectAll()
            pathField.forceActiveFocus()
            event.accepted = true
        }
    }

    FolderListModel {
        id: folderModel
        folder: chooser.folder
        showDirs: true
        showFiles: !chooser.pickFolders
        showDirsFirst: true
        showHidden: false
        showDotAndDotDot: false
        sortField: FolderListModel.Name
        sortCaseSensitive: false
        onStatusChanged: {
            if (folderModel.status !== FolderListModel.Ready)
                return
            const target = String(chooser.cursorTarget).length > 0 ? folderModel.indexOf(chooser.cursorTarget) : -1
            chooser.cursorTarget = ""
            rows.currentIndex = target >= 0 ? target : (folderModel.count > 0 ? 0 : -1)
            rows.positionViewAtIndex(Math.max(0, rows.currentIndex), ListView.Contain)
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            IconButton {
                objectName: "FolderUpButton"
                enabled: String(LocalFolders.parentFolder(chooser.folder)).length > 0
                opacity: enabled ? 1 : 0.4
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Up one folder")
                implicitWidth: 34
                implicitHeight: 34
                onClicked: chooser.goUp()
                contentItem: Item {
                    VectorIcon {
                        anchors.centerIn: parent
                        width: 20
                        height: 20
                        path: "M15,20H9V12H4.16L12,4.16L19.84,12H15V20Z"
                        fillColor: Theme.brushTextPrimary
                    }
                }
            }
            StudioInput {
                id: pathField
                objectName: "FolderPathField"
                Layout.fillWidth: true
                font.pixelSize: 13
                selectByMouse: true
                onAccepted: chooser.goToTyped()
                onTextEdited: chooser.pathError = ""
            }
        }

        Text {
            objectName: "FolderPathError"
            Layout.fillWidth: true
            visible: chooser.pathError.length > 0
            text: chooser.pathError
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: Theme.brushDanger
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 8
            color: Theme.brushSurface2

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 8
                spacing: 4

                // The column titles, over the same columns as the rows.
                Row {
                    Layout.fillWidth: true
                    Layout.rightMargin: rowsBar.size < 1 ? rowsBar.width + 4 : 0
                    leftPadding: 34
                    rightPadding: 8
                    Text {
                        width: parent.width - parent.leftPadding - parent.rightPadding - chooser.sizeColumnWidth
                               - chooser.modifiedColumnWidth
                        text: qsTr("Name")
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        font.weight: 700
                        color: Theme.brushTextSecondary
                    }
                    Text {
                        width: chooser.sizeColumnWidth
                        text: qsTr("Size")
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignRight
                        font.pixelSize: 12
                        font.weight: 700
                        color: Theme.brushTextSecondary
                    }
                    Text {
                        width: chooser.modifiedColumnWidth
                        text: qsTr("Modified")
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignRight
                        font.pixelSize: 12
                        font.weight: 700
                        color: Theme.brushTextSecondary
                    }
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Theme.hairlineBottom
                }

                ListView {
                    id: rows
                    objectName: "FolderRows"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    focus: true
                    activeFocusOnTab: true
                    keyNavigationEnabled: false
                    boundsBehavior: Flickable.StopAtBounds
                    currentIndex: -1
                    model: folderModel
                    // The bar sits beside the rows: they end where it begins.
                    ScrollBar.vertical: ScrollBar {
                        id: rowsBar
                        objectName: "FolderRowsScrollBar"
                        policy: ScrollBar.AsNeeded
                    }

                    Keys.onPressed: (event) => {
                        const page = Math.max(1, Math.floor(rows.height / chooser.rowHeight) - 1)
                        if (event.key === Qt.Key_Up && (event.modifiers & Qt.AltModifier)) {
                            chooser.goUp()
                            event.accepted = true
                            return
                        }
                        switch (event.key) {
                        case Qt.Key_Up: chooser.moveTo(rows.currentIndex - 1, event.modifiers); break
                        case Qt.Key_Down: chooser.moveTo(rows.currentIndex + 1, event.modifiers); break
                        case Qt.Key_PageUp: chooser.moveTo(rows.currentIndex - page, event.modifiers); break
                        case Qt.Key_PageDown: chooser.moveTo(rows.currentIndex + page, event.modifiers); break
                        case Qt.Key_Home: chooser.moveTo(0, event.modifiers); break
                        case Qt.Key_End: chooser.moveTo(folderModel.count - 1, event.modifiers); break
                        case Qt.Key_Space:
                            if (rows.currentIndex >= 0)
                                chooser.toggle(rows.currentIndex)
                            break
                        case Qt.Key_Return:
                        case Qt.Key_Enter: chooser.activateSelection(); break
                        case Qt.Key_Backspace: chooser.goUp(); break
                        default:
                            return
                        }
                        if (rows.currentIndex >= 0)
                            rows.positionViewAtIndex(rows.currentIndex, ListView.Contain)
                        event.accepted = true
                    }

                    delegate: Item {
                        id: row
                        required property int index
                        required property string fileName
                        required property url fileUrl
                        required property bool fileIsDir
                        required property var fileSize
                        required property date fileModified

                        readonly property bool selected: chooser.selection[String(row.fileUrl)] === true
                        objectName: "FolderRow"
                        width: rows.width - (rowsBar.size < 1 ? rowsBar.width + 4 : 0)
                        height: chooser.rowHeight

                        Rectangle {
                            anchors.fill: parent
                            radius: 6
                            color: row.selected ? Theme.brushAccent : Theme.brushTextPrimary
                            opacity: row.selected ? 0.35 : (rowMouse.containsMouse ? 0.06 : 0)
                        }
                        Rectangle {
                            anchors.fill: parent
                            radius: 6
                            color: Theme.transparent
                            border.width: 1
                            border.color: Theme.brushAccent
                            visible: rows.activeFocus && rows.currentIndex === row.index
                        }
                        Row {
                            anchors.fill: parent
                            leftPadding: 8
                            rightPadding: 8
                            spacing: 0
                            VectorIcon {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 18
                                height: 18
                                path: row.fileIsDir
                                      ? "M10,4H4C2.89,4 2,4.89 2,6V18A2,2 0 0,0 4,20H20A2,2 0 0,0 22,18V8C22,6.89 21.1,6 20,6H12L10,4Z"
                                      : "M13,9V3.5L18.5,9M6,2C4.89,2 4,2.89 4,4V20A2,2 0 0,0 6,22H18A2,2 0 0,0 20,20V8L14,2H6Z"
                                fillColor: row.fileIsDir ? Theme.brushAccent : Theme.brushTextSecondary
                            }
                            Item {
                                width: 8
                                height: 1
                            }
                            Text {
                                objectName: "FolderRowName"
                                anchors.verticalCenter: parent.verticalCenter
                                width: parent.width - parent.leftPadding - parent.rightPadding - 26
                                       - chooser.sizeColumnWidth - chooser.modifiedColumnWidth
                                text: row.fileName
                                textFormat: Text.PlainText
                                elide: Text.ElideMiddle
                                font.pixelSize: 13
                                font.weight: row.fileIsDir ? 600 : 400
                                color: Theme.brushTextPrimary
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                width: chooser.sizeColumnWidth
                                text: row.fileIsDir ? "" : LocalFolders.formatSize(row.fileSize)
                                textFormat: Text.PlainText
                                horizontalAlignment: Text.AlignRight
                                font.pixelSize: 12
                                color: Theme.brushTextSecondary
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                width: chooser.modifiedColumnWidth
                                text: LocalFolders.formatModified(row.fileModified)
                                textFormat: Text.PlainText
                                horizontalAlignment: Text.AlignRight
                                font.pixelSize: 12
                                color: Theme.brushTextSecondary
                            }
                        }
                        MouseArea {
                            id: rowMouse
                            anchors.fill: parent
                            hoverEnabled: true
                            onClicked: (mouse) => chooser.clickRow(row.index, mouse.modifiers)
                            onDoubleClicked: chooser.activateRow(row.index)
                        }
                    }

                    Text {
                        objectName: "EmptyFolderText"
                        anchors.centerIn: parent
                        visible: folderModel.status === FolderListModel.Ready && folderModel.count === 0
                        text: qsTr("This folder is empty.")
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        color: Theme.brushTextSecondary
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Text {
                objectName: "SelectionText"
                Layout.fillWidth: true
                text: chooser.pickFolders
                      ? (chooser.selectionCount === 0 ? qsTr("No folder selected: Open takes this folder")
                         : chooser.selectionCount === 1 ? qsTr("1 folder selected")
                         : qsTr("%1 folders selected").arg(chooser.selectionCount))
                      : (chooser.selectionCount === 0 ? qsTr("No files selected")
                         : chooser.selectionCount === 1 ? qsTr("1 file selected")
                         : qsTr("%1 files selected").arg(chooser.selectionCount))
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 12
                color: Theme.brushTextSecondary
            }
            GhostButton {
                objectName: "ChooserCancelButton"
                text: qsTr("Cancel")
                onClicked: chooser.cancelled()
            }
            PrimaryButton {
                objectName: "ChooserOpenButton"
                text: qsTr("Open")
                enabled: chooser.selectionCount > 0 || chooser.pickFolders
                onClicked: chooser.pick()
            }
        }
    }
}
