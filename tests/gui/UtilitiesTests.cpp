/*
 * Fixes the exact results of small helpers: size and time texts, WebSocket address checks, the
 * licence text's hash, and the folder checks. The text helpers are run over tables of input and
 * expected output, while the folder helpers work on a real TempFolder. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include "Shell/EulaContent.h"
#include "Shell/FileUtils.h"
#include "Shell/StaticUtils.h"
#include "support/TempFolder.h"

namespace Merrowgate::Gui {
namespace {

using namespace std::chrono_literals;
using Testing::TempFolder;

TEST(UtilitiesTests, FormatBytes) {
    // Units step by 1024 with at most two decimals and no trailing zeros: 1536 / 1024 gives 1.5.
    // TB is the largest unit, so 5 * 1024 TB stays "5120 TB", and a negative count stays in bytes.
    const std::vector<std::pair<std::int64_t, const char*>> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1536, "1.5 KB"},
        {1048576, "1 MB"},
        {1024 * 1024 + 5 * 1024, "1 MB"},    // 1.0049 rounds to 1
        {1024 * 1024 + 10 * 1024, "1.01 MB"}, // 1.0098 rounds to 1.01
        {5LL * 1024 * 1024 * 1024 * 1024 * 1024, "5120 TB"},
        {-5, "-5 B"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(FormatBytes(bytes), text);
    }
}

TEST(UtilitiesTests, FormatTime) {
    // Fractions of a second are cut off, so 59.9 gives 59. Leading zero units are dropped but
    // later ones stay, as in "1m 0s", and hours do not roll over into days.
    const std::vector<std::tuple<std::chrono::duration<double>, const char*, const char*>> cases = {
        {3725s, "1h 2m 5s remaining", "1h 2m 5s"},
        {125s, "2m 5s remaining", "2m 5s"},
        {std::chrono::duration<double>(59.9), "59s remaining", "59s"},
        {0s, "0s remaining", "0s"},
        {60s, "1m 0s remaining", "1m 0s"},
        {90h, "90h 0m 0s remaining", "90h 0m 0s"},
    };
    for (const auto& [time, text, shortText] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(StaticUtils::FormatTime(time), text);
        EXPECT_EQ(StaticUtils::FormatTimeShort(time), shortText);
    }
}

TEST(UtilitiesTests, IsValidWebSocketUri) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"WSS://host/path", true},
        {"ws://127.0.0.1:8787", true},
        {"wss://[::1]:443/ws", true},
        {"wss://signal.example.org", true},
        {"http://host/", false},
        {"https://host/", false},
        {"host/path", false},
        {"/relative", false},
        {"", false},
        {"ws://", false},
        {"ws:///path", false},
        {"ws://host:99999/", false},
        {"ws://ho st/", false},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(StaticUtils::IsValidWebSocketUri(text), valid);
    }
}

TEST(UtilitiesTests, EulaHashIsTheSha256OfTheText) {
    // A fixed digest pins the algorithm and the lower-case hex form; the comparison below would
    // hold for any hash function.
    EXPECT_EQ(EulaContent::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(EulaContent::GetHash(), EulaContent::Sha256Hex(EulaContent::Text()));
    // 32 bytes at two hex digits each. An empty text would also hash to 64 digits, hence the
    // separate check that there is a text.
    EXPECT_EQ(EulaContent::GetHash().size(), 64u);
    EXPECT_FALSE(EulaContent::Text().empty());
}

TEST(UtilitiesTests, CanWriteToFolder) {
    TempFolder temp;
    struct statvfs stats {};
    ASSERT_EQ(::statvfs(temp.Path().c_str(), &stats), 0);
    // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize.
    const auto available = static_cast<std::int64_t>(stats.f_bavail * stats.f_frsize);
    EXPECT_TRUE(FileUtils::CanWriteToFolder(temp.Path(), 1));
    // The margin of 1 TiB keeps the answer the same if other processes free some space after the
    // measurement.
    EXPECT_FALSE(FileUtils::CanWriteToFolder(temp.Path(), available + (1LL << 40)));
    EXPECT_FALSE(FileUtils::CanWriteToFolder(temp / "missing", 1));
    EXPECT_FALSE(FileUtils::CanWriteToFolder("", 1));
    // Also proves that asking about "missing" did not create it.
    EXPECT_TRUE(std::filesystem::is_empty(temp.Path())); // nothing left behind
}

TEST(UtilitiesTests, ResolveFolderPath) {
    TempFolder temp;
    // The space in the name makes the plain path differ from its URI form, where it is written as
    // %20.
    std::filesystem::create_directories(temp / "My Files");
    const auto folder = (temp / "My Files").string();
    std::string uri = "file://" + (temp.Path() / "My%20Files").string();
    EXPECT_EQ(FileUtils::ResolveFolderPath(uri), folder);
    // "localhost" counts as this machine, just like an empty host; the other host name further
    // down is refused.
    EXPECT_EQ(FileUtils::ResolveFolderPath("file://localhost" + (temp.Path() / "My%20Files").string()), folder);
    EXPECT_EQ(FileUtils::ResolveFolderPath(folder), folder);
    // A well-formed local URI still gives nothing when the folder does not exist.
    EXPECT_EQ(FileUtils::ResolveFolderPath("file://" + (temp.Path() / "nope").string()), std::nullopt);
    EXPECT_EQ(FileUtils::ResolveFolderPath("file://otherhost/tmp"), std::nullopt);
    EXPECT_EQ(FileUtils::ResolveFolderPath("https://host/tmp"), std::nullopt);
    // Decoded, %00 is a NUL character, at which system calls would end the path and use "/tmp"
    // instead.
    EXPECT_EQ(FileUtils::ResolvePath("file:///tmp%00x"), std::nullopt);
}

} // namespace
} // namespace Merrowgate::Gui
