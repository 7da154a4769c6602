import QtQuick
import QtTest

// Each function prints one QML warning and checks nothing else: the view-test program must fail every one
// of them (CMake runs them one by one and expects that failure in the output).
TestCase {
    id: test
    name: "QmlWarningsFail"
    when: windowShown

    Component {
        id: readsARemovedRow
        Item {
            property QtObject row: null
            property string label: row.objectName
        }
    }
    Component {
        id: bindingLoop
        Item {
            width: height + 1
            height: width + 1
        }
    }
    Component {
        id: missingModule
        Loader {
            source: "data:text/plain,import No.Such.Module%0AItem {}"
        }
    }

    function test_typeError(): void {
        createTemporaryObject(readsARemovedRow, test)
    }
    function test_bindingLoop(): void {
        createTemporaryObject(bindingLoop, test)
    }
    function test_missingModule(): void {
        createTemporaryObject(missingModule, test)
    }
}
