/*
 * Checks that listing the network interfaces finds the loopback interface, up and with its IPv4
 * address, and gives unique names.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Net/NetworkInterfaces.h"

using namespace Merrowgate::Net;

// Only reads the interface list (no traffic, nothing offered anywhere).
TEST(NetworkInterfacesTests, ListsTheLoopbackInterfaceWithItsAddress) {
    auto interfaces = EnumerateNetworkInterfaces();
    auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.IsLoopback; });
    ASSERT_NE(lo, interfaces.end());
    EXPECT_TRUE(lo->IsUp);
    EXPECT_EQ(lo->Description, lo->Name);
    EXPECT_NE(std::find(lo->Addresses.begin(), lo->Addresses.end(), Merrowgate::IpAddress::Parse("127.0.0.1")), lo->Addresses.end());
    // Counts the entries sharing each name; an interface with several addresses must stay one
    // entry, not become one per address.
    for (const auto& i : interfaces) EXPECT_EQ(std::count_if(interfaces.begin(), interfaces.end(), [&](const auto& j) { return j.Name == i.Name; }), 1);
}
