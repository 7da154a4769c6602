/*
 * Turns lists of (path, length) pairs into manifest text and puts files of a given size on disk.
 * ManifestJson lays the entries end to end on one virtual byte axis, so list order decides each
 * file's offsets.
 */
#pragma once
// Manifests and staged files for the transfer tests.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace Merrowgate::Gui::Testing {

inline const std::string TestBatchId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A manifest of (relative path, length) entries in virtual byte order, as a peer sends it.
inline std::string ManifestJson(const std::vector<std::pair<std::string, std::int64_t>>& files,
                                const std::string& batchId = TestBatchId) {
    std::string entries;
    std::int64_t start = 0;
    for (const auto& [path, length] : files) {
        if (!entries.empty()) entries += ",";
        // The path goes in unescaped, so it must hold no quote or backslash. The end offset is
        // exclusive: lengths 100 and 200 give 0 to 100, then 100 to 300, and a total of 300.
        entries += "{\"RelativePath\":\"" + path + "\",\"Length\":" + std::to_string(length) +
                   ",\"VirtualStartByte\":" + std::to_string(start) + ",\"VirtualEndByte\":" +
                   std::to_string(start + length) + ",\"LastWriteTimeUtc\":\"2025-05-01T08:00:00+00:00\"}";
        start += length;
    }
    return "{\"BatchId\":\"" + batchId + "\",\"TotalVirtualBytes\":" + std::to_string(start) + ",\"Files\":[" + entries + "]}";
}

inline std::vector<std::pair<std::string, std::int64_t>> NumberedFiles(int count, std::int64_t length = 10) {
    std::vector<std::pair<std::string, std::int64_t>> files;
    // Counting from 1000 keeps the names equally long, so name order matches list order for up to
    // 9000 files.
    for (int i = 0; i < count; ++i) files.emplace_back("f" + std::to_string(1000 + i) + ".bin", length);
    return files;
}

inline void WriteBytes(const std::filesystem::path& path, std::int64_t length) {
    // An ofstream does not create missing folders, so a path such as d/b.bin needs its parent made
    // first.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string block(static_cast<std::size_t>(length), 'x');
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

} // namespace Merrowgate::Gui::Testing
