// The guard the test programs install: a QML warning fails the running test, other messages do not.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>

#include "support/QmlWarnings.h"

namespace Merrowgate::Gui::Testing {
namespace {

// The markup of a case must compile and may go wrong only when the object is created, because the
// test requires a ready component first. The name becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct FaultyQmlCase {
    const char* name;
    const char* qml;
    const char* reported; // a part of the failure the guard reports
};

class QmlWarningGuardTests : public testing::TestWithParam<FaultyQmlCase> {};

TEST_P(QmlWarningGuardTests, FailsTheTestThatPrintsIt) {
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(GetParam().qml, QUrl(QStringLiteral("qrc:/guard/Faulty.qml")));
    // A compile error would end the case before anything is created, and the missing warning would
    // then look like a fault of the guard.
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    // Declared after the engine and the component, so the object is destroyed before both.
    std::unique_ptr<QObject> object;
    // The macro catches the failure that the guard adds and passes only if there is exactly one
    // and it contains the given text. A case that printed two warnings would fail.
    EXPECT_NONFATAL_FAILURE(object.reset(component.create()), GetParam().reported);
}

// In the binding loop each side needs the other plus one, so no value settles it. In the last case
// the faulty import sits inside a data URL, with %0A as its line break; it is read only when the
// Loader runs, so the outer document still compiles.
INSTANTIATE_TEST_SUITE_P(
    Cases, QmlWarningGuardTests,
    testing::Values(
        // A delegate that reads a row which is gone.
        FaultyQmlCase{"TypeError", "import QtQuick\nItem { property QtObject row: null; property string label: row.objectName }",
                      "TypeError: Cannot read property 'objectName' of null"},
        FaultyQmlCase{"ReferenceError", "import QtQuick\nItem { property real w: missingItem.width }", "ReferenceError"},
        FaultyQmlCase{"BindingLoop", "import QtQuick\nItem { width: height + 1; height: width + 1 }", "Binding loop detected"},
        FaultyQmlCase{"MissingModule",
                      "import QtQuick\nLoader { source: \"data:text/plain,import No.Such.Module%0AItem {}\" }",
                      "is not installed"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the guarded forms of those bindings print: nothing, and the test passes.
TEST(QmlWarningGuardQuietTests, GuardedBindingsPassQuietly) {
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nItem { property QtObject row: null; property string label: row?.objectName ?? \"\" }",
                      QUrl(QStringLiteral("qrc:/guard/Guarded.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    std::unique_ptr<QObject> object{component.create()};
    // Must stop the test here, since the next line uses the object.
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->property("label").toString(), QString());
}

struct QmlMessageCase {
    const char* name;
    QtMsgType type;
    const char* category;
    const char* file;
    const char* text;
    bool qmlWarning;
};

class QmlWarningClassifierTests : public testing::TestWithParam<QmlMessageCase> {};

TEST_P(QmlWarningClassifierTests, TellsQmlWarningsFromOtherMessages) {
    const auto& c = GetParam();
    // The context keeps only the pointers it is given. The texts are string literals, so they
    // outlive the call.
    const QMessageLogContext context{c.file, c.file ? 12 : 0, nullptr, c.category};
    EXPECT_EQ(IsQmlWarning(c.type, context, QString::fromUtf8(c.text)), c.qmlWarning);
}

// A QML file as the source, a layout message or a missing module is enough, and the module case
// counts as a critical message too. Severity still matters: console.log from a QML file is no
// warning. A .qml name inside the text of another category does not count either, as the ssl row
// shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, QmlWarningClassifierTests,
    testing::Values(
        QmlMessageCase{"EngineWarningWithItsFile", QtWarningMsg, "default", "qrc:/qt/qml/Tallowick/Views/LobbyPanel.qml",
                    "qrc:/qt/qml/Tallowick/Views/LobbyPanel.qml:267: Unable to lay out", true},
        QmlMessageCase{"ConsoleWarnFromQml", QtWarningMsg, "qml", "qrc:/qt/qml/Tallowick/Views/AccountCard.qml", "odd", true},
        QmlMessageCase{"LayoutsGaveUp", QtWarningMsg, "default", nullptr,
                    "Qt Quick Layouts: Detected recursive rearrange. Aborting after two iterations.", true},
        QmlMessageCase{"MissingModuleAnywhere", QtCriticalMsg, "qt.quick.dialogs", nullptr,
                    "module \"Qt.labs.folderlistmodel\" is not installed", true},
        QmlMessageCase{"ConsoleLogFromQml", QtDebugMsg, "qml", "qrc:/qt/qml/Tallowick/Views/AccountCard.qml", "hello", false},
        QmlMessageCase{"CoreWarning", QtWarningMsg, "default", "Merrowgate.Core/Net/HttpClient.cpp", "connection reset", false},
        QmlMessageCase{"OtherCategoryNamingAFile", QtWarningMsg, "qt.network.ssl", nullptr, "cannot read /tmp/a.qml: denied",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace Merrowgate::Gui::Testing
