#pragma once
// Which side of a session this program is. The numeric values are fixed: they travel in records.
#include <cstdint>
#include <string_view>

namespace Merrowgate::Connection {

// The server builds the answer and listens,
// the client builds the offer and dials. A role swap exchanges them.
enum class Role : std::int32_t {
    Server = 0,
    Client = 1,
};

// The enumerator's name ("Server"), as logs show it; "Unknown" for a value outside the enumeration.
std::string_view ToString(Role value) noexcept;

} // namespace Merrowgate::Connection
