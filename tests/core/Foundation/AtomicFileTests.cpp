/*
 * Checks that AtomicFile replaces a file as a whole, with the wanted permissions, and leaves no
 * temporary file behind on success or failure. Each test works in its own temporary folder and
 * looks at the result on disk: contents, mode bits or the list of names. Naming function, error
 * text and folder creation are set through AtomicWriteOptions.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Foundation/AtomicFile.h"
#include "Foundation/Errors.h"
#include "support/TempFolder.h"

using namespace Merrowgate;
namespace fs = std::filesystem;

namespace {

// Sorted because a directory is listed in no fixed order. Names starting with a dot are included,
// so a hidden temporary file would show up.
std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The umask belongs to the whole process, so the old one is put back when the test ends, even
// after a failed ASSERT.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

} // namespace

TEST(AtomicFileTests, ReplacesTheWholeFileWithTheCallersModeAndLeavesNothingElse) {
    Testing::TempFolder temp;
    const UmaskGuard umask(022);
    struct Case {
        const char* name;
        AtomicWriteOptions options;
        fs::perms expected;
    };
    // Asks for 0666; under the umask 022 this becomes 0644, the mode expected below. The default
    // 0600 has no bits that the mask would remove.
    AtomicWriteOptions shared;
    shared.Permissions = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                         fs::perms::others_read | fs::perms::others_write;
    const Case cases[] = {
        {"private.json", {}, fs::perms::owner_read | fs::perms::owner_write},
        {"shared.json", shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AtomicFile::WriteAllText(temp / c.name, std::string(100'000, 'a'), c.options);
        // The second text is much shorter than the first, so leftovers of the 100,000 characters
        // would show if the file were overwritten in place.
        AtomicFile::WriteAllText(temp / c.name, "short", c.options);
        EXPECT_EQ(AtomicFile::ReadAllText(temp / c.name), "short");
        EXPECT_EQ(fs::status(temp / c.name).permissions(), c.expected);
    }
    EXPECT_EQ(Entries(temp.Path()), (std::vector<std::string>{"private.json", "shared.json"}));
}

TEST(AtomicFileTests, FailedReplaceRemovesTheTemporaryFileAndUsesTheCallersText) {
    Testing::TempFolder temp;
    fs::create_directories(temp / "target" / "inside"); // a folder that is not empty cannot be replaced by a file
    AtomicWriteOptions options;
    options.TemporaryName = [](const fs::path& target) { return "." + target.filename().string() + ".tmp"; };
    options.ErrorTexts.Replace = "Could not replace";
    try {
        AtomicFile::WriteAllText(temp / "target", "text", options);
        FAIL() << "the replace should fail";
    } catch (const IoException& e) {
        // rfind with position 0 tests for a prefix. The system's own error text follows it and is
        // not compared.
        EXPECT_EQ(std::string(e.what()).rfind("Could not replace '" + (temp / "target").string() + "': ", 0), 0u) << e.what();
    }
    // The temporary name would be ".target.tmp"; only the folder itself may remain.
    EXPECT_EQ(Entries(temp.Path()), std::vector<std::string>{"target"});
}

TEST(AtomicFileTests, TakenTemporaryNameIsNeverOverwritten) {
    Testing::TempFolder temp;
    // Static so that the lambda can use it without a capture; set to 0 again because tests can be
    // repeated within one process.
    static int calls = 0;
    calls = 0;
    AtomicWriteOptions options;
    // The first call gives a name that already exists, the second a free one, so the write has to
    // ask again.
    options.TemporaryName = [](const fs::path&) { return std::string(++calls == 1 ? "taken" : "free"); };
    AtomicFile::WriteAllText(temp / "taken", "someone else's");
    AtomicFile::WriteAllText(temp / "file", "mine", options);
    EXPECT_EQ(AtomicFile::ReadAllText(temp / "taken"), "someone else's");
    EXPECT_EQ(AtomicFile::ReadAllText(temp / "file"), "mine");
    EXPECT_EQ(calls, 2);
}

TEST(AtomicFileTests, MissingFolderIsCreatedOnlyWhenAsked) {
    Testing::TempFolder temp;
    // Without CreateFolder the missing parent "a" makes the write fail and is not created
    // silently.
    EXPECT_THROW(AtomicFile::WriteAllText(temp / "a" / "b.json", "x"), IoException);
    AtomicFile::WriteAllText(temp / "a" / "b.json", "x", {.CreateFolder = true});
    EXPECT_EQ(AtomicFile::ReadAllText(temp / "a" / "b.json"), "x");
    try {
        AtomicFile::ReadAllText(temp / "missing");
        FAIL() << "reading a missing file should fail";
    } catch (const IoException& e) {
        // The exception carries the system error code, so callers can tell a missing file from
        // other failures without reading the text.
        EXPECT_EQ(e.Code(), std::errc::no_such_file_or_directory);
    }
}
