// A program that links the probe library lazily: nothing of it is loaded until its first call, and the calls
// then behave as direct ones, whatever registers and stack their arguments use.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Probe.h"

namespace {

// RTLD_NOLOAD gives a handle only if the library is already in the process, so asking does not
// load it. A handle obtained this way adds a reference, which dlclose drops again.
bool ProbeLoaded() {
    void* handle = ::dlopen("libtallowick_lazy_probe.so", RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

// Holds only while nothing earlier in the process has called the library. With every argument 1
// the sum is 1 + 2 + ... + 8 = 36.
TEST(LazyLinkTests, TheLibraryIsLoadedAtItsFirstCallAndNotBefore) {
    EXPECT_FALSE(ProbeLoaded());
    EXPECT_EQ(probe_sum_integers(1, 1, 1, 1, 1, 1, 1, 1), 36);
    EXPECT_TRUE(ProbeLoaded());
}

// Each argument is weighted by its position, so a swapped or lost one changes the sum: 1 + 4 + ...
// + 64 = 204, and up to 100 it is 385. The mixed call gives 1 + 4.5 + 1 = 6.5.
TEST(LazyLinkTests, ArgumentsReachTheFunctionOnTheFirstCallAndLater) {
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call == 0 ? "first call" : "second call");
        EXPECT_EQ(probe_sum_integers(1, 2, 3, 4, 5, 6, 7, 8), 204);
        EXPECT_DOUBLE_EQ(probe_sum_doubles(1, 2, 3, 4, 5, 6, 7, 8, 9, 10), 385);
        EXPECT_DOUBLE_EQ(probe_mixed(2, 0.5, 3, 1.5, 4, 0.25), 6.5);
        EXPECT_DOUBLE_EQ(probe_variadic(3, 1.0, 2.0, 3.0), 14);
    }
}

TEST(LazyLinkTests, AVariadicFirstCallKeepsItsVectorArguments) {
    EXPECT_DOUBLE_EQ(probe_variadic(4, 0.5, 1.5, 2.5, 3.5), 0.5 + 3 + 7.5 + 14);
}

TEST(LazyLinkTests, AVariableThatHoldsAFunctionCallsTheLibrarysFunction) {
    EXPECT_EQ(probe_hook(21), 42);
    EXPECT_EQ(probe_hook(5), 10);
}

// Descending arguments give 8 + 14 + 18 + 20 + 20 + 18 + 14 + 8 = 120.
TEST(LazyLinkTests, AFunctionsAddressCallsTheLibrarysFunction) {
    long (*sum)(long, long, long, long, long, long, long, long) = &probe_sum_integers;
    EXPECT_EQ(sum(8, 7, 6, 5, 4, 3, 2, 1), 120);
}

// Each thread writes only its own elements, so no lock is needed, and the joins come before the
// reads. Thread 3 expects 3 + 8 * 1 = 11 and 3 + 10 * 1 = 13.
TEST(LazyLinkTests, ThreadsThatCallFirstAtOnceAllGetTheirResults) {
    std::vector<std::thread> threads;
    std::vector<long> results(8);
    std::vector<double> doubles(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            results[i] = probe_sum_integers(i, 0, 0, 0, 0, 0, 0, 1);
            doubles[i] = probe_sum_doubles(i, 0, 0, 0, 0, 0, 0, 0, 0, 1);
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(results[i], i + 8);
        EXPECT_DOUBLE_EQ(doubles[i], i + 10);
    }
}

} // namespace
