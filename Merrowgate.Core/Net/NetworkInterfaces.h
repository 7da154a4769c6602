#pragma once
// The machine's network interfaces with their unicast addresses, as the operating system lists them.
#include <functional>
#include <string>
#include <vector>

#include "Foundation/IpEndpoint.h"

namespace Merrowgate::Net {

struct NetworkInterfaceInfo {
    std::string Name;
    // Linux has no separate description; it repeats the name.
    std::string Description;
    bool IsUp = false;       // administratively up and running (carrier)
    bool IsLoopback = false;
    std::vector<IpAddress> Addresses; // unicast addresses in the order listed
};

// getifaddrs, grouped per interface in the order of first appearance.
std::vector<NetworkInterfaceInfo> EnumerateNetworkInterfaces();

// Lets tests hand in an interface list instead of the machine's own.
using NetworkInterfaceProvider = std::function<std::vector<NetworkInterfaceInfo>()>;

} // namespace Merrowgate::Net
