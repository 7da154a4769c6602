#pragma once
// UTF-8 encoding of single code points.
#include <string>

namespace Merrowgate {

// Appends the UTF-8 form of `cp` (1 to 4 bytes). The caller passes a valid code point: nothing is
// checked, and a surrogate is written in the 3-byte form like any other value below U+10000.
void AppendUtf8(std::string& out, char32_t cp);

} // namespace Merrowgate
