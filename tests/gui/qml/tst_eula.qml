import QtQuick
import QtTest
import Tallowick

// The EULA card: "I Accept" only once the text has been seen to its end; Return and Enter both accept.
TestCase {
    id: test
    name: "EulaCard"
    when: windowShown
    visible: true
    width: 900
    height: 600

    Component {
        id: cardComponent
        EulaCard {}
    }

    function makeCard(text) {
        harness.reset(false, text)
        const card = createTemporaryObject(cardComponent, test, { vm: harness.vm })
        verify(card !== null)
        return card
    }

    function findByName(item, name) {
        if (item.objectName === name)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = findByName(item.children[i], name)
            if (found)
                return found
        }
        return null
    }

    function test_longTextNeedsScrollingToTheEnd() {
        const card = makeCard(harness.longText(200))
        const scroller = findByName(card, "EulaScrollViewer")
        const accept = findByName(card, "AcceptEulaButton")
        waitForRendering(card)
        verify(scroller.contentHeight > scroller.height)
        verify(!accept.enabled)
        // 2.5 units above the end: not yet.
        scroller.contentY = scroller.contentHeight - scroller.height - 2.5
        verify(!accept.enabled)
        // 1.5 units above the end: read.
        scroller.contentY = scroller.contentHeight - scroller.height - 1.5
        verify(accept.enabled)
        // Scrolling back up keeps it enabled.
        scroller.contentY = 0
        verify(accept.enabled)
        mouseClick(accept)
        compare(harness.vm.State, AppState.Lobby)
        compare(harness.acceptedEulaSaves(), 1)
    }

    // The licence's line breaks inside a paragraph do not break the shown lines; paragraphs stay apart.
    function test_paragraphsWrapToTheCard() {
        const card = makeCard("Title\n\n1. One line\nand its rest.\n\n2. Two.\n")
        compare(findByName(card, "EulaText").text, "Title\n\n1. One line and its rest.\n\n2. Two.\n")
    }

    function test_aShortTextIsReadAtOnce() {
        const card = makeCard("Short terms.")
        waitForRendering(card)
        verify(findByName(card, "AcceptEulaButton").enabled)
    }

    // Nothing on screen is nothing read: a text of no size (not laid out yet, or empty) fits any viewport
    // but must not count as read to its end.
    function test_aTextOfNoSizeDoesNotCount_data() {
        return [
            { tag: "card without a size", text: "Terms.", width: 0, height: 0 },
            { tag: "empty text", text: "", width: 640, height: 440 },
        ]
    }

    function test_aTextOfNoSizeDoesNotCount(data) {
        harness.reset(false, data.text)
        const card = createTemporaryObject(cardComponent, test, { vm: harness.vm, width: data.width, height: data.height })
        waitForRendering(test)
        verify(!harness.vm.CanAcceptEula)
        verify(!findByName(card, "AcceptEulaButton").enabled)
    }

    function test_returnAndEnterBothAccept_data() {
        return [{ tag: "Return", key: Qt.Key_Return }, { tag: "Enter", key: Qt.Key_Enter }]
    }

    function test_returnAndEnterBothAccept(data) {
        const card = makeCard("Short terms.")
        waitForRendering(card)
        const accept = findByName(card, "AcceptEulaButton")
        accept.forceActiveFocus()
        verify(accept.activeFocus)
        keyClick(data.key)
        compare(harness.vm.State, AppState.Lobby)
    }
}
