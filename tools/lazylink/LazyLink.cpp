#include "LazyLink.h"

#include <dlfcn.h>
#include <errno.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace LazyLink {
namespace {

[[noreturn]] void Fail(const char* what, const char* name, const char* detail) {
    std::fprintf(stderr, "%s: %s %s: %s\n", program_invocation_short_name, what, name, detail ? detail : "not found");
    std::abort();
}

void* Library(const Table& table, std::size_t library) {
    static std::array<std::once_flag, MaxLibraries> loaded;
    static std::array<void*, MaxLibraries> handles{};
    std::call_once(loaded[library], [&] {
        // RTLD_LOCAL: the library's symbols serve the entries only, as they would a library linked directly.
        handles[library] = ::dlopen(table.Libraries[library], RTLD_NOW | RTLD_LOCAL);
        if (!handles[library]) Fail("cannot load", table.Libraries[library], ::dlerror());
    });
    return handles[library];
}

} // namespace

void* Resolve(const Table& table, std::uint32_t index) {
    void* handle = Library(table, table.LibraryOf[index]);
    const char* name = table.Names + table.NameOffsets[index];
    void* symbol = ::dlsym(handle, name);
    if (!symbol) Fail("cannot find", name, ::dlerror());
    if (table.Indirect[index]) symbol = *static_cast<void**>(symbol);
    // Several threads may resolve the same entry at once; they store the same address.
    __atomic_store_n(&table.Slots[index], symbol, __ATOMIC_RELEASE);
    return symbol;
}

} // namespace LazyLink
