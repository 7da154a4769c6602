/*
 * Lists the machine's interfaces by walking the getifaddrs list once and merging entries of the
 * same name into one record. Name and flags come from an interface's first entry; later entries
 * can only add an address. A failed call gives an empty list, which looks the same as a machine
 * without interfaces.
 */
#include "Net/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace Merrowgate::Net {

std::vector<NetworkInterfaceInfo> EnumerateNetworkInterfaces() {
    ifaddrs* list = nullptr;
    std::vector<NetworkInterfaceInfo> result;
    if (getifaddrs(&list) != 0) return result;
    // Frees the list on every way out, also when an allocation below throws. The result holds
    // copies, so nothing points into the list afterwards.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name) continue;
        std::string name = entry->ifa_name;
        auto it = std::find_if(result.begin(), result.end(), [&](const auto& i) { return i.Name == name; });
        if (it == result.end()) {
            NetworkInterfaceInfo info;
            info.Name = name;
            info.Description = name;
            info.IsUp = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
            info.IsLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
            result.push_back(std::move(info));
            it = std::prev(result.end());
        }
        // An entry may have no address; its interface stays listed, because the record was added
        // above.
        if (!entry->ifa_addr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            std::array<std::uint8_t, 4> bytes;
            std::memcpy(bytes.data(), &sin->sin_addr, 4);
            it->Addresses.push_back(IpAddress::FromV4(bytes));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            std::array<std::uint8_t, 16> bytes;
            std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
            // The scope id says which link a link-local address belongs to, as fe80::1 can exist
            // on several.
            it->Addresses.push_back(IpAddress::FromV6(bytes, sin6->sin6_scope_id));
        }
    }
    return result;
}

} // namespace Merrowgate::Net
