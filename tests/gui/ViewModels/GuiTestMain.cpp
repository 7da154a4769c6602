// GoogleTest on a QGuiApplication (offscreen unless the environment chooses a platform): the view models run
// on this thread's event loop, which the tests pump.
#include <QGuiApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Foundation/Log.h"

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleMock(&argc, argv);
    QGuiApplication app(argc, argv);
    Merrowgate::Log::SetMinimumLevel(Merrowgate::Log::Level::Verbose);
    return RUN_ALL_TESTS();
}
