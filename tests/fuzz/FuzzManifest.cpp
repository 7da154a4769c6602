// Feeds arbitrary texts to the manifest reader and to the relative-path rules. A text may be refused in any
// way the reader documents, but never crash it; and every path that is accepted must stay below the save
// folder once it is resolved there the way the receiver resolves it (both separators, lexical
// normalisation), and never name the save folder itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "Foundation/Errors.h"
#include "Transfer/ManifestValidation.h"

using namespace Merrowgate;
using namespace Merrowgate::Transfer;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

const std::string SaveFolder = "/home/user/Downloads/";

// The accepted path resolved below the save folder is strictly inside it.
void CheckContained(std::string_view relativePath) {
    std::string relative(relativePath);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    Check(!relative.empty() && relative.front() != '/');
    const std::string target = (std::filesystem::path(SaveFolder) / relative).lexically_normal().string();
    Check(target.size() > SaveFolder.size());
    Check(target.compare(0, SaveFolder.size(), SaveFolder) == 0);
    Check(target.back() != '/');
    for (const auto& part : std::filesystem::path(target.substr(SaveFolder.size())))
        Check(part != ".." && part != "." && !part.empty());
}

// Only the refusals the reader documents (and running out of memory on a huge text) may come out of it.
template <class Action>
bool Accepted(Action action) {
    try {
        action();
        return true;
    } catch (const SecurityException&) {
    } catch (const FormatException&) {
    } catch (const InvalidOperationException&) {
    } catch (const std::bad_alloc&) {
    } catch (...) {
        std::abort();
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The text as one relative path.
    if (Accepted([&] { ValidateRelativePath(text); })) CheckContained(text);

    // The text as a whole manifest.
    Accepted([&] {
        const auto map = DeserializeManifest(text);
        for (const auto& file : map.Files()) {
            CheckContained(file.RelativePath);
            Check(file.Length >= 0 && file.VirtualStartByte >= 0);
            Check(file.VirtualEndByte - file.VirtualStartByte == file.Length);
        }
        Check(map.TotalVirtualBytes() >= 0);
    });
    return 0;
}
