#pragma once
// Helpers of the peer-session tests: files with known contents, tree comparison, starting a send.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/PeerPair.h"

namespace Merrowgate::Testing {

inline void WriteFile(const std::filesystem::path& path, std::int64_t size, std::uint32_t seed = 1) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(64 * 1024);
    std::uint32_t x = seed * 2654435761u + 12345u;
    std::int64_t left = size;
    while (left > 0) {
        for (auto& c : block) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        const auto n = static_cast<std::streamsize>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
        out.write(block.data(), n);
        left -= n;
    }
}

// Every regular file below the source folder exists below the target with the same contents.
inline void ExpectSameTree(const std::filesystem::path& source, const std::filesystem::path& target) {
    namespace fs = std::filesystem;
    ASSERT_TRUE(fs::is_directory(target)) << target;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const auto relative = fs::relative(entry.path(), source);
        const auto copy = target / relative;
        ASSERT_TRUE(fs::is_regular_file(copy)) << copy;
        ASSERT_EQ(fs::file_size(copy), entry.file_size()) << copy;
        if (entry.file_size() > 0) ASSERT_EQ(Sha256File(copy.string()), Sha256File(entry.path().string())) << copy;
    }
    std::size_t copies = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target))
        if (entry.is_regular_file()) ++copies;
    EXPECT_EQ(copies, files);
}

// The one entry of the save folder that is not a staging folder.
inline std::vector<std::filesystem::path> SavedEntries(const std::filesystem::path& saveFolder) {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(saveFolder)) entries.push_back(entry.path());
    return entries;
}

inline void Offer(PeerPair& pair, Transfer::QuicPeer& sender, std::vector<std::string> paths) {
    sender.SetSendPaths(std::move(paths));
    sender.SetIsSending(true);
    pair.Run(sender.StartSending());
}

inline Transfer::OfferDecisionResult AcceptInto(const std::filesystem::path& folder, std::int64_t offset = 0) {
    return Transfer::OfferDecisionResult{folder.string(), offset, true};
}

} // namespace Merrowgate::Testing
