/*
 * Pins two ways of finding a folder. ChooseReceiveFolder is run over real folders with its
 * fallbacks passed in, and has to keep a usable stored folder or else move on through desktop,
 * downloads and home. The desktop and download lookups are run against a user-dirs.dirs file, with
 * the process environment redirected by ScopedEnv. Each case gets its own TempFolder, so what
 * exists on disk is exactly what the case created.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "Platform/UserFolders.h"
#include "support/TempFolder.h"

namespace Merrowgate::Gui {
namespace {

using Testing::TempFolder;
namespace fs = std::filesystem;

// Which of the candidate folders exist and what is stored; the folder that must be proposed.
struct ReceiveFolderCase {
    const char* name;
    const char* stored; // "@stored" is the fixture's stored folder, "@file" a file, else taken as it is
    // Only read for "@stored"; the "@file" row creates its file whatever this says.
    bool storedExists;
    bool desktopExists;
    bool downloadsExists;
    const char* expected; // stored, desktop, downloads or home
};

TEST(UserFoldersTests, TheReceiveFolderIsNeverADeadEnd) {
    const ReceiveFolderCase cases[] = {
        {"StoredFolderExists", "@stored", true, true, true, "stored"},
        {"StoredFolderExistsWithoutDesktop", "@stored", true, false, false, "stored"},
        {"StoredFolderMissing", "@stored", false, true, true, "desktop"},
        {"NothingStored", "", false, true, true, "desktop"},
        {"BlankStored", "   ", false, true, false, "desktop"},
        {"StoredIsAFile", "@file", false, true, true, "desktop"},
        {"StoredIsRelative", ".", false, true, true, "desktop"},
        {"NoDesktop", "@stored", false, false, true, "downloads"},
        {"NoDesktopNoDownloads", "@stored", false, false, false, "home"},
        {"NothingStoredNothingThere", "", false, false, false, "home"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        // These are only paths so far. Home is created in every row because it is the last resort,
        // so the proposal can be an existing folder even when nothing else is there.
        const Platform::ReceiveFallbacks fallbacks{temp / "Desktop", temp / "Downloads", temp / "home"};
        fs::create_directory(fallbacks.Home);
        if (c.desktopExists) fs::create_directory(fallbacks.Desktop);
        if (c.downloadsExists) fs::create_directory(fallbacks.Downloads);
        std::string stored = c.stored;
        if (stored == "@stored") {
            stored = (temp / "Received").string();
            if (c.storedExists) fs::create_directory(stored);
        } else if (stored == "@file") {
            // The path exists but is no folder, so a plain existence check would accept it and
            // miss the expected desktop.
            stored = (temp / "note.txt").string();
            std::ofstream(stored) << "x";
        }
        // The std::string wrapper compares text; two const char* would compare addresses. Any word
        // other than the three tested means home.
        const fs::path expected = std::string(c.expected) == "stored" ? fs::path(stored)
                                  : std::string(c.expected) == "desktop" ? fallbacks.Desktop
                                  : std::string(c.expected) == "downloads" ? fallbacks.Downloads
                                                                           : fallbacks.Home;
        EXPECT_EQ(Platform::ChooseReceiveFolder(stored, fallbacks), expected);
    }
}

// Sets an environment variable for the scope of a test and restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv can invalidate the pointer. An empty optional
        // means the variable was unset, so the destructor removes it instead of leaving it empty.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Not copied, so the name must outlive the object; the literals used here do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(UserFoldersTests, DesktopAndDownloadsComeFromTheUserDirsFile) {
    TempFolder temp;
    ScopedEnv home("HOME", (temp / "home").string());
    ScopedEnv config("XDG_CONFIG_HOME", (temp / "config").string());
    fs::create_directories(temp / "config");
    {
        // The inner block closes the stream, so the text is on disk before the lookups read it.
        std::ofstream dirs(temp / "config" / "user-dirs.dirs");
        dirs << "# written by xdg-user-dirs-update\n"
             << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
             << "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n";
    }
    // "$HOME" is replaced by the redirected home. Neither folder is created, so the lookups report
    // the path without needing it to exist.
    EXPECT_EQ(Platform::UserDesktopFolder(), temp / "home" / "Schreibtisch");
    EXPECT_EQ(Platform::UserDownloadFolder(), fs::path("/srv/incoming"));

    // Without the file the English names below HOME apply. This also shows that the earlier
    // answers are not remembered between calls.
    fs::remove(temp / "config" / "user-dirs.dirs");
    EXPECT_EQ(Platform::UserDesktopFolder(), temp / "home" / "Desktop");
    EXPECT_EQ(Platform::UserDownloadFolder(), temp / "home" / "Downloads");
}

} // namespace
} // namespace Merrowgate::Gui
