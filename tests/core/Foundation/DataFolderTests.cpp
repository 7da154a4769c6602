/*
 * Checks how the data folder is chosen from the process environment and from an in-process
 * override. Each case sets all three variables through a guard, asks for the folder and compares
 * it with the expected path, so values from the machine running the tests don't leak in. An
 * absolute explicit folder is taken as it is, while the XDG and home locations get a folder name
 * appended. The override test then shows the override beating the environment until it is cleared.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/DataFolder.h"

namespace Merrowgate {
namespace {

// Sets environment variables for one case and puts the old values back afterwards.
class EnvironmentGuard {
public:
    void Set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        // The old value is copied into a string at once, because the pointer from getenv may stop
        // being valid when Apply changes the variable. A nullopt records that the variable was
        // unset, which differs from being empty.
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        Apply(name, value);
    }
    ~EnvironmentGuard() {
        // Newest first, so that a name set twice ends with its oldest saved value, the one from
        // before the guard.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first.c_str(), it->second);
    }

private:
    static void Apply(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct DataFolderCase {
    const char* name;
    std::optional<std::string> dataDir;
    std::optional<std::string> xdgDataHome;
    std::optional<std::string> home;
    std::filesystem::path expected;
};

TEST(DataFolderTests, FollowsEnvironmentInOrder) {
    const std::vector<DataFolderCase> cases{
        {"XdgDataHome", std::nullopt, "/x/data", "/home/u", "/x/data/TallowickData"},
        {"DefaultUnderHome", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/TallowickData"},
        {"EmptyXdgIgnored", std::nullopt, "", "/home/u", "/home/u/.local/share/TallowickData"},
        {"RelativeXdgIgnored", std::nullopt, "rel/data", "/home/u", "/home/u/.local/share/TallowickData"},
        {"ExplicitFolderWins", "/t/tk", "/x/data", "/home/u", "/t/tk"},
        {"RelativeExplicitIgnored", "tk", "/x/data", "/home/u", "/x/data/TallowickData"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvironmentGuard env;
        env.Set(DataFolderEnvironmentVariable, c.dataDir);
        env.Set("XDG_DATA_HOME", c.xdgDataHome);
        env.Set("HOME", c.home);
        EXPECT_EQ(DataFolder(), c.expected);
    }
}

TEST(DataFolderTests, OverrideWinsUntilRemoved) {
    EnvironmentGuard env;
    env.Set(DataFolderEnvironmentVariable, "/t/env");
    SetDataFolderOverride(std::filesystem::path("/t/override"));
    EXPECT_EQ(DataFolder(), std::filesystem::path("/t/override"));
    // The override outlives the environment guard, so it is also cleared here to keep it from
    // reaching later tests.
    SetDataFolderOverride(std::nullopt);
    EXPECT_EQ(DataFolder(), std::filesystem::path("/t/env"));
}

} // namespace
} // namespace Merrowgate
