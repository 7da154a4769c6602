// GoogleTest on a QGuiApplication (offscreen unless the environment chooses a platform): the view models run
// on this thread's event loop, which the tests pump. A QML warning (a window test's views, a test's own
// component) fails the test that was running when it was printed.
#include <QGuiApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Foundation/Log.h"
#include "support/QmlWarnings.h"

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleMock(&argc, argv);
    QGuiApplication app(argc, argv);
    Merrowgate::Log::SetMinimumLevel(Merrowgate::Log::Level::Verbose);
    Merrowgate::Gui::Testing::InstallQmlWarningGuard([](const QString& message, const char* file, int line) {
        ADD_FAILURE_AT(file ? file : "(no file)", line) << "QML warning: " << message.toStdString();
    });
    const int result = RUN_ALL_TESTS();
    qInstallMessageHandler(nullptr);
    return result;
}
