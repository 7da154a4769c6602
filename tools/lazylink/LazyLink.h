// The run-time half of a program's lazily loaded libraries (cmake/LazyLink.cmake): the generated entries call
// Resolve with an entry's index the first time they are called.
#pragma once

#include <cstddef>
#include <cstdint>

namespace LazyLink {

// The most libraries one table may name (the generated table checks it when it is compiled).
inline constexpr std::size_t MaxLibraries = 32;

struct Table {
    const char* Names;                 // the entries' names, each ended by a NUL
    const std::uint32_t* NameOffsets;  // where each entry's name starts in Names
    const std::uint8_t* LibraryOf;     // the index in Libraries of each entry's library
    const std::uint8_t* Indirect;      // 1: the name is a variable that holds the function
    const char* const* Libraries;      // sonames
    void** Slots;                      // what each entry jumps to once resolved
};

// Loads the entry's library (once), looks the entry up, fills its slot and returns the function. A library or
// function that cannot be found ends the program with a message, as the dynamic loader would at start-up.
void* Resolve(const Table& table, std::uint32_t index);

} // namespace LazyLink
