/*
 * Gives a role its log name; values outside the enumeration fall past the switch.
 */
#include "Connection/Role.h"

namespace Merrowgate::Connection {

std::string_view ToString(Role value) noexcept {
    switch (value) {
    case Role::Server: return "Server";
    case Role::Client: return "Client";
    }
    return "Unknown";
}

} // namespace Merrowgate::Connection
