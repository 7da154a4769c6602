/*
 * Initialises Google Mock, which also sets up Google Test, and lets verbose log events through
 * before the tests run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Foundation/Log.h"

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    Merrowgate::Log::SetMinimumLevel(Merrowgate::Log::Level::Verbose);
    return RUN_ALL_TESTS();
}
