import QtQuick
import QtTest
import Tallowick

// Texts from outside (peer file names, service errors, exception messages) never render as rich text:
// every text element of every panel is plain text, and markup shows as its characters.
TestCase {
    id: test
    name: "PlainText"
    when: windowShown

    property var window: null

    function init() {
        const component = Qt.createComponent("qrc:/qt/qml/Tallowick/Views/MainWindow.qml")
        test.window = component.createObject(null, { vm: harness.vm, ui: harness.ui })
    }
    function cleanup() {
        test.window.close()
        test.window.destroy()
        test.window = null
    }

    function collectTexts(item, out) {
        // The text fields' placeholders belong to the toolkit's style and show our own constant hints.
        if (item.textFormat !== undefined && item.text !== undefined && !String(item).startsWith("QQuickPlaceholderText"))
            out.push(item)
        const children = item.children !== undefined ? item.children : []
        for (let i = 0; i < children.length; ++i)
            collectTexts(children[i], out)
        return out
    }

    function test_everyTextElementIsPlainText_data() {
        const rows = []
        for (let s = 0; s <= 11; ++s)
            rows.push({ tag: "state " + s, state: s })
        return rows
    }

    function test_everyTextElementIsPlainText(data) {
        harness.goTo(data.state)
        test.window.vm = harness.vm
        const texts = collectTexts(test.window.contentItem, [])
        verify(texts.length > 5)
        for (let i = 0; i < texts.length; ++i)
            compare(texts[i].textFormat, Text.PlainText, "text element '" + texts[i].text + "' (" + texts[i] + ")")
    }

    function test_markupInABannerShowsItsCharacters() {
        harness.goTo(AppState.Lobby)
        test.window.vm = harness.vm
        const markup = "<b>bold</b> <a href=\"https://evil.example\">click</a> <img src=\"x\">"
        harness.showBanner(markup, markup, NotificationType.Error)
        const texts = collectTexts(test.window.contentItem, [])
        let title = null
        for (let i = 0; i < texts.length; ++i)
            if (texts[i].objectName === "AlertTitle")
                title = texts[i]
        verify(title !== null)
        compare(title.text, markup)
        // Rendered as characters: the painted text is as wide as the plain string, wider than "bold click".
        verify(title.paintedWidth > title.font.pixelSize * 20, "painted width " + title.paintedWidth)
        compare(title.hoveredLink, "")
    }
}
