#pragma once
// The end-user licence agreement shown on the EULA panel and in the About panel. Accepting it stores its
// hash in the settings; a stored hash that differs from the current one shows the agreement again.
#include <string>
#include <string_view>

namespace Merrowgate::Gui {

class EulaContent {
public:
    static std::string_view Text();
    // SHA-256 of the UTF-8 text (no byte-order mark) as 64 lower-case hexadecimal digits.
    static std::string GetHash();
    static std::string Sha256Hex(std::string_view bytes);
};

} // namespace Merrowgate::Gui
